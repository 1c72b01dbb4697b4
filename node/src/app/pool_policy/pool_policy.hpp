#pragma once
// The Stratum pool's pure rules, apart from any socket or lock: share
// difficulty, the miner's user name, the hexadecimal numbers miners send, the
// cleaning of the texts they choose, the previous-hash form of a job and the
// variable-difficulty step.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ozra::app::pool_policy {

// The target of difficulty 1, 0xffff × 2^208, as a double.
inline constexpr double DIFFICULTY_ONE_TARGET = 2.695953529101131e67;
// A share passes at this fraction of the demanded difficulty, so that the
// rounding of a miner's own difficulty check never costs it a share.
inline constexpr double SHARE_TOLERANCE = 0.999999;
// Variable difficulty aims at one share per this many seconds.
inline constexpr double SHARE_INTERVAL_SECONDS = 10.0;
inline constexpr std::uint32_t VARDIFF_WINDOW_SHARES = 30;
inline constexpr double VARDIFF_WINDOW_SECONDS = 60.0;
// At most this many characters of a user agent or a worker name are kept.
inline constexpr std::size_t MINER_TEXT_LIMIT = 64;

// The share difficulty of a hash read as a 256-bit big-endian number:
// DIFFICULTY_ONE_TARGET / hash, +infinity for a zero hash.
double difficulty_of(const Hash32& hash);

struct WorkerName {
    Hash32 address{};
    std::string name;  // may be empty
};

// "ADDRESS[.worker]": 64 hexadecimal digits of either case, then optionally a
// dot and a worker name (later dots belong to the name). White space around
// the whole is ignored; the name loses its control characters and is cut to
// MINER_TEXT_LIMIT characters.
std::optional<WorkerName> parse_worker(std::string_view user);

// An unsigned 32-bit hexadecimal number: digits of either case, an optional
// leading '+', leading zeros allowed, no "0x"; nothing for the empty text, a
// sign alone, any other character or a value above 0xffffffff.
std::optional<std::uint32_t> parse_hex_u32(std::string_view text);

// The text without its control characters (U+0000..U+001F, U+007F..U+009F),
// at most `limit` characters. The text must be valid UTF-8.
std::string printable_prefix(std::string_view text, std::size_t limit = MINER_TEXT_LIMIT);

// The text without Unicode white space at either end. The text must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The job's previous-hash text: the parent's eight 4-byte words in reverse
// order, each word's bytes as they are, 32 zero bytes without a parent.
std::string prevhash_text(const std::optional<Hash32>& parent);

// u32 as exactly 8 lowercase hexadecimal digits; u64 without leading zeros.
std::string hex8(std::uint32_t value);
std::string hex_u64(std::uint64_t value);

// One variable-difficulty step after an accepted share: `shares` accepted in
// the current window (this one included) over `elapsed_seconds`. Nothing
// while the window runs (fewer than 30 shares and under 60 s); otherwise the
// window's new difficulty: the current one clamped to [1, max(ceiling, 1)],
// scaled by 10 s / (elapsed / shares) (clamped to [0.25, 4]) when that ratio
// lies outside [0.7, 1.4], and clamped again.
std::optional<double> vardiff_step(double difficulty, double ceiling, std::uint32_t shares, double elapsed_seconds);

}  // namespace ozra::app::pool_policy
