#pragma once
// The line side of a Stratum connection, without the socket: framing bytes
// into lines, turning a line into a JSON request, and writing the three
// message shapes. Every object written has its members in ascending byte
// order of their keys; a request's id is copied back in that form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace ozra::app::stratum_pool {

class LineFramer {
public:
    explicit LineFramer(std::size_t max_line_bytes) : limit_(max_line_bytes) {}

    enum class Step { need_more, line, too_long };
    // Takes bytes up to and including the first line feed (all of them when
    // there is none); `taken` tells how many. `line`: a line is complete and
    // waits in line(); `too_long`: the unfinished line grew past the limit,
    // its line feed included.
    Step take(std::string_view bytes, std::size_t& taken);
    // The completed line without its trailing CR and LF characters; the
    // buffer is left empty for the next line.
    std::string take_line();
    bool partial() const { return !buffer_.empty(); }

private:
    std::size_t limit_;
    std::string buffer_;
};

// A line as a request: UTF-8 checked ("Stratum line is not UTF-8"), white
// space trimmed (nothing for a blank line), parsed as one JSON value
// ("decoding Stratum message" over the parser's message).
Outcome<std::optional<json::Value>> decode_line(std::string_view line);

// Writes a value with every object's members in ascending key order (the
// last of repeated keys wins), numbers as they were read.
void write_sorted(json::Writer& writer, const json::ValueRef& value);

// {"error":null,"id":ID,"result":RESULT}, RESULT written by `result`.
template <class F>
std::string reply(const std::optional<json::ValueRef>& id, F&& result) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    w.key("error");
    w.null();
    w.key("id");
    if (id)
        write_sorted(w, *id);
    else
        w.null();
    w.key("result");
    result(w);
    w.end_object();
    return out;
}

inline std::string reply_true(const std::optional<json::ValueRef>& id) {
    return reply(id, [](json::Writer& w) { w.boolean(true); });
}

// {"error":[CODE,MESSAGE,null],"id":ID,"result":null}
std::string error_reply(const std::optional<json::ValueRef>& id, std::int64_t code, std::string_view message);

// {"id":null,"method":"METHOD","params":PARAMS}, PARAMS an array written by `params`.
template <class F>
std::string notification(std::string_view method, F&& params) {
    std::string out;
    out.reserve(512);
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.null();
    w.key("method");
    w.string(method);
    w.key("params");
    w.begin_array();
    params(w);
    w.end_array();
    w.end_object();
    return out;
}

}  // namespace ozra::app::stratum_pool
