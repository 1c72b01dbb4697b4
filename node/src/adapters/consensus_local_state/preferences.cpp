/*
 * Loads and saves the mining, P2P and pool preferences as JSON files. Loading reads and parses a
 * file and falls back when it is missing: mining answers none, the pool its defaults, and P2P
 * tries the legacy configuration before its defaults. P2P and pool values are also checked after
 * reading, and a value that fails the check is an error, not a reason to fall back. Each save
 * holds the process-wide lock of its kind around the atomic write, so saves of one kind follow one
 * another while different kinds do not wait for each other.
 */
#include "adapters/consensus_local_state/preferences.hpp"

#include <string_view>

#include "adapters/consensus_local_state/atomic_file.hpp"
#include "adapters/consensus_local_state/json_file.hpp"
#include "adapters/consensus_local_state/preference_lock.hpp"

namespace ozra::adapters::consensus_local_state {

namespace fs = std::filesystem;

namespace {

// These locks order writers within this process only. PreferenceLock has no way to clear its
// poisoned state, so an exception during a save blocks that kind of save until the process
// restarts.
PreferenceLock mining_write_lock("mining");
PreferenceLock p2p_write_lock("P2P");
PreferenceLock pool_write_lock("pool");

template <class T>
Status write_json(const fs::path& path, const T& value) {
    const std::string text = json::to_json(value);
    return write_atomically(path, as_bytes(text));
}

// The limit of five characters keeps the value at 99999 or less, so the sum cannot overflow before
// the final range test: "65535" passes and "65536" fails.
bool parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four decimal parts from 0 to 255 without leading zeros, the whole text.
bool is_ipv4_literal(std::string_view text) {
    int parts = 0;
    std::size_t i = 0;
    // Each turn reads one part starting at `i`, then either ends with the text or steps over one
    // dot.
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && is_digit(text[i])) {
            // A further digit after a leading zero is refused, so "0" is a valid part and "01" is
            // not.
            if (i > start && text[start] == '0') return false;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            // Testing after every digit keeps the value small: it is at most 255 before the next
            // digit, so no length of input overflows it.
            if (value > 255) return false;
            ++i;
        }
        // No digit was read: the text is empty, has two dots in a row, or ends in a dot.
        if (i == start) return false;
        ++parts;
        if (i == text.size()) return parts == 4;
        // A dot after the fourth part would begin a fifth.
        if (text[i] != '.' || parts == 4) return false;
        ++i;
    }
}

// Eight groups of one to four hexadecimal digits, or fewer with one "::"
// standing for at least one group; the last two groups may be written as an
// IPv4 literal. The whole text, so nothing after an embedded NUL is ignored.
bool is_ipv6_literal(std::string_view text) {
    int groups = 0;
    bool compressed = false;
    std::size_t i = 0;
    // A leading "::" is taken here because the loop expects a group at the start of each turn.
    // Alone it is the whole address.
    if (text.starts_with("::")) {
        compressed = true;
        i = 2;
        if (i == text.size()) return true;
    }
    while (true) {
        std::size_t end = i;
        while (end < text.size() && end - i < 4 && is_hex_digit(text[end])) ++end;
        if (end < text.size() && text[end] == '.') {
            if (!is_ipv4_literal(text.substr(i))) return false;
            groups += 2;
            break;
        }
        // Refuses a missing group, as in ":::", and a fifth hexadecimal digit in one group.
        if (end == i || (end < text.size() && is_hex_digit(text[end]))) return false;
        ++groups;
        i = end;
        if (i == text.size()) break;
        if (text[i] != ':') return false;
        ++i;
        // A second colon makes this the "::", which may occur once. It may end the text, as in
        // "fe80::", while a single colon at the end is refused.
        if (i < text.size() && text[i] == ':') {
            if (compressed) return false;
            compressed = true;
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return false;
        }
    }
    // Because "::" stands for at least one group, at most seven may be written beside it:
    // "2001:db8::1" has three.
    return compressed ? groups <= 7 : groups == 8;
}

// An IPv4 literal and a port ("192.0.2.1:9444"), or an IPv6 literal in
// brackets and a port ("[2001:db8::1]:9444"); host names are not addresses.
Status parse_socket_address(std::string_view text) {
    const auto invalid = [] { return fail("invalid socket address syntax"); };
    // The last colon separates the port, as an IPv6 host has colons of its own. Without brackets,
    // "2001:db8::1:9444" leaves "2001:db8::1" as host, which then fails the IPv4 test.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1))) return invalid();
    std::string_view host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        std::string_view inner = host.substr(1, host.size() - 2);
        // A numeric scope id may follow the address.
        if (const std::size_t percent = inner.find('%'); percent != std::string_view::npos) {
            const std::string_view scope = inner.substr(percent + 1);
            // The scope is one to ten decimal digits, as in "[fe80::1%2]:9444"; an interface name
            // is refused. It is cut off before the address itself is checked.
            if (scope.empty() || scope.size() > 10 || scope.find_first_not_of("0123456789") != std::string_view::npos)
                return invalid();
            inner = inner.substr(0, percent);
        }
        if (!is_ipv6_literal(inner)) return invalid();
        return {};
    }
    if (!is_ipv4_literal(host)) return invalid();
    return {};
}

std::uint16_t default_pool_port(const consensus::ChainParams& params) {
    return params.network == consensus::Network::Testnet ? 13333 : 3333;
}

Status check_pool(const PoolPreference& preference) {
    if (preference.port == 0) return fail("pool port must be between 1 and 65535");
    // One basis point is a hundredth of a percent, so 250 means 2.5% and 10'000 is the full 100%.
    if (preference.fee_basis_points > 10'000) return fail("pool fee must be between 0% and 100%");
    return {};
}

// The P2P settings of the legacy configuration: whatever of its three keys is
// present with a usable value, the rest from the defaults.
P2pPreference legacy_p2p(const json::Value& document, const consensus::ChainParams& params) {
    P2pPreference preference{false, params.p2p_port, std::nullopt};
    const json::ValueRef root = document.root();
    std::optional<bool> accept_inbound;
    if (root.kind() == json::Kind::Object) {
        // A repeated key counts with its last value.
        for (const auto& [key, value] : root.members()) {
            if (key == "p2p_announce_addr") {
                const auto text = value.as_string();
                // A value that is not a string clears what an earlier occurrence of the key had
                // set, so the last one decides here as well.
                preference.public_address = text ? std::optional<std::string>(*text) : std::nullopt;
            } else if (key == "p2p_accept_inbound") {
                accept_inbound = value.as_bool();
            } else if (key == "p2p_bind_port") {
                const auto port = value.as_unsigned();
                // An unusable port, such as 0 or 70000, is replaced by the network's default and
                // does not make the load fail.
                preference.bind_port =
                    port && *port >= 1 && *port <= 65535 ? static_cast<std::uint16_t>(*port) : params.p2p_port;
            }
        }
    }
    // Without a usable p2p_accept_inbound, a configured public address turns public access on. An
    // explicit false wins over the address.
    preference.public_enabled = accept_inbound.value_or(preference.public_address.has_value());
    return preference;
}

}  // namespace

// The key strings here and in the two records below are the format on disk: a member can be
// renamed freely, but a changed key no longer matches files already written.
const json::Record<MiningPreference>& json_record(const MiningPreference*) {
    static const json::Record<MiningPreference> record(
        "MiningPreference",
        {json::field<&MiningPreference::enabled>("enabled"), json::field<&MiningPreference::workers>("workers"),
         json::field<&MiningPreference::ledger_enabled>("ledger_enabled", json::Presence::Defaulted),
         json::field<&MiningPreference::last_ledger_ticket_height>("last_ledger_ticket_height",
                                                                   json::Presence::Defaulted)});
    return record;
}

const json::Record<P2pPreference>& json_record(const P2pPreference*) {
    static const json::Record<P2pPreference> record(
        "P2pPreference",
        {json::field<&P2pPreference::public_enabled>("public_enabled"),
         json::field<&P2pPreference::bind_port>("bind_port"),
         json::field<&P2pPreference::public_address>("public_address", json::Presence::Defaulted)});
    return record;
}

const json::Record<PoolPreference>& json_record(const PoolPreference*) {
    static const json::Record<PoolPreference> record(
        "PoolPreference",
        {json::field<&PoolPreference::enabled>("enabled"), json::field<&PoolPreference::port>("port"),
         json::field<&PoolPreference::mode>("mode", json::Presence::Defaulted),
         json::field<&PoolPreference::fee_basis_points>("fee_basis_points")});
    return record;
}

Outcome<std::optional<MiningPreference>> load_mining(const fs::path& path) {
    return read_json_file<MiningPreference>(path, PREFERENCE_FILE_LIMIT);
}

// `produce` runs under the lock, so taking the value and writing it are one step and a slower
// caller cannot put an older value over a newer one. If it throws, nothing is written and the lock
// is poisoned. It must not save mining preferences itself, because the mutex is not recursive.
Status save_mining_from(const fs::path& path, const std::function<MiningPreference()>& produce) {
    return mining_write_lock.with([&]() -> Status { return write_json(path, produce()); });
}

Outcome<P2pPreference> load_p2p(const fs::path& data_dir) { return load_p2p_for(data_dir, consensus::chain_params()); }

// The legacy file is consulted only when p2p.json does not exist; a p2p.json that fails to read,
// parse or validate is an error. Nothing is written here, so the legacy values are derived again
// on each load until a p2p.json is saved.
Outcome<P2pPreference> load_p2p_for(const fs::path& data_dir, const consensus::ChainParams& params) {
    const auto saved = OZRA_TRY(read_json_file<P2pPreference>(data_dir / "p2p.json", PREFERENCE_FILE_LIMIT));
    if (saved) return validate_p2p(*saved);

    const fs::path legacy = data_dir / "config.json.backup";
    const std::optional<std::string> text = OZRA_TRY(read_limited(legacy, LEGACY_CONFIG_LIMIT));
    if (!text) return P2pPreference{false, params.p2p_port, std::nullopt};
    auto document = json::parse_value(*text);
    if (!document) return Unexpected{Error(document.error()).context("decoding " + legacy.string())};
    return validate_p2p(legacy_p2p(*document, params));
}

// Gives the preference back unchanged or fails; the address is optional, but when present it must
// be numeric and carry a port.
Outcome<P2pPreference> validate_p2p(P2pPreference preference) {
    if (preference.bind_port == 0) return fail("P2P bind port must be between 1 and 65535");
    if (preference.public_address) {
        if (auto parsed = parse_socket_address(*preference.public_address); !parsed)
            return Unexpected{
                std::move(parsed).error().context("invalid public P2P address " + *preference.public_address)};
    }
    return preference;
}

Status save_p2p(const fs::path& path, const P2pPreference& preference) {
    return p2p_write_lock.with([&]() -> Status { return write_json(path, preference); });
}

PoolPreference default_pool_preference() {
    // Disabled, with no fee, on port 13333 for the test network and 3333 for any other.
    return PoolPreference{false, default_pool_port(consensus::chain_params()), PoolMode::solo, 0};
}

Outcome<PoolPreference> load_pool(const fs::path& data_dir) {
    const auto saved = OZRA_TRY(read_json_file<PoolPreference>(data_dir / "pool.json", PREFERENCE_FILE_LIMIT));
    if (!saved) return default_pool_preference();
    OZRA_TRY(check_pool(*saved));
    return *saved;
}

Status save_pool(const fs::path& path, const PoolPreference& preference) {
    return pool_write_lock.with([&]() -> Status {
        // The check comes before the write, so a refused preference leaves the file as it was. The
        // refusal is returned and not thrown, so it does not poison the lock.
        OZRA_TRY(check_pool(preference));
        return write_json(path, preference);
    });
}

}  // namespace ozra::adapters::consensus_local_state
