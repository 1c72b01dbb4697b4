/*
 * Turns the node's output and its end into a launch outcome. Each event goes through observe(),
 * which changes the outcome only where the current state allows it, and LaunchState pairs that
 * outcome with its generation under one mutex. Standard-error lines are read by a small state
 * machine whose place is stored in the outcome itself, so a report may arrive spread over many
 * events.
 */
#include "core/node_launch.hpp"

#include "core/text_trim.hpp"
#include "base/utf8.hpp"

namespace ozra::desktop {

std::string decode_output_line(std::string_view bytes) {
    std::string text = lossy_utf8(bytes);
    text.resize(trim_end(text).size());
    return text;
}

namespace {

// One standard-error line of the node: an "Error: " line starts a new reason;
// the causes listed under it ("    cause", or "    0: cause" when there are
// several) are added to it in order.
void read_error_line(const std::string& text, std::optional<std::string>& reason, ReportPart& report) {
    if (text.starts_with(ERROR_PREFIX)) {
        reason = text.substr(ERROR_PREFIX.size());
        report = ReportPart::heading;
        return;
    }
    // An empty line keeps the place at the heading; only the causes heading moves it on.
    if (report == ReportPart::heading && (text.empty() || text == CAUSES_HEADING)) {
        if (!text.empty()) report = ReportPart::causes;
        return;
    }
    // `causes` is reached only through `heading`, which set the reason, so `reason` holds a value
    // here. The text is already trimmed at its end, so a line starting with a space also has a
    // non-space character to find.
    if (report == ReportPart::causes && text.starts_with(' ')) {
        std::string_view cause = text;
        cause.remove_prefix(cause.find_first_not_of(' '));
        const auto digits = cause.find_first_not_of("0123456789");
        // For "0: address in use" `digits` is 1 and three characters are dropped. A cause made of
        // digits alone, or one without ": " right after its number, stays whole.
        if (digits != 0 && digits != std::string_view::npos && cause.substr(digits).starts_with(": ")) {
            cause.remove_prefix(digits + 2);
        }
        *reason += ": ";
        *reason += cause;
        return;
    }
    // Any other line ends the report, so an indented line after it is no longer taken for a cause.
    report = ReportPart::outside;
}

}  // namespace

void observe(NodeLaunch& launch, const LaunchEvent& event) {
    if (const auto* line = std::get_if<StdoutLine>(&event)) {
        // Ready{} starts with no reason, so an error printed before readiness is not given as the
        // cause of a later end.
        if (std::holds_alternative<Starting>(launch) && decode_output_line(line->bytes) == READY_LINE) {
            launch = Ready{};
        }
    } else if (const auto* line = std::get_if<StderrLine>(&event)) {
        if (auto* starting = std::get_if<Starting>(&launch)) {
            read_error_line(decode_output_line(line->bytes), starting->reason, starting->report);
        } else if (auto* ready = std::get_if<Ready>(&launch)) {
            read_error_line(decode_output_line(line->bytes), ready->reason, ready->report);
        }
    } else if (const auto* error = std::get_if<ProcessError>(&event)) {
        launch = Failed{error->text};
    } else if (std::holds_alternative<Terminated>(event)) {
        // A launch that is already Failed keeps its text, so a ProcessError followed by Terminated
        // still shows the process error.
        if (auto* starting = std::get_if<Starting>(&launch)) {
            launch = Failed{starting->reason ? *starting->reason : std::string(PROCESS_STOPPED)};
        } else if (auto* ready = std::get_if<Ready>(&launch)) {
            launch = Failed{ready->reason ? *ready->reason : std::string(PROCESS_STOPPED)};
        }
    }
}

LaunchSnapshot LaunchState::snapshot() const {
    LaunchSnapshot copy;
    with_lock(mutex_, LAUNCH_POISONED, [&] { copy = pair_; });
    return copy;
}

std::uint64_t LaunchState::begin(LaunchSnapshot* replaced) {
    std::uint64_t generation = 0;
    with_lock(mutex_, LAUNCH_POISONED, [&] {
        if (replaced) *replaced = pair_;
        // Counter and outcome change in one locked step; from here on apply() and fail() turn away
        // calls that carry the previous number.
        generation = ++pair_.generation;
        pair_.launch = Starting{};
    });
    return generation;
}

void LaunchState::restore(const LaunchSnapshot& pair) {
    // The generation goes back with the outcome, so events of the launch the pair was taken from
    // are applied again.
    with_lock(mutex_, LAUNCH_POISONED, [&] { pair_ = pair; });
}

void LaunchState::fail(std::uint64_t generation, const std::string& message) {
    with_lock(mutex_, LAUNCH_POISONED, [&] {
        if (pair_.generation == generation) pair_.launch = Failed{message};
    });
}

}  // namespace ozra::desktop
