// The JSON body readers of the management routes and of the public
// submission route, through the one function their handlers call. The first
// byte picks the route's body form, the rest is the body. Beyond "no crash"
// it checks the framework's refusals: a body refused as 400 "Failed to parse
// the request body as JSON: …" is not well-formed JSON (or has a fixed-length
// array too long, "trailing characters"), a well-formed one of the wrong shape
// is 422 "Failed to deserialize the JSON body into the target
// type: …"; and a body that is read is written and read back to the same text,
// and reads as the same record from its buffered JSON value.
// The accepting side: for the flat request forms, a request built from the
// same input is written by a model of JSON (members in any order, unknown
// members, blanks, optional members absent or null, strings with every kind
// of escape, integers at their limits) and must be read to exactly its fields,
// so that a reader that refuses a valid body, or misreads one field, fails.
//
// Coverage: node/src/json/reader.cpp node/src/json/reader_text.cpp node/src/json/record.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http_api/request_inputs.hpp"
#include "app/operator_api/ledger_requests.hpp"
#include "app/operator_api/mining_switches.hpp"
#include "app/operator_api/p2p_settings.hpp"
#include "app/operator_api/peers.hpp"
#include "app/operator_api/pool_settings.hpp"
#include "app/operator_api/wallet_access.hpp"
#include "consensus/json_forms.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"

namespace {

namespace api = ozra::app::http_api;
namespace op = ozra::app::operator_api;

[[noreturn]] void fault() { __builtin_trap(); }

template <class T>
void exercise(std::string_view body) {
    auto decoded = api::decode_json_body<T>(body);
    if (!decoded) {
        const auto& refusal = decoded.error();
        const bool well_formed = ozra::json::parse_value(body).has_value();
        if (refusal.status == 400) {
            if (!refusal.body.starts_with("Failed to parse the request body as JSON: ")) fault();
            // Read straight from the text, a fixed-length byte array with more
            // elements than its length ends there, so the reader meets the
            // next element as trailing characters: well-formed, still a 400.
            if (well_formed && !refusal.body.starts_with("Failed to parse the request body as JSON: trailing characters"))
                fault();
        } else if (refusal.status == 422) {
            // The first fault found wins: a body of the wrong shape may also
            // go wrong as text after the point where its shape failed.
            if (!refusal.body.starts_with("Failed to deserialize the JSON body into the target type: ")) fault();
        } else {
            fault();
        }
        return;
    }
    const std::string written = ozra::json::to_json(*decoded);
    auto again = api::decode_json_body<T>(written);
    if (!again || ozra::json::to_json(*again) != written) fault();
    // A body buffered first (as the P2P layer buffers a payload that comes
    // before its type) reads as the same record as its text.
    auto buffered = ozra::json::parse_value(body);
    if (!buffered) fault();
    auto from_value = ozra::json::parse<T>(*buffered);
    if (!from_value || ozra::json::to_json(*from_value) != written) fault();
}

// --- The model's writer, for the accepting side -----------------------------

using ozra::fuzz::FuzzInput;

// A string with characters from a small alphabet: ASCII, the characters JSON
// must escape, control characters, two-, three- and four-byte UTF-8.
std::string some_text(FuzzInput& in) {
    static constexpr std::string_view pieces[] = {"a", "Z", "0", " ", ":", "/", "\"", "\\", std::string_view("\0", 1),
                                                  "\n", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\t", "."};
    std::string out;
    const std::size_t length = in.byte() % 20;
    for (std::size_t i = 0; i < length; ++i) out += pieces[in.byte() % 16];
    return out;
}

// The JSON text of a string, each character in one of the forms a reader
// must take: as it is where allowed, a short escape, or \uXXXX (a surrogate
// pair beyond the first plane).
std::string text_json(std::string_view s, FuzzInput& in) {
    static constexpr char hex[] = "0123456789abcdef";
    auto u_escape = [](std::string& out, unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 15];
    };
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned code = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < length; ++k) code = code << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        const bool escape = in.byte() % 3 == 0;
        if (code == '"' || code == '\\' || code < 0x20 || escape) {
            if (code == '\n' && in.byte() % 2) {
                out += "\\n";
            } else if (code == '"' && in.byte() % 2) {
                out += "\\\"";
            } else if (code == '/' && in.byte() % 2) {
                out += "\\/";
            } else if (code >= 0x10000) {
                const unsigned v = code - 0x10000;
                u_escape(out, 0xD800 + (v >> 10));
                u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                u_escape(out, code);
            }
        } else {
            out.append(s.substr(i, length));
        }
        i += length;
    }
    return out + "\"";
}

std::uint64_t some_u64(FuzzInput& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte();
        case 1: return UINT64_MAX - in.byte();
        default: return static_cast<std::uint64_t>(in.u32()) << 32 | in.u32();
    }
}

// An object of the members (an empty value: left out) in an order, with
// unknown members and blanks, all from the input.
std::string object_json(std::vector<std::pair<std::string, std::string>> members, FuzzInput& in) {
    for (std::size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[in.byte() % i]);
    static constexpr std::string_view blanks[] = {"", " ", "\n", "\t\r\n "};
    static constexpr std::string_view extras[] = {R"("other":1)", R"("x":{"y":[null,true,"z"]})", R"("":"")"};
    const auto blank = [&] { return std::string(blanks[in.byte() % 4]); };
    std::string out = blank() + "{";
    bool first = true;
    auto add = [&](const std::string& text) {
        if (!first) out += ",";
        first = false;
        out += blank() + text + blank();
    };
    for (const auto& [name, value] : members) {
        if (in.byte() % 8 == 0) add(std::string(extras[in.byte() % 3]));
        if (!value.empty()) add("\"" + name + "\"" + blank() + ":" + blank() + value);
    }
    return out + "}" + blank();
}

// An optional value: absent (left out), null, or the value.
template <class T>
std::string optional_json(const std::optional<T>& value, std::string text, FuzzInput& in) {
    if (value) return text;
    return in.byte() % 2 ? std::string("null") : std::string();
}

template <class T>
T decoded_or_fault(const std::string& body) {
    auto decoded = api::decode_json_body<T>(body);
    if (!decoded) fault();
    return std::move(*decoded);
}

void accept_generated(FuzzInput& in) {
    switch (in.byte() % 7) {
        case 0: {
            const std::string action = some_text(in), address = some_text(in);
            const auto got = decoded_or_fault<op::PeerChangeRequest>(
                object_json({{"action", text_json(action, in)}, {"address", text_json(address, in)}}, in));
            if (got.action != action || got.address != address) fault();
            break;
        }
        case 1: {
            std::optional<std::string> action, phrase, fresh;
            const std::uint8_t present = in.byte();
            if (present & 1) action = some_text(in);
            if (present & 2) phrase = some_text(in);
            if (present & 4) fresh = some_text(in);
            const std::string password = some_text(in);
            const auto got = decoded_or_fault<op::WalletAccessRequest>(object_json(
                {{"action", optional_json(action, action ? text_json(*action, in) : "", in)},
                 {"password", text_json(password, in)},
                 {"recovery_phrase", optional_json(phrase, phrase ? text_json(*phrase, in) : "", in)},
                 {"new_password", optional_json(fresh, fresh ? text_json(*fresh, in) : "", in)}},
                in));
            if (got.action != action || got.password != password || got.recovery_phrase != phrase ||
                got.new_password != fresh)
                fault();
            break;
        }
        case 2: {
            const bool enabled = in.byte() % 2;
            const std::uint16_t port = in.u16();
            std::optional<std::string> address;
            if (in.byte() % 2) address = some_text(in);
            const auto got = decoded_or_fault<op::P2pSettingsRequest>(
                object_json({{"public_enabled", enabled ? "true" : "false"},
                             {"bind_port", std::to_string(port)},
                             {"public_address", optional_json(address, address ? text_json(*address, in) : "", in)}},
                            in));
            if (got.public_enabled != enabled || got.bind_port != port || got.public_address != address) fault();
            break;
        }
        case 3: {
            const bool enabled = in.byte() % 2;
            std::optional<std::uint64_t> workers;
            if (in.byte() % 2) workers = some_u64(in);
            const auto got = decoded_or_fault<op::HeartbeatMiningRequest>(object_json(
                {{"enabled", enabled ? "true" : "false"},
                 {"workers", optional_json(workers, workers ? std::to_string(*workers) : "", in)}},
                in));
            if (got.enabled != enabled || got.workers != workers) fault();
            break;
        }
        case 4: {
            const std::string recipient = some_text(in);
            const std::uint64_t amount = some_u64(in), fee = some_u64(in);
            const auto got = decoded_or_fault<op::LedgerTransactionRequest>(
                object_json({{"recipient", text_json(recipient, in)},
                             {"amount", std::to_string(amount)},
                             {"fee", std::to_string(fee)}},
                            in));
            if (got.recipient != recipient || got.amount != amount || got.fee != fee) fault();
            break;
        }
        case 5: {
            const std::uint64_t budget = some_u64(in), duration = some_u64(in), fee = some_u64(in);
            const auto got = decoded_or_fault<op::MiningTicketRequest>(object_json(
                {{"budget", std::to_string(budget)}, {"duration", std::to_string(duration)}, {"fee", std::to_string(fee)}},
                in));
            if (got.budget != budget || got.duration != duration || got.fee != fee) fault();
            break;
        }
        default: {
            const std::string hash = some_text(in);
            const auto got = decoded_or_fault<op::SwapKeyRequest>(object_json({{"payment_hash", text_json(hash, in)}}, in));
            if (got.payment_hash != hash) fault();
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput choices(data, size);
    accept_generated(choices);
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 0: exercise<op::WalletAccessRequest>(body); break;
        case 1: exercise<op::LedgerTransactionRequest>(body); break;
        case 2: exercise<op::SwapKeyRequest>(body); break;
        case 3: exercise<op::HtlcLockRequest>(body); break;
        case 4: exercise<op::HtlcSpendRequest>(body); break;
        case 5: exercise<op::MiningTicketRequest>(body); break;
        case 6: exercise<op::HeartbeatMiningRequest>(body); break;
        case 7: exercise<op::LedgerMiningRequest>(body); break;
        case 8: exercise<op::PeerChangeRequest>(body); break;
        case 9: exercise<op::P2pSettingsRequest>(body); break;
        case 10: exercise<op::PoolSettingsRequest>(body); break;
        case 11: exercise<ozra::consensus::Transaction>(body); break;
    }
    return 0;
}
