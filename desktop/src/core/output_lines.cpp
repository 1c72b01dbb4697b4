/*
 * Collects bytes until LF and passes each line to the sink as the event of its stream.
 */
#include "core/output_lines.hpp"

namespace ozra::desktop {

void LineCutter::feed(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            emit();
            continue;
        }
        if (line_.size() < MAX_OUTPUT_LINE) line_.push_back(data[i]);
    }
}

void LineCutter::finish() {
    if (!line_.empty()) emit();
}

void LineCutter::emit() {
    std::string line = std::move(line_);
    // A moved-from string has an unspecified value, so it is emptied for the next line.
    line_.clear();
    if (is_stdout_) {
        sink_(StdoutLine{std::move(line)});
    } else {
        sink_(StderrLine{std::move(line)});
    }
}

}  // namespace ozra::desktop
