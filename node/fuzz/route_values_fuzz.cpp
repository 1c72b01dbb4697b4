// The values the API handlers read from a request: the 32-byte hexadecimal
// path parameters (block hash, mempool item id, wallet address, HTLC
// transaction id), the HTLC output index, and the query numbers and windows
// (from_height, duration, limit, before_height, offset, utxo_offset, window).
// Requests go through both real routers, built once over a node on the
// committed test chain with its screen-data store and a transfer and a ticket
// in its mempool; no socket, no file made per input.
//
// The input picks a route and, for each value, a form: a value the node
// knows (a block, a mempool item, an address, an unspent output) or a random
// one, written in any letter case, then maybe cut, lengthened or spoilt;
// decimals at their limits, with signs, blanks or leading zeros; the window
// names in any case; or free text. The target writes the request itself
// (percent escapes where needed, in either case, "+" for a blank in the
// query, keys given twice or bare, other keys beside them), so it knows the
// decoded values, and checks every answer against a model of the documented
// rules: which value is read first, the exact refusal (the JSON error of the
// handler or the framework's plain text), and for a well-formed request of a
// known object 200 with that object's id, of an unknown one 404 with the
// route's text; pages hold the rows the clamps and the chain give.
//
// Coverage: node/src/adapters/consensus_http/explorer_records/hex_decode.cpp node/src/app/public_api/block_routes.cpp
// Coverage: node/src/app/public_api/explorer_routes.cpp node/src/app/public_api/stats.cpp

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/explorer/handlers.hpp"
#include "app/http_api/operator_routes.hpp"
#include "app/http_api/router.hpp"
#include "app/operator_api/routes.hpp"
#include "app/public_api/routes.hpp"
#include "app/runtime/runtime.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus_node/node_fixture.hpp"
#include "fuzz_input.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "scratch_dir.hpp"
#include "support/http_api/http_state.hpp"

namespace {

namespace asio = boost::asio;
namespace api = ozra::app::http_api;
namespace server = ozra::adapters::http_server;
namespace cn = ozra::app::consensus_node::test;
using ozra::Hash32;
using ozra::fuzz::expect;
using ozra::fuzz::FuzzInput;

// ---- the node and its routers, built once

// The node's files, removed when the process exits (the node itself is
// never torn down: its threads may still be about at exit).
const ozra::test::TempDir& world_dir() {
    static const ozra::test::TempDir dir;
    return dir;
}

struct World {
    ozra::app::runtime::Runtime runtime{1, 2};
    api::OperatorContext state;
    std::optional<api::Router> operator_router;
    std::optional<api::PublicRouter> public_router;
    server::Dispatcher operator_routes;
    server::Dispatcher public_routes;

    // Values the generator writes as known ones.
    std::vector<Hash32> known;
    std::set<Hash32> blocks;                     // on the active chain, projected
    std::set<Hash32> off_chain;                  // in the node's index only
    std::set<Hash32> mempool;                    // the transfer and the ticket
    std::map<Hash32, std::size_t> owned;         // address: its unspent outputs
    std::set<ozra::consensus::OutPoint> unspent;  // not spent by the mempool
    std::set<Hash32> chain_transactions;         // ids of outputs the chain made
    std::size_t rows = 0;                        // projected Heartbeats
};

World& world() {
    static World* made = [] {
        auto* w = new World();
        // Every block of the test chain: the side branch is active, the main
        // chain's last five blocks stay in the node's index, off the store.
        ozra::test::http::HttpStateOptions options;
        options.all_fixture_blocks = true;
        w->state = ozra::test::http::fixture_http_state(world_dir(), options);
        {
            api::OperatorRoutes routes(w->state.clone(), true, {});
            ozra::app::explorer::register_explorer_routes(routes);
            ozra::app::public_api::add_explorer_routes(routes);
            ozra::app::operator_api::add_ticket_quote_route(routes);
            ozra::app::operator_api::add_htlc_status_route(routes);
            w->operator_router.emplace(std::move(routes.router()));
        }
        w->public_router.emplace(ozra::app::public_api::public_wallet_router(api::PublicContext(w->state)));
        w->operator_routes = w->operator_router->dispatcher();
        w->public_routes = w->public_router->dispatcher();

        const auto& fixture = cn::fixture();
        w->blocks.insert(fixture.genesis);
        for (std::size_t i = 0; i < fixture.fork_height; ++i) w->blocks.insert(fixture.blocks[i].header.hash());
        for (std::size_t i = 0; i < fixture.side_length; ++i)
            w->blocks.insert(fixture.blocks[fixture.main_length + i].header.hash());
        for (std::size_t i = fixture.fork_height; i < fixture.main_length; ++i)
            w->off_chain.insert(fixture.blocks[i].header.hash());
        w->rows = w->blocks.size();
        w->known.assign(w->blocks.begin(), w->blocks.end());
        w->known.insert(w->known.end(), w->off_chain.begin(), w->off_chain.end());
        w->known.push_back(fixture.invalid_block);
        w->known.push_back(fixture.blocks.back().header.hash());  // after the invalid one: never indexed

        // A transfer from the recipient and a ticket from the miner, as a
        // wallet would send them, beside what the change of branch handed
        // back to the mempool.
        w->runtime.block_on([](World& w) -> asio::awaitable<void> {
            auto node = co_await w.state.node->lock();
            const auto& keys = cn::keys();
            const auto free_output = [&](const Hash32& owner) {
                for (const auto& owned : cn::outputs_of(node->tip_state(), owner)) {
                    if (!node->reserved_inputs().contains(owned.first)) return owned;
                }
                throw std::runtime_error("no free output");
            };
            const auto paid = free_output(cn::address_of(keys.recipient));
            const auto tx = cn::transfer(keys.recipient, paid.first, paid.second.value,
                                         cn::address_of(keys.side_miner), 1000, 501);
            if (auto admitted = node->submit_transaction(tx); !admitted) throw std::runtime_error(admitted.error().chain());
            const auto funds = free_output(cn::address_of(keys.miner));
            const auto ticket = cn::ticket(keys.miner, funds.first, funds.second.value, funds.second.value / 2, 700);
            if (auto bought = node->submit_ticket(ticket); !bought) throw std::runtime_error(bought.error().chain());
            for (const auto& [id, pending] : node->transaction_pool()) w.mempool.insert(id);
            for (const auto& [id, pending] : node->ticket_pool()) w.mempool.insert(id);
            if (!w.mempool.contains(ozra::consensus::transaction_id(tx)) || !w.mempool.contains(ticket.id()))
                throw std::runtime_error("the mempool lost what it admitted");
            for (const auto& key : {keys.miner, keys.side_miner, keys.recipient}) {
                const Hash32 address = cn::address_of(key);
                const auto outputs = cn::outputs_of(node->tip_state(), address);
                w.owned[address] = outputs.size();
                w.known.push_back(address);
                for (const auto& [point, output] : outputs) {
                    w.chain_transactions.insert(point.transaction_id);
                    if (!node->reserved_inputs().contains(point)) w.unspent.insert(point);
                }
            }
        }(*w));
        w->known.insert(w->known.end(), w->mempool.begin(), w->mempool.end());
        w->known.insert(w->known.end(), w->chain_transactions.begin(), w->chain_transactions.end());
        return w;
    }();
    return *made;
}

// ---- writing the request

// A character of free text: ASCII as it is, the other bytes as one of a few
// characters of two to four bytes, so that every text is valid UTF-8.
std::string free_char(std::uint8_t b) {
    static constexpr std::string_view WIDE[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3\xbf"};
    if (b < 0x80) return std::string(1, static_cast<char>(b));
    return std::string(WIDE[b % 4]);
}

std::string free_text(FuzzInput& in, std::size_t most) {
    std::string out;
    const std::size_t n = in.byte() % (most + 1);
    for (std::size_t i = 0; i < n && !in.empty(); ++i) out += free_char(in.byte());
    return out;
}

// Each hexadecimal letter in the case the input's bits say.
std::string cased_hex(const Hash32& value, FuzzInput& in) {
    std::string text = ozra::hex(value);
    const std::uint8_t mode = in.byte() % 3;
    std::uint8_t bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i % 8 == 0) bits = in.byte();
        const bool upper = mode == 1 || (mode == 2 && (bits >> (i % 8) & 1));
        if (upper && text[i] >= 'a') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
    return text;
}

// A 32-byte value: known, random, spoilt or free text.
std::string hex_param(FuzzInput& in) {
    const World& w = world();
    const std::uint8_t form = in.byte();
    Hash32 value{};
    if (form % 4 == 1) {
        const std::string_view bytes = in.take(32);
        std::copy(bytes.begin(), bytes.end(), value.begin());
    } else {
        value = w.known[in.byte() % w.known.size()];
    }
    if (form % 4 == 3) return free_text(in, 80);
    std::string text = cased_hex(value, in);
    if (form % 4 != 2) return text;
    static constexpr std::string_view SPOIL[] = {"g", "G", " ", "+", "x", "\xc3\xa9", std::string_view("\0", 1), "-"};
    const std::size_t at = in.byte() % (text.size() + 1);
    switch (in.byte() % 6) {
    case 0: return text.erase(std::min(at, text.size() - 1), 1);
    case 1: return text.insert(at, 1, "0123456789abcdefABCDEF"[in.byte() % 22]);
    case 2: return text.replace(std::min(at, text.size() - 1), 1, SPOIL[in.byte() % 8]);
    case 3: return "0x" + text;
    case 4: return text.replace(std::min(at, text.size() - 2), 2, "\xc3\xa9");  // 64 bytes, 63 characters
    default: return text + free_text(in, 4);
    }
}

std::string decimal(FuzzInput& in) {
    static constexpr std::string_view EDGES[] = {
        "", "0", "1", "1440", "1441", "4294967295", "4294967296", "18446744073709551615", "18446744073709551616",
        "99999999999999999999", "+1", "-1", " 1", "1 ", "0x1", "1e3", "\xd9\xa1", "00000000000000000000000042"};
    switch (in.byte() % 4) {
    case 0: return std::string(EDGES[in.byte() % std::size(EDGES)]);
    case 1: return std::string(in.byte() % 4, '0') + std::to_string(in.byte());
    case 2: return std::to_string(static_cast<std::uint64_t>(in.u32()) << (in.byte() % 40));
    default: return std::to_string(in.u16());
    }
}

std::string window_value(FuzzInput& in) {
    static constexpr std::string_view NAMES[] = {"hour", "day", "week", "all"};
    std::string text(NAMES[in.byte() % 4]);
    const std::uint8_t change = in.byte();
    if (change % 4 == 1) text[change / 4 % text.size()] = static_cast<char>(text[change / 4 % text.size()] - 32);
    if (change % 4 == 2) text = (change & 4 ? " " : "") + text + (change & 8 ? " " : "\t");
    if (change % 4 == 3) text += free_text(in, 3);
    // A query value is any bytes once decoded, UTF-8 or not.
    if (change & 16) text.insert(change & 32 ? text.size() : 0, change & 64 ? "\xff" : "\xc3");
    return text;
}

// Unreserved characters may be written as they are; the rest is escaped.
bool unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string escaped(std::string_view text, std::uint8_t mode, bool query) {
    static constexpr char LOWER[] = "0123456789abcdef";
    static constexpr char UPPER[] = "0123456789ABCDEF";
    const char* digits = mode & 2 ? UPPER : LOWER;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool escape_anyway = (mode & 1) && (i * 7 + mode) % 3 == 0;
        if (query && c == ' ' && !(mode & 4)) {
            out += '+';
        } else if (!query && (c == '+' || c == ':' || c == '@' || c == ',' || c == ';' || c == '=') && !escape_anyway) {
            out += c;
        } else if (unreserved(c) && !escape_anyway) {
            out += c;
        } else {
            const auto b = static_cast<unsigned char>(c);
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    return out;
}

// ---- the model

enum class RouteId : std::uint8_t {
    block,
    rewards,
    public_rewards,
    mempool_item,
    public_wallet,
    htlc,
    ticket_quote,
    heartbeats,
    metrics,
    public_stats,
    mining_summary,
    wallet_utxos,
    count
};

struct Expected {
    unsigned status = 0;
    std::optional<std::string> body;   // exact, when the model knows it
    std::vector<std::string> holds;    // texts the body holds
    std::optional<std::size_t> rows;   // elements of a JSON array answer
    std::optional<std::string> htlc;   // the status an HTLC answer names
    std::optional<std::size_t> utxos;  // outputs on a wallet page
};

Expected exactly(unsigned status, std::string body) {
    Expected out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

Expected success(std::vector<std::string> holds = {}) {
    Expected out;
    out.status = 200;
    out.holds = std::move(holds);
    return out;
}

// The handler's own refusal: its message in the JSON error body.
Expected json_error(unsigned status, std::string_view message) {
    return exactly(status, R"({"error":")" + std::string(message) + "\"}");
}

Expected query_refusal(std::string_view description) {
    return exactly(400, "Failed to deserialize query string: " + std::string(description));
}

// Decimal digits only, within `maximum`; the reason otherwise.
std::optional<std::string> number_refusal(std::string_view text, std::uint64_t maximum, std::uint64_t& value) {
    if (text.empty()) return "cannot parse integer from empty string";
    unsigned __int128 sum = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        sum = sum * 10 + static_cast<unsigned>(c - '0');
        if (sum > maximum) sum = static_cast<unsigned __int128>(maximum) + 1;
    }
    if (sum > maximum) return "number too large to fit in target type";
    value = static_cast<std::uint64_t>(sum);
    return std::nullopt;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The one value of `key`: absent, a refusal when given twice.
std::optional<Expected> single(const Pairs& pairs, std::string_view key, std::optional<std::string>& value) {
    int count = 0;
    for (const auto& [name, text] : pairs) {
        if (name != key) continue;
        value = text;
        ++count;
    }
    if (count > 1) return query_refusal("duplicate field `" + std::string(key) + "`");
    if (count == 0) value.reset();
    return std::nullopt;
}

// An unsigned 64-bit query number; nullopt value when absent.
std::optional<Expected> query_number(const Pairs& pairs, std::string_view key, std::optional<std::uint64_t>& out) {
    std::optional<std::string> text;
    if (auto refused = single(pairs, key, text)) return refused;
    out.reset();
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    if (auto reason = number_refusal(*text, UINT64_MAX, value))
        return query_refusal(std::string(key) + ": " + *reason);
    out = value;
    return std::nullopt;
}

std::optional<Expected> query_window(const Pairs& pairs, std::string& window) {
    std::optional<std::string> text;
    if (auto refused = single(pairs, "window", text)) return refused;
    window = text.value_or("day");
    if (window == "hour" || window == "day" || window == "week" || window == "all") return std::nullopt;
    return query_refusal("window: unknown variant `" + window + "`, expected one of `hour`, `day`, `week`, `all`");
}

bool is_hex_32(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

std::optional<Expected> hex_refusal(std::string_view text, std::string_view label) {
    if (text.size() != 64) return json_error(400, std::string(label) + " must be a 32-byte hexadecimal value");
    if (!is_hex_32(text)) return json_error(400, std::string(label) + " contains invalid hexadecimal data");
    return std::nullopt;
}

Hash32 hash_of(std::string_view text) {
    Hash32 out{};
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return out;
}

Expected model(RouteId route, const std::vector<std::string>& params, const Pairs& pairs) {
    const World& w = world();
    for (const std::string& param : params) {
        if (param.empty()) return exactly(404, "");  // no segment, no route
    }
    switch (route) {
    case RouteId::block:
    case RouteId::rewards:
    case RouteId::public_rewards: {
        if (auto refused = hex_refusal(params[0], "block hash")) return *refused;
        const Hash32 hash = hash_of(params[0]);
        // The operator's routes fall back to the node; the public one reads the store only.
        if (!w.blocks.contains(hash) && (route == RouteId::public_rewards || !w.off_chain.contains(hash))) {
            return json_error(404, route == RouteId::public_rewards ? "unknown or not yet indexed Heartbeat"
                                                                     : "unknown Heartbeat block");
        }
        return success({"\"block_hash\":\"" + ozra::hex(hash) + "\""});
    }
    case RouteId::mempool_item: {
        if (auto refused = hex_refusal(params[0], "mempool item id")) return *refused;
        const Hash32 id = hash_of(params[0]);
        if (!w.mempool.contains(id)) return json_error(404, "not in the mempool");
        return success({"{\"id\":\"" + ozra::hex(id) + "\""});
    }
    case RouteId::public_wallet: {
        std::optional<std::uint64_t> offset;
        if (auto refused = query_number(pairs, "utxo_offset", offset)) return *refused;
        if (auto refused = hex_refusal(params[0], "address")) return *refused;
        const auto found = w.owned.find(hash_of(params[0]));
        const std::size_t count = found == w.owned.end() ? 0 : found->second;
        const std::size_t start = std::min<std::uint64_t>(offset.value_or(0), count);
        Expected page = success({"\"address\":\"" + lower(params[0]) + "\"", "\"next_utxo_offset\":null}"});
        // An address that holds outputs was paid in a block; one that holds
        // none may still have been.
        if (count > 0) page.holds.push_back("\"used\":true");
        page.utxos = count - start;
        return page;
    }
    case RouteId::htlc: {
        std::string_view index = params[1];
        if (index.size() > 1 && index.front() == '+') index.remove_prefix(1);
        std::uint64_t output_index = 0;
        if (number_refusal(index, UINT32_MAX, output_index))
            return exactly(400, "Invalid URL: Cannot parse `output_index` with value `" + params[1] + "` to a `u32`");
        std::optional<std::uint64_t> from_height;
        if (auto refused = query_number(pairs, "from_height", from_height)) return *refused;
        if (auto refused = hex_refusal(params[0], "transaction id")) return *refused;
        const ozra::consensus::OutPoint point{hash_of(params[0]), static_cast<std::uint32_t>(output_index)};
        Expected found = success();
        if (w.unspent.contains(point)) {
            found.htlc = "unspent";
        } else if (!w.chain_transactions.contains(point.transaction_id) && !w.mempool.contains(point.transaction_id)) {
            found.htlc = "not_found";
        }
        return found;
    }
    case RouteId::ticket_quote: {
        std::optional<std::uint64_t> duration;
        if (auto refused = query_number(pairs, "duration", duration)) return *refused;
        if (!duration) return query_refusal("missing field `duration`");
        if (*duration == 0 || *duration > 1440)
            return json_error(400, "duration must be between 1 and 1440 Heartbeats");
        return success({"\"duration\":" + std::to_string(*duration)});
    }
    case RouteId::heartbeats: {
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> before;
        if (auto refused = query_number(pairs, "limit", limit)) return *refused;
        if (auto refused = query_number(pairs, "before_height", before)) return *refused;
        const std::uint64_t page = std::clamp<std::uint64_t>(limit.value_or(200), 1, 200);
        const std::uint64_t below = std::min<std::uint64_t>(before.value_or(UINT64_MAX), w.rows);
        Expected rows = success();
        rows.rows = std::min(page, below);
        return rows;
    }
    case RouteId::metrics: {
        std::optional<std::uint64_t> limit;
        if (auto refused = query_number(pairs, "limit", limit)) return *refused;
        const std::uint64_t most = limit ? std::clamp<std::uint64_t>(*limit, 1, 1000) : w.rows;
        Expected rows = success();
        rows.rows = std::min<std::uint64_t>(most, w.rows);
        return rows;
    }
    case RouteId::public_stats:
    case RouteId::mining_summary: {
        std::string window;
        if (auto refused = query_window(pairs, window)) return *refused;
        return success({"\"window\":\"" + window + "\""});
    }
    case RouteId::wallet_utxos: {
        std::optional<std::uint64_t> offset;
        std::optional<std::uint64_t> limit;
        if (auto refused = query_number(pairs, "offset", offset)) return *refused;
        if (auto refused = query_number(pairs, "limit", limit)) return *refused;
        // The page's size is checked against the total the answer gives.
        return success({"\"total\":"});
    }
    case RouteId::count: break;
    }
    return {};
}

struct RouteForm {
    std::string_view path;                 // "{}" where a parameter goes
    bool public_listener;
    std::vector<std::string_view> keys;    // the query keys the handler reads
};

const RouteForm& form_of(RouteId route) {
    static const RouteForm FORMS[] = {
        {"/api/blocks/{}", false, {}},
        {"/api/rewards/{}", false, {}},
        {"/api/public/rewards/{}", true, {}},
        {"/api/mempool/{}", false, {}},
        {"/api/public/wallet/{}", true, {"utxo_offset"}},
        {"/api/htlc/{}/{}", false, {"from_height"}},
        {"/api/mining-ticket-quote", false, {"duration"}},
        {"/api/heartbeats", false, {"limit", "before_height"}},
        {"/api/metrics", false, {"limit"}},
        {"/api/public/stats", true, {"window"}},
        {"/api/wallet/mining-summary", false, {"window"}},
        {"/api/wallet/utxos", false, {"offset", "limit"}},
    };
    return FORMS[static_cast<std::size_t>(route)];
}

// Returns once the runtime's one thread has ended the handler that answered,
// so that what the request allocated is also freed within the input:
// libFuzzer takes an input that frees less than it allocates for a possible
// leak and scans the whole heap, the node's chain included, for it. Asio
// frees a posted function's memory before it calls it.
void settle(ozra::app::runtime::Runtime& runtime) {
    std::atomic<bool> done{false};
    asio::post(runtime.executor(), [&done] {
        done = true;
        done.notify_one();
    });
    done.wait(false);
}

std::size_t elements(std::string_view body, std::optional<ozra::json::Value>& value) {
    value.emplace();
    ozra::json::Reader reader(body);
    expect(reader.read_value(*value) && reader.finish());
    return value->root().kind() == ozra::json::Kind::Array ? value->root().elements().size() : SIZE_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The committed chain, wherever the run starts.
    setenv("OZRA_TEST_DATA", OZRA_FUZZ_TEST_DATA, 0);
    (void)world();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    FuzzInput in(data, size);
    const auto route = static_cast<RouteId>(in.byte() % static_cast<std::uint8_t>(RouteId::count));
    const RouteForm& form = form_of(route);
    const std::uint8_t escapes = in.byte();

    // The parameters, then the path with them written escaped.
    std::vector<std::string> params;
    for (std::string_view pattern = form.path; pattern.find("{}") != std::string_view::npos;
         pattern.remove_prefix(pattern.find("{}") + 2)) {
        if (route != RouteId::htlc || params.empty()) {
            params.push_back(hex_param(in));
            continue;
        }
        const std::uint8_t pick = in.byte();
        if (pick % 4 == 0) {
            auto it = w.unspent.begin();
            std::advance(it, in.byte() % w.unspent.size());
            params[0] = cased_hex(it->transaction_id, in);
            params.push_back(std::to_string(it->output_index));
        } else {
            params.push_back((pick % 4 == 1 ? "+" : "") + (pick % 4 == 3 ? free_text(in, 12) : decimal(in)));
        }
    }
    std::string target;
    std::string_view pattern = form.path;
    for (const std::string& param : params) {
        target += pattern.substr(0, pattern.find("{}"));
        target += escaped(param, escapes, false);
        pattern.remove_prefix(pattern.find("{}") + 2);
    }
    target += pattern;

    // The query: the route's keys absent, once, twice or bare, among others.
    Pairs pairs;
    std::vector<std::string> written;  // key=value or the bare key, escaped
    const std::uint8_t layout = in.byte();
    for (std::string_view key : form.keys) {
        const std::uint8_t times = in.byte();
        for (int i = 0; i < times % 3; ++i) {
            std::string value;
            const std::uint8_t kind = in.byte();
            const bool bare = kind % 16 == 15;
            if (!bare) {
                value = key == "window" ? (kind % 4 == 0 ? decimal(in) : kind % 4 == 1 ? free_text(in, 8) : window_value(in))
                                        : (kind % 8 == 0 ? free_text(in, 8) : decimal(in));
            }
            pairs.emplace_back(std::string(key), value);
            written.push_back(escaped(key, static_cast<std::uint8_t>(kind >> 4), true) +
                              (bare ? "" : "=" + escaped(value, static_cast<std::uint8_t>(kind >> 2), true)));
        }
    }
    if (layout & 1) written.emplace_back("utxo=1&limits=2&Window=all");
    if (layout & 2) written.emplace_back("");
    if (layout & 4 && written.size() > 1) std::swap(written.front(), written.back());
    if (!written.empty() || layout & 8) {
        target += '?';
        for (std::size_t i = 0; i < written.size(); ++i) target += (i ? "&" : "") + written[i];
    }

    const Expected expected = model(route, params, pairs);

    server::RequestHead head;
    head.method = "GET";
    head.target = target;
    head.fields.emplace_back("host", "127.0.0.1:8080");
    server::Response response;
    w.runtime.block_on([](const server::Dispatcher& routes, const server::RequestHead& h,
                          server::Response& out) -> asio::awaitable<void> {
        server::Route chosen = co_await routes(h);
        if (auto* step = std::get_if<server::BodyStep>(&chosen)) {
            out = co_await step->handle("");
        } else {
            out = std::get<server::Response>(std::move(chosen));
        }
    }(form.public_listener ? w.public_routes : w.operator_routes, head, response));
    settle(w.runtime);

    expect(response.status == expected.status);
    if (expected.body) expect(response.body == *expected.body);
    // The handlers answer JSON, their refusals too; the framework's refusals are plain text.
    if (!expected.body || !expected.body->empty()) {
        std::optional<std::string_view> type;
        for (const auto& [name, field] : response.fields) {
            if (name == "content-type") type = field;
        }
        const bool framework = expected.body && expected.body->front() != '{';
        expect(type == (framework ? "text/plain; charset=utf-8" : "application/json"));
    }
    for (const std::string& text : expected.holds) expect(response.body.find(text) != std::string::npos);
    std::optional<ozra::json::Value> value;
    if (expected.rows) expect(elements(response.body, value) == *expected.rows);
    if (route == RouteId::htlc && expected.status == 200) {
        elements(response.body, value);
        const auto status = value->root().find("status");
        expect(status && status->as_string());
        if (expected.htlc) expect(*status->as_string() == *expected.htlc);
    }
    if (route == RouteId::public_wallet && expected.status == 200) {
        elements(response.body, value);
        const auto utxos = value->root().find("utxos");
        expect(utxos && utxos->elements().size() == *expected.utxos);
    }
    if (route == RouteId::wallet_utxos && expected.status == 200) {
        // The page from the offset, at most the limit (1 to 1,000, 200 when absent).
        elements(response.body, value);
        std::optional<std::uint64_t> offset;
        std::optional<std::uint64_t> limit;
        (void)query_number(pairs, "offset", offset);
        (void)query_number(pairs, "limit", limit);
        const std::uint64_t total = *value->root().find("total")->as_unsigned();
        const std::uint64_t start = std::min(offset.value_or(0), total);
        const std::uint64_t page = std::min(std::clamp<std::uint64_t>(limit.value_or(200), 1, 1000), total - start);
        expect(value->root().find("utxos")->elements().size() == page);
        const auto next = value->root().find("next_offset");
        expect(start + page < total ? next->as_unsigned() == start + page : next->kind() == ozra::json::Kind::Null);
    }
    return 0;
}
