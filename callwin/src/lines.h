#pragma once
// The line protocol with drelt: lines from drelt on standard input, journal and page lines on standard
// output.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win {

// What a line from drelt asks of the call window.
struct HostLine {
    enum class Kind { PostToPage, HangUp, Restore, Minimise, Dock };
    Kind kind;
    std::string text;  // the payload of "T" and "D" lines
};

// The bytes of one line to drelt: the letter, a blank and the text with CR and LF made blanks, then "\n".
std::string host_line(char letter, std::string_view text);
// Writes one whole line to standard output and flushes it; lines from different threads never interleave.
void write_host_line(char letter, std::string_view text);
// Every journal line of the call window goes to drelt as an "L" line.
void log(std::string_view text);

// Invalid UTF-8 sequences become U+FFFD, so the text can travel in JSON.
std::string valid_utf8(std::string_view bytes);

// One line from drelt, without its "\n"; none when the line is of a form the window ignores.
std::optional<HostLine> parse_host_line(std::string_view bytes);

// Collects bytes from drelt into lines; a line may arrive in any number of reads.
class LineSplitter {
public:
    std::vector<std::string> feed(std::string_view bytes);
    // At the end of input: the last line when it had no "\n".
    std::optional<std::string> finish();

private:
    std::string partial_;
};

}  // namespace win
