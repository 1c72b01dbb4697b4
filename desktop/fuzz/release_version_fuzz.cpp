// Release versions as the updater reads and orders them: the running one
// against the one a release manifest offers. Input: two version texts, each
// ended by a line feed, then bytes from which the target builds versions.
// Beyond "no crash" it checks both texts against a model written here from
// the rules (dot-separated decimal numbers of at most 9 digits, an optional
// pre-release part after the first "-" of non-empty identifiers of letters,
// digits and "-"), and every comparison against a model of semantic-version
// order: numbers position by position with missing ones as 0, a pre-release
// before its release, identifiers of digits compared by value and before any
// other, others in ASCII order, a longer list after its own prefix. Versions
// built from numbers and identifiers are written out, must read back to the
// same parts, and must order as their parts do; the order is antisymmetric.
//
// Coverage: desktop/src/update/release_version.cpp

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "scratch_dir.hpp"
#include "update/release_version.hpp"

namespace {

using ozra::desktop::ReleaseVersion;

struct Model {
    std::vector<std::string> numbers;  // as written
    std::vector<std::string> prerelease;
};

bool digits_only(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

std::optional<Model> model_parse(std::string_view text) {
    Model model;
    const auto dash = text.find('-');
    for (auto& part : split_dots(text.substr(0, dash))) {
        if (!digits_only(part) || part.size() > 9) return std::nullopt;
        model.numbers.push_back(part);
    }
    if (dash != std::string_view::npos) {
        for (auto& part : split_dots(text.substr(dash + 1))) {
            if (part.empty()) return std::nullopt;
            for (char c : part)
                if (!identifier_char(c)) return std::nullopt;
            model.prerelease.push_back(part);
        }
    }
    return model;
}

// Decimal digits without their leading zeros, for comparison by value.
std::string_view significant(std::string_view digits) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    return digits;
}

int by_value(std::string_view a, std::string_view b) {
    a = significant(a);
    b = significant(b);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
}

int model_compare(const Model& a, const Model& b) {
    for (std::size_t i = 0; i < std::max(a.numbers.size(), b.numbers.size()); ++i) {
        const std::string l = i < a.numbers.size() ? a.numbers[i] : "0";
        const std::string r = i < b.numbers.size() ? b.numbers[i] : "0";
        if (const int order = by_value(l, r)) return order;
    }
    if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
        const std::string& l = a.prerelease[i];
        const std::string& r = b.prerelease[i];
        const bool ln = digits_only(l), rn = digits_only(r);
        int order = 0;
        if (ln && rn) order = by_value(l, r);
        else if (ln != rn) order = ln ? -1 : 1;
        else order = l < r ? -1 : (l > r ? 1 : 0);
        if (order) return order;
    }
    if (a.prerelease.size() == b.prerelease.size()) return 0;
    return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

int sign(int v) { return (v > 0) - (v < 0); }

void expect_same_parts(const ReleaseVersion& read, const Model& model) {
    ozra::fuzz::expect(read.numbers.size() == model.numbers.size() && read.prerelease == model.prerelease);
    for (std::size_t i = 0; i < model.numbers.size(); ++i)
        ozra::fuzz::expect(std::to_string(read.numbers[i]) == significant(model.numbers[i]));
}

// A version made from the input: one to five numbers, then maybe a
// pre-release list of identifiers drawn from a small alphabet so that equal
// ones come often.
Model built(ozra::fuzz::FuzzInput& in) {
    static const char* const IDS[] = {"alpha", "beta", "rc", "0", "1", "2", "10", "x-y", "A", "a1", "007"};
    Model model;
    const std::uint8_t shape = in.byte();
    for (int i = 0; i <= shape % 5; ++i) model.numbers.push_back(std::to_string(in.u32() % 1'000'000'000u));
    for (int i = 0; i < (shape >> 4) % 4; ++i) model.prerelease.push_back(IDS[in.byte() % 11]);
    return model;
}

std::string written(const Model& model) {
    std::string text;
    for (std::size_t i = 0; i < model.numbers.size(); ++i) text += (i ? "." : "") + model.numbers[i];
    for (std::size_t i = 0; i < model.prerelease.size(); ++i) text += (i ? "." : "-") + model.prerelease[i];
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const auto line = [&rest] {
        const auto end = rest.find('\n');
        const std::string_view text = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        return text;
    };
    const std::string_view left_text = line();
    const std::string_view right_text = line();
    const auto left = ozra::desktop::parse_release_version(left_text);
    const auto right = ozra::desktop::parse_release_version(right_text);
    const auto left_model = model_parse(left_text);
    const auto right_model = model_parse(right_text);
    ozra::fuzz::expect(left.has_value() == left_model.has_value() && right.has_value() == right_model.has_value());
    if (left) expect_same_parts(*left, *left_model);
    if (right) expect_same_parts(*right, *right_model);
    if (left && right) {
        const int order = ozra::desktop::compare_release_versions(*left, *right);
        ozra::fuzz::expect(sign(order) == model_compare(*left_model, *right_model));
        ozra::fuzz::expect(sign(order) == -sign(ozra::desktop::compare_release_versions(*right, *left)));
    }

    ozra::fuzz::FuzzInput in(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());
    const Model a = built(in);
    const Model b = in.byte() & 1 ? a : built(in);
    const auto read_a = ozra::desktop::parse_release_version(written(a));
    const auto read_b = ozra::desktop::parse_release_version(written(b));
    ozra::fuzz::expect(read_a && read_b);
    expect_same_parts(*read_a, a);
    expect_same_parts(*read_b, b);
    ozra::fuzz::expect(sign(ozra::desktop::compare_release_versions(*read_a, *read_b)) == model_compare(a, b));
    return 0;
}
