// Feeds arbitrary bytes to the readers of blocks, sidecars, tickets and
// transactions (alone and in lists), straight from
// text and from a buffered value. Beyond "no crash, no leak, no undefined
// behaviour" it checks that both reading modes accept the same documents and
// that whatever is read is written and read back unchanged, with the same
// canonical encoding, whose size matches the size counted without encoding.
// The records' own serialize and deserialize members, and the list members
// an enclosing writer adds, give the same text and values as the generic
// reader and writer. (consensus/encoding.cpp, whose canonical encodings the
// checks compare, holds writers only and is not listed below.)
//
// Coverage: node/src/consensus/json_forms_blocks.cpp node/src/consensus/json_forms_transactions.cpp

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace {

// The canonical encodings of what was read: their sizes as counted apart
// from the bytes, and the same bytes for the value read back.
template <class T>
void encode(const T& value, const T& again) {
    using namespace ozra::consensus;
    if constexpr (std::is_same_v<T, Transaction>) {
        if (value.canonical(true) != again.canonical(true) || value.canonical(false) != again.canonical(false))
            __builtin_trap();
    } else if constexpr (std::is_same_v<T, TicketTransaction>) {
        if (value.canonical(true).size() != value.canonical_size() || value.id() != again.id()) __builtin_trap();
        (void)value.canonical(false);
    } else if constexpr (std::is_same_v<T, Sidecar>) {
        if (value.canonical().size() != value.canonical_size() || value.canonical() != again.canonical())
            __builtin_trap();
        (void)value.header.hash();
    } else if constexpr (std::is_same_v<T, HeartbeatBlock>) {
        if (value.header.canonical() != again.header.canonical() || value.header.hash() != again.header.hash())
            __builtin_trap();
        (void)value.canonical_size();
    }
}

// The members of each record against the generic reader and writer.
template <class T>
void members(std::string_view text, const T& value, const std::string& written) {
    using namespace ozra;
    using namespace ozra::consensus;
    auto same_read = [&](auto deserialize, const auto& expected) {
        json::Reader r(text);
        auto read = deserialize(r);
        if (!read || !(*read == expected) || !r.finish()) __builtin_trap();
    };
    if constexpr (std::is_same_v<T, HeartbeatBlock>) {
        std::string out;
        value.serialize(out);
        if (out != written) __builtin_trap();
        std::string header;
        value.header.serialize(header);
        if (header != json::to_json(value.header)) __builtin_trap();
        same_read([](json::Reader& r) { return HeartbeatBlock::deserialize(r); }, value);
    } else if constexpr (std::is_same_v<T, Sidecar>) {
        std::string out, header;
        value.serialize(out);
        value.header.serialize(header);
        if (out != written || header != json::to_json(value.header)) __builtin_trap();
        same_read([](json::Reader& r) { return Sidecar::deserialize(r); }, value);
        std::string listed;
        json::Writer w(listed);
        w.begin_object();
        write_candidates_member(w, std::vector<Sidecar>{value});
        w.end_object();
        if (listed != "{\"candidates\":[" + written + "]}") __builtin_trap();
    } else if constexpr (std::is_same_v<T, std::vector<Transaction>>) {
        std::string listed;
        json::Writer w(listed);
        w.begin_object();
        write_transactions_member(w, value);
        w.end_object();
        if (listed != "{\"transactions\":" + written + "}") __builtin_trap();
    } else if constexpr (std::is_same_v<T, std::vector<TicketTransaction>>) {
        std::string listed;
        json::Writer w(listed);
        w.begin_object();
        write_tickets_member(w, value);
        w.end_object();
        if (listed != "{\"tickets\":" + written + "}") __builtin_trap();
    }
}

template <class T>
void exercise(std::string_view text, const ozra::json::Parsed<ozra::json::Value>& buffered) {
    using namespace ozra;
    auto direct = json::parse<T>(text);
    const bool buffered_ok = buffered && json::parse<T>(*buffered).has_value();
    if (direct.has_value() != buffered_ok) __builtin_trap();
    if (!direct) return;
    const std::string written = json::to_json(*direct);
    auto again = json::parse<T>(written);
    if (!again || !(*again == *direct) || json::to_json(*again) != written) __builtin_trap();
    encode(*direct, *again);
    members(text, *direct, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto buffered = ozra::json::parse_value(text);
    exercise<ozra::consensus::HeartbeatBlock>(text, buffered);
    exercise<ozra::consensus::Transaction>(text, buffered);
    exercise<std::vector<ozra::consensus::Transaction>>(text, buffered);
    exercise<ozra::consensus::Sidecar>(text, buffered);
    exercise<ozra::consensus::TicketTransaction>(text, buffered);
    exercise<std::vector<ozra::consensus::TicketTransaction>>(text, buffered);
    return 0;
}
