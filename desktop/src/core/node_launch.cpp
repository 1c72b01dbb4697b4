#include "core/node_launch.hpp"

#include "core/text_trim.hpp"
#include "legacy_data/utf8.hpp"

namespace ozra::desktop {

std::string decode_output_line(std::string_view bytes) {
    std::string text = legacy_data::lossy_utf8(bytes);
    text.resize(trim_end(text).size());
    return text;
}

void observe(NodeLaunch& launch, const LaunchEvent& event) {
    if (const auto* line = std::get_if<StdoutLine>(&event)) {
        if (std::holds_alternative<Starting>(launch) && decode_output_line(line->bytes) == READY_LINE) {
            launch = Ready{};
        }
    } else if (const auto* line = std::get_if<StderrLine>(&event)) {
        if (std::holds_alternative<Failed>(launch)) return;
        const std::string text = decode_output_line(line->bytes);
        if (!text.starts_with(ERROR_PREFIX)) return;
        std::string reason = text.substr(ERROR_PREFIX.size());
        if (auto* starting = std::get_if<Starting>(&launch)) starting->reason = std::move(reason);
        if (auto* ready = std::get_if<Ready>(&launch)) ready->reason = std::move(reason);
    } else if (const auto* error = std::get_if<ProcessError>(&event)) {
        launch = Failed{error->text};
    } else if (std::holds_alternative<Terminated>(event)) {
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
        generation = ++pair_.generation;
        pair_.launch = Starting{};
    });
    return generation;
}

void LaunchState::restore(const LaunchSnapshot& pair) {
    with_lock(mutex_, LAUNCH_POISONED, [&] { pair_ = pair; });
}

void LaunchState::fail(std::uint64_t generation, const std::string& message) {
    with_lock(mutex_, LAUNCH_POISONED, [&] {
        if (pair_.generation == generation) pair_.launch = Failed{message};
    });
}

}  // namespace ozra::desktop
