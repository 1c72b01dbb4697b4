#pragma once
// The clamps of the Heartbeat page and metric series queries.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace ozra::app::public_api {

inline constexpr std::uint64_t HEARTBEAT_PAGE_DEFAULT = 200;
inline constexpr std::uint64_t HEARTBEAT_PAGE_MAX = 200;
inline constexpr std::uint64_t METRICS_LIMIT_MAX = 1000;

// 200 when absent, else within 1 to 200.
inline std::uint64_t heartbeat_page_size(std::optional<std::uint64_t> limit) {
    return std::clamp<std::uint64_t>(limit.value_or(HEARTBEAT_PAGE_DEFAULT), 1, HEARTBEAT_PAGE_MAX);
}

// Absent stays absent (the sampled whole series); else within 1 to 1000.
inline std::optional<std::uint64_t> metrics_limit(std::optional<std::uint64_t> limit) {
    if (!limit) return std::nullopt;
    return std::clamp<std::uint64_t>(*limit, 1, METRICS_LIMIT_MAX);
}

}  // namespace ozra::app::public_api
