#include "core/node_launch.hpp"

#include <cstdint>

namespace ozra::desktop {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return 1;
    std::size_t n = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k) {
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    }
    return n;
}

bool is_trailing_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string decode_output_line(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    while (!out.empty() && is_trailing_space(out.back())) out.pop_back();
    return out;
}

void observe(NodeLaunch& launch, const LaunchEvent& event) {
    if (const auto* line = std::get_if<StdoutLine>(&event)) {
        if (std::holds_alternative<Starting>(launch) && decode_output_line(line->bytes) == READY_LINE) {
            launch = Ready{};
        }
    } else if (const auto* line = std::get_if<StderrLine>(&event)) {
        auto* starting = std::get_if<Starting>(&launch);
        if (!starting) return;
        const std::string text = decode_output_line(line->bytes);
        if (text.starts_with(ERROR_PREFIX)) starting->reason = text.substr(ERROR_PREFIX.size());
    } else if (const auto* error = std::get_if<ProcessError>(&event)) {
        launch = Failed{error->text};
    } else if (std::holds_alternative<Terminated>(event)) {
        if (auto* starting = std::get_if<Starting>(&launch)) {
            launch = Failed{starting->reason ? *starting->reason : std::string(PROCESS_STOPPED)};
        } else if (std::holds_alternative<Ready>(launch)) {
            launch = Failed{std::string(PROCESS_STOPPED)};
        }
    }
}

LaunchSnapshot LaunchState::snapshot() const {
    LaunchSnapshot copy;
    with_lock(mutex_, LAUNCH_POISONED, [&] { copy = pair_; });
    return copy;
}

std::uint64_t LaunchState::begin() {
    std::uint64_t generation = 0;
    with_lock(mutex_, LAUNCH_POISONED, [&] {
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
