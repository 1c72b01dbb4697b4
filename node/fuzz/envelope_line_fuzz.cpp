// P2P envelope lines, read both ways from each input.
//
// As a line: an envelope that decodes (and so passed its shape check)
// encodes to a line that decodes equal, and encoding it again gives the same
// line; the same envelope written by an independent model of the wire form
// (payload before or after the type, unknown members, the positional forms of
// Hello and CompactBlock, the array form of the envelope, blanks, CR LF) reads
// back equal; the compact form of every block of a `blocks` envelope passes
// the shape check exactly when a model of its rules says so, and reads back
// equal through both writers.
//
// As choices: a hello, inventory, get_blocks or get_transactions record built
// from the input, written by hand by the model, decodes to that record when
// it is within the model's limits, and is refused with exactly the shape
// message when it is not. A reader that refuses what is valid, or misreads a
// field the same way in both directions, fails here.
//
// Coverage: node/src/adapters/consensus_p2p/line.cpp node/src/adapters/consensus_p2p/records.cpp node/src/adapters/consensus_p2p/shape.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"
#include "consensus/network.hpp"
#include "fuzz_input.hpp"
#include "json/json.hpp"

namespace {

using namespace ozra;
using namespace ozra::adapters::consensus_p2p;
using ozra::fuzz::FuzzInput;

void expect(bool holds) {
    if (!holds) __builtin_trap();
}

// --- The model's writer ----------------------------------------------------

void put_u64(std::string& out, std::uint64_t v) { out += std::to_string(v); }

void put_hash(std::string& out, const Hash32& h) {
    out += '[';
    for (std::size_t i = 0; i < h.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(h[i]);
    }
    out += ']';
}

void put_string(std::string& out, std::string_view s) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
}

template <class T>
void put_list(std::string& out, const std::vector<T>& items, auto put) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        put(out, items[i]);
    }
    out += ']';
}

// A consensus record in its own JSON form (the consensus module's writer,
// not the envelope's).
template <class T>
void put_record(std::string& out, const T& record) {
    out += json::to_json(record);
}

// An unknown member, which every reader of these records skips.
void put_extra(std::string& out, FuzzInput& in) {
    static constexpr std::string_view extras[] = {R"("x":1)", R"("note":{"a":[1,{"b":null}]})", R"("type2":"hello")",
                                                  R"("":[])"};
    out += extras[in.byte() % 4];
}

struct Member {
    std::string_view name;
    std::string value;  // empty: left out
};

// An object of the members in order, with unknown members between them when
// the input says so.
void put_object(std::string& out, const std::vector<Member>& members, FuzzInput& in) {
    const bool extras = in.byte() % 4 == 0;
    out += '{';
    bool first = true;
    auto comma = [&] {
        if (!first) out += ',';
        first = false;
    };
    for (const Member& m : members) {
        if (extras && in.byte() % 2) {
            comma();
            put_extra(out, in);
        }
        if (m.value.empty()) continue;
        comma();
        put_string(out, m.name);
        out += ':';
        out += m.value;
    }
    if (extras && in.byte() % 2) {
        comma();
        put_extra(out, in);
    }
    out += '}';
}

std::string hash_text(const Hash32& h) {
    std::string s;
    put_hash(s, h);
    return s;
}

template <class T>
std::string record_list_text(const std::vector<T>& items) {
    std::string s;
    put_list(s, items, [](std::string& o, const T& item) { put_record(o, item); });
    return s;
}

std::string payload_text(const Hello& h, FuzzInput& in) {
    std::string peers;
    put_list(peers, h.known_peers, [](std::string& o, const std::string& p) { put_string(o, p); });
    std::string listen;
    if (h.listen_addr) put_string(listen, *h.listen_addr);
    std::string nonce;
    if (h.node_nonce) put_u64(nonce, *h.node_nonce);
    const unsigned form = in.byte() % 4;
    if (form == 0) {
        // Positional: every value in table order, none as null.
        std::string out = "[" + std::to_string(h.protocol_version) + ",";
        put_string(out, h.network_id);
        out += "," + hash_text(h.genesis_hash) + "," + std::to_string(h.height) + "," + hash_text(h.tip_hash);
        const bool tail = h.listen_addr || !h.known_peers.empty() || h.node_nonce || in.byte() % 2;
        if (tail) out += "," + (listen.empty() ? std::string("null") : listen) + "," + peers + "," +
                         (nonce.empty() ? std::string("null") : nonce);
        return out + "]";
    }
    // Absent optional members may also be written as null (or, for the peer
    // list, as an empty list).
    const bool nulls = form == 1;
    std::string out;
    std::string name;
    put_string(name, h.network_id);
    put_object(out,
               {{"protocol_version", std::to_string(h.protocol_version)},
                {"network_id", name},
                {"genesis_hash", hash_text(h.genesis_hash)},
                {"height", std::to_string(h.height)},
                {"tip_hash", hash_text(h.tip_hash)},
                {"listen_addr", listen.empty() && nulls ? std::string("null") : listen},
                {"known_peers", h.known_peers.empty() && !nulls ? std::string() : peers},
                {"node_nonce", nonce.empty() && nulls ? std::string("null") : nonce}},
               in);
    return out;
}

std::string payload_text(const CompactBlock& c, FuzzInput& in) {
    std::string header, sidecar = "null", ids;
    put_record(header, c.header);
    if (c.sidecar_header) {
        sidecar.clear();
        put_record(sidecar, *c.sidecar_header);
    }
    put_list(ids, c.transaction_short_ids, [](std::string& o, std::uint64_t v) { put_u64(o, v); });
    const unsigned form = in.byte() % 3;
    if (form == 0) return "[" + header + "," + record_list_text(c.tickets) + "," + sidecar + "," + ids + "]";
    std::string out;
    put_object(out,
               {{"header", header},
                {"tickets", record_list_text(c.tickets)},
                // A missing sidecar header reads as none, like null.
                {"sidecar_header", !c.sidecar_header && form == 2 ? std::string() : sidecar},
                {"transaction_short_ids", ids}},
               in);
    return out;
}

std::string payload_text(const Inventory& v, FuzzInput& in) {
    std::string hashes, out;
    put_list(hashes, v.block_hashes, put_hash);
    put_object(out, {{"block_hashes", hashes}}, in);
    return out;
}

std::string payload_text(const GetBlocks& v, FuzzInput& in) {
    std::string locator, out;
    put_list(locator, v.locator, put_hash);
    put_object(out, {{"locator", locator}, {"limit", std::to_string(v.limit)}}, in);
    return out;
}

std::string payload_text(const GetTransactions& v, FuzzInput& in) {
    std::string ids, out;
    put_list(ids, v.short_ids, [](std::string& o, std::uint64_t id) { put_u64(o, id); });
    put_object(out, {{"block_hash", hash_text(v.block_hash)}, {"short_ids", ids}}, in);
    return out;
}

std::string payload_text(const Blocks& v, FuzzInput& in) {
    std::string out;
    put_object(out, {{"blocks", record_list_text(v.blocks)}}, in);
    return out;
}

std::string payload_text(const Transactions& v, FuzzInput& in) {
    std::string out;
    put_object(out, {{"transactions", record_list_text(v.transactions)}}, in);
    return out;
}

std::string payload_text(const Tickets& v, FuzzInput& in) {
    std::string out;
    put_object(out, {{"tickets", record_list_text(v.tickets)}}, in);
    return out;
}

std::string payload_text(const Candidates& v, FuzzInput& in) {
    std::string out;
    put_object(out, {{"candidates", record_list_text(v.candidates)}}, in);
    return out;
}

// The line of an envelope as the model writes it, in one of the forms every
// reader accepts.
std::string model_line(const Envelope& envelope, FuzzInput& in) {
    const std::string payload = std::visit([&](const auto& p) { return payload_text(p, in); }, envelope.payload);
    std::string tag;
    put_string(tag, envelope.tag());
    std::string body;
    switch (in.byte() % 4) {
        case 0: body = R"({"type":)" + tag + R"(,"payload":)" + payload + "}"; break;
        case 1: body = R"({"payload":)" + payload + R"(,"type":)" + tag + "}"; break;
        case 2: body = R"({"x":[1,2],"payload":)" + payload + R"(, "y" : "z","type":)" + tag + "}"; break;
        default: body = "[" + tag + "," + payload + "]"; break;
    }
    static constexpr std::string_view before[] = {"", " ", "\t", "\r\n "};
    static constexpr std::string_view after[] = {"\n", "", "\r\n", " \n"};
    const std::uint8_t ends = in.byte();
    return std::string(before[ends % 4]) + body + std::string(after[(ends >> 2) % 4]);
}

// --- The model's rules -----------------------------------------------------

// The shape rules of a compact block, in their order.
std::string_view compact_verdict(const CompactBlock& c) {
    if (c.transaction_short_ids.size() > 32'768) return "compact block contains too many transaction short IDs";
    if (c.sidecar_header) {
        if (!c.header.candidate_hash || *c.header.candidate_hash != c.sidecar_header->hash())
            return "compact block candidate commitment does not match its sidecar header";
    } else {
        if (c.header.candidate_hash) return "compact block candidate commitment does not match its sidecar header";
        if (!c.transaction_short_ids.empty()) return "compact block without a sidecar contains transaction IDs";
    }
    if (c.header.network != "ozra-testnet") return "compact block belongs to another network";
    std::uint64_t bytes = 0;
    for (const auto& t : c.tickets) {
        bytes += t.canonical_size() + 4;
        if (bytes > 16'384) return "compact block tickets exceed the Heartbeat block size";
    }
    std::vector<Hash32> ids;
    for (const auto& t : c.tickets) ids.push_back(t.id());
    if (consensus::merkle_root(ids) != c.header.tickets_root)
        return "compact block tickets do not match the header's ticket root";
    return {};
}

void expect_reads_back(const Envelope& envelope, FuzzInput& in) {
    const auto encoded = encode_line(envelope);
    expect(encoded.has_value());
    const auto again = decode_line(*encoded);
    expect(again && *again == envelope);
    const auto encoded_again = encode_line(*again);
    expect(encoded_again && *encoded_again == *encoded);
    const auto modelled = decode_line(model_line(envelope, in));
    expect(modelled && *modelled == envelope);
}

// The compact form of each block through the shape check, both writers and
// the reader.
void check_compact_forms(const Blocks& blocks, FuzzInput& in) {
    for (const auto& block : blocks.blocks) {
        const CompactBlock compact = CompactBlock::from_block(block);
        const std::size_t transactions = block.sidecar ? block.sidecar->transactions.size() : 0;
        expect(compact.header == block.header && compact.tickets == block.tickets);
        expect(compact.transaction_short_ids.size() == transactions);
        expect(compact.sidecar_header.has_value() == block.sidecar.has_value());
        const Envelope envelope{compact};
        const std::string_view verdict = compact_verdict(compact);
        const auto shape = envelope.validate_shape();
        if (!verdict.empty()) {
            expect(!shape && shape.error().chain() == verdict);
            expect(!encode_line(envelope));
            continue;
        }
        expect(shape.has_value());
        expect_reads_back(envelope, in);
    }
}

// Text from a small alphabet that covers escapes, control characters and
// multi-byte UTF-8.
std::string some_text(FuzzInput& in, std::size_t length) {
    static constexpr std::string_view pieces[] = {"a", "Z", "7", ".", ":", "[", "]", "\"", "\\", std::string_view("\0", 1),
                                                  "\n", "\x1f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " "};
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += pieces[in.byte() % 16];
    return out;
}

Hash32 some_hash(FuzzInput& in) {
    Hash32 h{};
    const std::uint8_t fill = in.byte();
    h.fill(fill);
    h[0] = in.byte();
    h[31] = in.byte();
    return h;
}

std::uint64_t some_u64(FuzzInput& in) {
    switch (in.byte() % 4) {
        case 0: return in.byte();
        case 1: return UINT64_MAX - in.byte();
        default: return static_cast<std::uint64_t>(in.u32()) << 32 | in.u32();
    }
}

// A record built from the input, its line written by the model, and what
// decoding it must give.
void check_generated(FuzzInput& in) {
    const auto& params = consensus::chain_params();
    Envelope envelope;
    std::string_view refusal;
    switch (in.byte() % 4) {
        case 0: {
            Hello h;
            const std::uint8_t faults = in.byte();
            h.protocol_version = faults % 8 == 1 ? static_cast<std::uint16_t>(in.u16()) : 3;
            h.network_id = faults % 8 == 2 ? std::string("ozra-mainnet-candidate") : std::string(params.network_id);
            h.genesis_hash = params.genesis_hash;
            if (faults % 8 == 3) h.genesis_hash[in.byte() % 32] ^= static_cast<std::uint8_t>(1 + in.byte() % 255);
            h.height = some_u64(in);
            h.tip_hash = some_hash(in);
            if (in.byte() % 2) h.listen_addr = some_text(in, in.byte() % 24);
            const std::size_t peers = faults >> 5 == 7 ? 9 : in.byte() % 9;
            const bool long_peer = faults >> 5 == 6;
            for (std::size_t i = 0; i < peers; ++i) {
                std::string peer = some_text(in, in.byte() % 20);
                if (long_peer && i == 0) peer = std::string(128, 'p') + "q";
                if (faults >> 5 == 5 && i == 0) peer = std::string(128, 'p');
                h.known_peers.push_back(std::move(peer));
            }
            if (in.byte() % 2) h.node_nonce = some_u64(in);
            const bool protocol = h.protocol_version != 3 || h.network_id != params.network_id ||
                                  h.genesis_hash != params.genesis_hash;
            bool peers_fit = h.known_peers.size() <= 8;
            for (const auto& p : h.known_peers) peers_fit = peers_fit && p.size() <= 128;
            if (protocol) {
                refusal = "peer does not speak the pinned ozra-testnet protocol";
            } else if (!peers_fit) {
                refusal = "hello peer list exceeds limits";
            }
            envelope.payload = std::move(h);
            break;
        }
        case 1: {
            Inventory v;
            const std::uint8_t size = in.byte();
            const std::size_t count = size == 255 ? 257 : size == 254 ? 256 : size % 16;
            for (std::size_t i = 0; i < count; ++i) v.block_hashes.push_back(some_hash(in));
            if (count > 256) refusal = "inventory exceeds hash limit";
            envelope.payload = std::move(v);
            break;
        }
        case 2: {
            GetBlocks v;
            const std::size_t count = in.byte() % 36;
            for (std::size_t i = 0; i < count; ++i) v.locator.push_back(some_hash(in));
            v.limit = in.byte() % 2 ? in.u16() : static_cast<std::uint16_t>(in.byte() % 10);
            if (count < 1 || count > 32 || v.limit < 1 || v.limit > 8) refusal = "block request exceeds range limits";
            envelope.payload = std::move(v);
            break;
        }
        default: {
            GetTransactions v;
            v.block_hash = some_hash(in);
            // The id limit (32,768) is left to the unit tests: a line at the
            // limit costs this target a hundred ordinary inputs.
            const std::size_t count = in.byte() % 24;
            for (std::size_t i = 0; i < count; ++i) v.short_ids.push_back(some_u64(in));
            envelope.payload = std::move(v);
            break;
        }
    }
    const auto decoded = decode_line(model_line(envelope, in));
    if (!refusal.empty()) {
        expect(!decoded && decoded.error().chain() == refusal);
        return;
    }
    expect(decoded && *decoded == envelope);
    expect_reads_back(envelope, in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The corpus speaks the test network.
    static const bool selected = consensus::select_network(consensus::Network::Testnet).has_value();
    (void)selected;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    FuzzInput choices(data, size);
    if (auto decoded = decode_line(line)) {
        // The line's own bytes choose the model's forms; any choice will do.
        expect_reads_back(*decoded, choices);
        if (const auto* blocks = decoded->get_if<Blocks>()) check_compact_forms(*blocks, choices);
    }
    FuzzInput generated(data, size);
    check_generated(generated);
    return 0;
}
