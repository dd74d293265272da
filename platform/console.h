// Line input from the console, with the echo switched off for a password.
#pragma once

#include <istream>
#include <string>

namespace mervo {

// One line without its line end (LF or CR LF); "" at the end of input.
std::string read_line(std::istream& in);

// The same, read byte by byte from the descriptor `fd` (nothing is read
// ahead, so later reads from it start at the next line). With echo false and
// `fd` a terminal, the terminal's echo is off while the line is typed and is
// restored afterwards, also when the process is interrupted meanwhile; on
// anything else the line is read as it comes.
std::string read_line(int fd, bool echo);

}  // namespace mervo
