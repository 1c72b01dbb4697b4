#pragma once
// The one way a line reaches standard output or standard error. Many tasks and
// threads print at once, and the desktop shell reads standard output through a
// pipe line by line, so every line is written whole, with its LF, in one
// locked write and never left in a buffer.

#include <string_view>

namespace ozra {

enum class LineStream { out, err };

// Writes text followed by LF as one unit. Never throws; a write error (a closed
// pipe) drops the line, since there is nowhere left to report it.
void write_line(LineStream stream, std::string_view text) noexcept;

inline void print_line(std::string_view text) noexcept { write_line(LineStream::out, text); }
inline void print_error_line(std::string_view text) noexcept { write_line(LineStream::err, text); }

}  // namespace ozra
