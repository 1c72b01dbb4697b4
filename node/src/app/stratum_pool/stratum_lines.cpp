/*
 * Turns connection bytes into JSON requests and writes error replies. The caller feeds take until
 * it reports a line, collects that line with take_line and hands it to decode_line; bytes behind
 * the first line feed stay with the caller for another take. write_sorted gives a JSON value one
 * fixed member order, and error_reply uses it to copy back the request's id.
 */
#include "app/stratum_pool/stratum_lines.hpp"

#include <bit>
#include <map>

#include "app/pool_policy/pool_policy.hpp"
#include "base/utf8.hpp"

namespace ozra::app::stratum_pool {

LineFramer::Step LineFramer::take(std::string_view bytes, std::size_t& taken) {
    const std::size_t feed = bytes.find('\n');
    taken = feed == std::string_view::npos ? bytes.size() : feed + 1;
    buffer_.append(bytes.substr(0, taken));
    // Checked after the append, so the line feed counts: with a limit of 4, abcd and its line feed
    // make 5 bytes and are refused. The buffer keeps them, so further calls report too_long until
    // take_line empties it.
    if (buffer_.size() > limit_) return Step::too_long;
    return feed == std::string_view::npos ? Step::need_more : Step::line;
}

std::string LineFramer::take_line() {
    std::size_t end = buffer_.size();
    while (end > 0 && (buffer_[end - 1] == '\n' || buffer_[end - 1] == '\r')) --end;
    buffer_.resize(end);
    std::string line = std::move(buffer_);
    // A moved-from string has an unspecified value; clearing it makes sure the next line starts
    // from nothing.
    buffer_.clear();
    return line;
}

Outcome<std::optional<json::Value>> decode_line(std::string_view line) {
    if (!is_valid_utf8(line))
        return Unexpected{Error("invalid UTF-8 sequence").context("Stratum line is not UTF-8")};
    const std::string_view text = pool_policy::trim_white_space(line);
    if (text.empty()) return std::optional<json::Value>{};
    json::Reader reader(text);
    json::Value value;
    if (!reader.read_value(value) || !reader.finish())
        return Unexpected{Error(reader.error().to_string()).context("decoding Stratum message")};
    return std::optional<json::Value>(std::move(value));
}

void write_sorted(json::Writer& w, const json::ValueRef& value) {
    const auto& node = value.node();
    switch (node.kind) {
        case json::Kind::Null: w.null(); return;
        case json::Kind::Bool: w.boolean(node.bits != 0); return;
        case json::Kind::Unsigned: w.unsigned_integer(node.bits); return;
        // The node keeps each number as raw 64 bits, so signed and floating values are
        // reinterpreted, not converted.
        case json::Kind::Signed: w.signed_integer(std::bit_cast<std::int64_t>(node.bits)); return;
        case json::Kind::Float: w.floating(std::bit_cast<double>(node.bits)); return;
        case json::Kind::String: w.string(*value.as_string()); return;
        case json::Kind::Array:
            w.begin_array();
            for (const json::ValueRef& element : value.elements()) write_sorted(w, element);
            w.end_array();
            return;
        case json::Kind::Object: {
            std::map<std::string_view, json::ValueRef> sorted;
            // A string_view map orders keys by unsigned byte value, and a later duplicate replaces
            // the earlier member.
            for (const auto& [key, member] : value.members()) sorted.insert_or_assign(key, member);
            w.begin_object();
            for (const auto& [key, member] : sorted) {
                w.key(key);
                write_sorted(w, member);
            }
            w.end_object();
            return;
        }
    }
}

std::string error_reply(const std::optional<json::ValueRef>& id, std::int64_t code, std::string_view message) {
    std::string out;
    out.reserve(128);
    json::Writer w(out);
    w.begin_object();
    // The keys are written by hand in ascending order: error, id, result.
    w.key("error");
    w.begin_array();
    w.signed_integer(code);
    w.string(message);
    w.null();
    w.end_array();
    w.key("id");
    if (id)
        write_sorted(w, *id);
    else
        w.null();
    w.key("result");
    w.null();
    w.end_object();
    return out;
}

}  // namespace ozra::app::stratum_pool
