#pragma once
// An open-file dialog of the program under test, read and driven over the accessibility bus (AT-SPI) the
// way a screen reader drives it: the names its file list shows and how many are selected, its location
// entry's text, its buttons pressed by their actions. Each call answers what the dialog shows at that
// moment, so a test waits for the state it needs instead of sleeping. The one keystroke (ctrl+l, which
// shows the location entry) is pressed only while this dialog is the active window and its entry hidden.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace drelt::shelltest {

class FileDialog {
public:
    // The program's dialog of this title, shown in the X window `window`.
    FileDialog(pid_t pid, std::string title, std::string window);

    // Whether the dialog is still there.
    bool open() const;
    // The names its file list shows, in order; nullopt when the dialog is gone.
    std::optional<std::vector<std::string>> listed() const;
    // How many rows of the file list are selected (-1 when the dialog is gone).
    int selected() const;

    // Puts `path` into the location entry (showing it first) and presses Open: a folder is then opened, a
    // file chosen. Empty when Open was pressed on exactly that text, else why not.
    std::string enter(const std::string& path);
    // Selects every row of the file list; empty when all are selected, else why not.
    std::string select_all();
    // Presses the button of this label ("Open", "Cancel"); empty when pressed, else why not.
    std::string press(const std::string& label);

private:
    bool show_entry(int patience_ms);

    pid_t pid_;
    std::string title_;
    std::string window_;
};

}  // namespace drelt::shelltest
