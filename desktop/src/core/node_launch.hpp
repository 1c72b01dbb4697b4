#pragma once
// The outcome of the current node launch, the process events that move it, and
// the launch state: a generation counter paired with the outcome, so that the
// events of an older launch never touch a newer one.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ozra::desktop {

// The node's readiness line on standard output; nothing else counts as ready.
inline constexpr std::string_view READY_LINE = "operator API: http://127.0.0.1:8080/api/status";
inline constexpr std::string_view ERROR_PREFIX = "Error: ";
inline constexpr std::string_view CAUSES_HEADING = "Caused by:";
inline constexpr std::string_view PROCESS_STOPPED = "the node process stopped";

// Where the reading stands in the node's final error report: its "Error: "
// line, then an empty line and "Caused by:", then one indented line per cause.
// A place in the output, not part of the outcome: launches compare by reason.
enum class ReportPart : unsigned char { outside, heading, causes };

struct Starting {
    // The node's last "Error: " line, followed by its causes (": " between
    // them), so that the system's own words ("Address already in use") show.
    std::optional<std::string> reason;
    ReportPart report = ReportPart::outside;
    bool operator==(const Starting& other) const { return reason == other.reason; }
};
struct Ready {
    // The node's last "Error: " line since it became ready, with its causes:
    // the reason should it end.
    std::optional<std::string> reason;
    ReportPart report = ReportPart::outside;
    bool operator==(const Ready& other) const { return reason == other.reason; }
};
struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
};
using NodeLaunch = std::variant<Starting, Ready, Failed>;

struct StdoutLine {
    std::string bytes;
};
struct StderrLine {
    std::string bytes;
};
struct ProcessError {
    std::string text;
};
struct Terminated {
    // Exit status when it exited, else -1; the terminating signal, else 0.
    int exit_code = -1;
    int signal = 0;
    // True when the desktop had sent the process a signal: the end was asked for.
    bool signalled = false;
};
using LaunchEvent = std::variant<StdoutLine, StderrLine, ProcessError, Terminated>;

// An output line as UTF-8 text (invalid bytes become U+FFFD) without trailing white space.
std::string decode_output_line(std::string_view bytes);

// Applies one process event to the outcome of its launch.
void observe(NodeLaunch& launch, const LaunchEvent& event);

struct LaunchSnapshot {
    std::uint64_t generation = 0;
    NodeLaunch launch = Starting{};
};

class LaunchState {
public:
    LaunchSnapshot snapshot() const;
    // A new generation in `Starting` without a reason; returns it, and the
    // pair it replaced through `replaced` when asked.
    std::uint64_t begin(LaunchSnapshot* replaced = nullptr);
    // Puts back a pair taken with snapshot() (a switch whose navigation failed).
    void restore(const LaunchSnapshot& pair);
    // Sets `Failed` when the generation is still the current one.
    void fail(std::uint64_t generation, const std::string& message);
    // Applies the event when the generation is current, and says whether it
    // was; `on_ready` runs under the lock when the launch is `Ready` afterwards.
    template <class OnReady>
    bool apply(std::uint64_t generation, const LaunchEvent& event, OnReady&& on_ready);

private:
    mutable std::mutex mutex_;
    LaunchSnapshot pair_;
};

}  // namespace ozra::desktop

#include "core/guarded.hpp"

namespace ozra::desktop {

inline constexpr const char* LAUNCH_POISONED = "node launch mutex poisoned";

template <class OnReady>
bool LaunchState::apply(std::uint64_t generation, const LaunchEvent& event, OnReady&& on_ready) {
    return with_lock(mutex_, LAUNCH_POISONED, [&] {
        if (pair_.generation != generation) return false;
        observe(pair_.launch, event);
        if (std::holds_alternative<Ready>(pair_.launch)) on_ready();
        return true;
    });
}

}  // namespace ozra::desktop
