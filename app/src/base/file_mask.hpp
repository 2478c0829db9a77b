#pragma once
// The program's files are its user's alone: from the start every file it makes is 0600 and every folder
// 0700 (the process's file mode mask, which its helper processes inherit). What it makes for the user
// outside its data folder, a download or a program the desktop starts to open a file, keeps the mask the
// user started it with.
#include <sys/types.h>

namespace drelt::app::file_mask {

// Sets the mask to 077 and remembers the one before; the first call only.
void make_private();
// The mask the user started the program with (077 before make_private has run).
mode_t users();
// The mode a file made for the user gets: 0666 less the user's mask.
mode_t user_file_mode();

}  // namespace drelt::app::file_mask
