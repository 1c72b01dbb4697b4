#include "consensus/difficulty.hpp"

#include "base/biguint.hpp"
#include "consensus/checked.hpp"

namespace ozra::consensus {
namespace {

using i128 = __int128;

// floor(a / b) for b > 0; C++ division truncates toward zero.
i128 floor_div(i128 a, i128 b) {
    i128 q = a / b;
    if (a % b < 0) q -= 1;
    return q;
}

}  // namespace

CResult<Hash32> next_target(const Hash32& parent_target, std::optional<std::uint64_t> grandparent_timestamp,
                            std::uint64_t parent_timestamp) {
    if (!grandparent_timestamp) return parent_target;

    const i128 gap = static_cast<i128>(parent_timestamp) - static_cast<i128>(*grandparent_timestamp);
    // (gap - spacing) * 65536 + half_life / 2: rounds the exponent to the
    // nearest 1/65536, halves upward.
    const i128 numerator = gap * 65536 - (TARGET_SPACING_SECONDS * 65536 - HALF_LIFE_SECONDS / 2);
    const i128 exponent = floor_div(numerator, HALF_LIFE_SECONDS);
    const i128 shift = exponent >> 16;  // arithmetic: floor(exponent / 65536)
    const std::uint64_t frac = static_cast<std::uint64_t>(exponent - shift * 65536);

    // 65536 * 2^(frac / 65536), by a cubic that stays below 2^64 for every frac.
    const std::uint64_t factor =
        65536 + ((195'766'423'245'049ULL * frac + 971'821'376ULL * frac * frac + 5'127ULL * frac * frac * frac +
                  (std::uint64_t{1} << 47)) >>
                 48);

    const BigUint limit = BigUint::from_hash(POW_LIMIT);
    BigUint p = BigUint::from_hash(parent_target) * BigUint(factor);
    if (shift >= 0) {
        const unsigned left = static_cast<unsigned>(shift < 256 ? shift : 256);
        // A product that would pass the integer's width only clamps to the
        // limit below, so it is clamped here before it can wrap.
        if (!p.is_zero() && p.bit_length() + left > 16 + 256) {
            p = limit;
        } else {
            p <<= left;
            p >>= 16;
        }
    } else {
        const i128 right = -shift + 16;
        p = right >= 512 ? BigUint() : (p >> static_cast<unsigned>(right));
    }
    if (p > limit) p = limit;
    if (p.is_zero()) p = BigUint(1);

    const auto bytes = p.to_hash();
    if (!bytes) return arithmetic_error();
    return *bytes;
}

CResult<Hash32> expected_target(const ConsensusState& state, std::uint64_t height) {
    const std::uint64_t child = OZRA_TRY(checked_add(state.height, 1));
    if (height != child) return invalid("target requested for non-child height");
    const auto& times = state.recent_timestamps;
    if (times.empty()) return invalid("missing target context");
    if (times.size() == 1) return next_target(state.target, std::nullopt, times.back());
    return next_target(state.target, times[times.size() - 2], times.back());
}

}  // namespace ozra::consensus
