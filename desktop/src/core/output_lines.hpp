#pragma once
// The node's standard output and standard error as the desktop reads them:
// each stream cut into lines at LF, a line over the cap keeping its first
// bytes, and every line handed on as a launch event.

#include <cstddef>
#include <functional>
#include <string>

#include "core/node_launch.hpp"

namespace ozra::desktop {

// Longer output lines are cut here and the rest up to the line end dropped.
inline constexpr std::size_t MAX_OUTPUT_LINE = 64 * 1024;

using EventSink = std::function<void(LaunchEvent)>;

// Cuts one stream into lines; a line over the cap keeps its first bytes.
class LineCutter {
public:
    LineCutter(bool is_stdout, EventSink& sink) : is_stdout_(is_stdout), sink_(sink) {}

    // Any number of bytes, as they arrive.
    void feed(const char* data, std::size_t size);
    // The stream ended: an unfinished last line is handed on too.
    void finish();

private:
    void emit();

    bool is_stdout_;
    EventSink& sink_;
    std::string line_;
};

}  // namespace ozra::desktop
