// Reads the node's output as the launcher does: the two streams cut into
// lines as their bytes arrive in pieces of any size, each line applied to the
// launch, then the node's end. Input: pieces, each a byte (bit 0: standard
// error, the rest: the length) and that many bytes.
// Beyond "no crash" it checks the lines against a model that splits each
// stream whole (a line keeps its first 64 KiB), that decoded lines are UTF-8
// without trailing white space, and that the launch ends as the rules say:
// ready on the readiness line alone, failed with the last "Error: " line's
// reason since it became ready (or since it started), with the causes listed
// under its "Caused by:" line, else "the node process stopped".
//
// Coverage: desktop/src/core/output_lines.cpp
// Coverage: desktop/src/core/node_launch.cpp

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "core/output_lines.hpp"
#include "scratch_dir.hpp"

namespace {

using namespace ozra;
using namespace ozra::desktop;

struct Line {
    bool is_stdout;
    std::string bytes;
};

// The lines of one stream, each with the number of the piece that ended it.
std::vector<std::pair<std::size_t, std::string>> model_lines(const std::vector<std::pair<std::size_t, char>>& bytes) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::string line;
    for (const auto& [piece, c] : bytes) {
        if (c == '\n') {
            lines.emplace_back(piece, line.substr(0, MAX_OUTPUT_LINE));
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty()) lines.emplace_back(SIZE_MAX, line.substr(0, MAX_OUTPUT_LINE));
    return lines;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<Line> seen;
    // The launch state as the desktop keeps it: events of its generation only.
    LaunchState state;
    const std::uint64_t generation = state.begin();
    bool ever_ready = false;
    EventSink sink = [&](LaunchEvent event) {
        if (const auto* line = std::get_if<StdoutLine>(&event)) seen.push_back({true, line->bytes});
        if (const auto* line = std::get_if<StderrLine>(&event)) seen.push_back({false, line->bytes});
        bool ready_now = false;
        fuzz::expect(state.apply(generation, event, [&] { ready_now = true; }));
        fuzz::expect(ready_now == std::holds_alternative<Ready>(state.snapshot().launch));
        ever_ready = ever_ready || ready_now;
    };
    LineCutter out(true, sink), err(false, sink);
    std::vector<std::pair<std::size_t, char>> out_bytes, err_bytes;
    std::size_t piece = 0;
    for (std::size_t at = 0; at < size; ++piece) {
        const bool to_err = data[at] & 1;
        const std::size_t length = std::min<std::size_t>(data[at] >> 1, size - at - 1);
        const char* bytes = reinterpret_cast<const char*>(data + at + 1);
        (to_err ? err : out).feed(bytes, length);
        for (std::size_t i = 0; i < length; ++i) (to_err ? err_bytes : out_bytes).emplace_back(piece, bytes[i]);
        at += 1 + length;
    }
    out.finish();
    err.finish();

    // The model's lines in the order their ends arrived: by piece, standard
    // output's unfinished line before standard error's.
    std::vector<std::pair<std::size_t, Line>> expected;
    for (auto& [p, bytes] : model_lines(out_bytes)) expected.push_back({p, Line{true, std::move(bytes)}});
    for (auto& [p, bytes] : model_lines(err_bytes)) expected.push_back({p, Line{false, std::move(bytes)}});
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    fuzz::expect(expected.size() == seen.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        fuzz::expect(expected[i].second.is_stdout == seen[i].is_stdout && expected[i].second.bytes == seen[i].bytes);

    std::string reason(PROCESS_STOPPED);
    bool ready = false;
    // Where the node's final report stands: after its "Error: " line (blank
    // lines may follow), or under its "Caused by:" line.
    enum { outside, heading, causes } report = outside;
    for (const Line& line : seen) {
        const std::string text = decode_output_line(line.bytes);
        fuzz::expect(is_valid_utf8(text) && (text.empty() || !white(text.back())));
        std::string_view raw = line.bytes;
        while (!raw.empty() && white(raw.back())) raw.remove_suffix(1);
        if (line.is_stdout && !ready && raw == READY_LINE) {
            ready = true;
            reason = PROCESS_STOPPED;
            report = outside;
        }
        if (line.is_stdout) continue;
        if (text.starts_with(ERROR_PREFIX)) {
            reason = text.substr(ERROR_PREFIX.size());
            report = heading;
        } else if (report == heading && (text.empty() || text == "Caused by:")) {
            if (!text.empty()) report = causes;  // blank lines before the heading change nothing
        } else if (report == causes && text.starts_with(' ')) {
            // An indented cause, "    message" or "    N: message".
            std::string_view cause(text);
            while (cause.starts_with(' ')) cause.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < cause.size() && cause[digits] >= '0' && cause[digits] <= '9') ++digits;
            if (digits > 0 && cause.substr(digits).starts_with(": ")) cause.remove_prefix(digits + 2);
            reason += ": ";
            reason += cause;
        } else {
            report = outside;
        }
    }
    fuzz::expect(ever_ready == ready && std::holds_alternative<Ready>(state.snapshot().launch) == ready);
    fuzz::expect(state.apply(generation, Terminated{0, 0, false}, [] {}));
    const LaunchSnapshot ended = state.snapshot();
    const auto* failed = std::get_if<Failed>(&ended.launch);
    fuzz::expect(ended.generation == generation && failed && failed->reason == reason);
    // A newer launch ignores the older one's lines.
    const std::uint64_t next = state.begin();
    fuzz::expect(!state.apply(generation, StdoutLine{std::string(READY_LINE)}, [] {}));
    fuzz::expect(state.snapshot().generation == next && state.snapshot().launch == NodeLaunch{Starting{}});
    return 0;
}
