/*
 * Parses version text into numbers and pre-release identifiers, and puts two parsed versions in
 * order. Parsing refuses empty parts and over-long numbers, so the comparison works on values that
 * fit their type. The comparison goes through the numbers first and looks at the pre-release parts
 * only when the numbers tie.
 */
#include "update/release_version.hpp"

#include <algorithm>

namespace ozra::desktop {
namespace {

// Nine digits stay below 10^9, so std::stoull cannot overflow and throw in the parser.
constexpr std::size_t MAX_DIGITS = 9;

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts, so the parser can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

int compare_identifiers(const std::string& left, const std::string& right) {
    const bool left_number = all_digits(left);
    const bool right_number = all_digits(right);
    // Without leading zeros the longer number is larger, and equal lengths compare as text, so no
    // length overflows. The cap at size - 1 keeps one digit of "000".
    if (left_number && right_number) {
        // By value: "09" is 9, not a longer and so larger number.
        const std::string_view l = std::string_view(left).substr(std::min(left.find_first_not_of('0'), left.size() - 1));
        const std::string_view r =
            std::string_view(right).substr(std::min(right.find_first_not_of('0'), right.size() - 1));
        if (l.size() != r.size()) return l.size() < r.size() ? -1 : 1;
        return l.compare(r) < 0 ? -1 : (l == r ? 0 : 1);
    }
    // A number comes before a word: "1" is older than "alpha".
    if (left_number != right_number) return left_number ? -1 : 1;
    const int order = left.compare(right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    ReleaseVersion out;
    // Only the first dash separates: "1.0-rc-1" has the single identifier "rc-1".
    const auto dash = text.find('-');
    const std::string_view core = text.substr(0, dash);
    for (const auto part : split(core, '.')) {
        if (!all_digits(part) || part.size() > MAX_DIGITS) return std::nullopt;
        out.numbers.push_back(std::stoull(std::string(part)));
    }
    if (dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            const bool allowed = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            });
            if (!allowed) return std::nullopt;
            out.prerelease.emplace_back(part);
        }
    }
    return out;
}

int compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right) {
    const std::size_t positions = std::max(left.numbers.size(), right.numbers.size());
    for (std::size_t i = 0; i < positions; ++i) {
        const auto l = i < left.numbers.size() ? left.numbers[i] : 0;
        const auto r = i < right.numbers.size() ? right.numbers[i] : 0;
        if (l != r) return l < r ? -1 : 1;
    }
    // With equal numbers the version without a pre-release is the newer one: 1.0.0 follows
    // 1.0.0-rc.1.
    if (left.prerelease.empty() || right.prerelease.empty()) {
        if (left.prerelease.empty() == right.prerelease.empty()) return 0;
        return left.prerelease.empty() ? 1 : -1;
    }
    const std::size_t common = std::min(left.prerelease.size(), right.prerelease.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (const int order = compare_identifiers(left.prerelease[i], right.prerelease[i])) return order;
    }
    // When the shared identifiers tie, the longer list is newer: "rc" comes before "rc.1".
    if (left.prerelease.size() == right.prerelease.size()) return 0;
    return left.prerelease.size() < right.prerelease.size() ? -1 : 1;
}

}  // namespace ozra::desktop
