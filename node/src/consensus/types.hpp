#pragma once
// The consensus records: Ledger transactions, tickets, Heartbeat headers and
// blocks, Ledger candidates and sidecars, and the state after a block.
// Records are plain values; copying one copies all of it (the state's maps
// share unchanged structure between copies).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/biguint.hpp"
#include "base/bytes.hpp"
#include "consensus/error.hpp"
#include "consensus/persistent_map.hpp"

namespace ozra::json {
class Reader;
class Error;
}  // namespace ozra::json

namespace ozra::consensus {

inline constexpr std::uint64_t MAX_MONEY = 4'207'680'100'000'000ULL;
inline constexpr std::uint64_t COIN = 100'000'000ULL;
inline constexpr std::uint16_t HEARTBEAT_PROTOCOL_VERSION = 3;
inline constexpr std::uint16_t TICKET_VERSION = 3;
inline constexpr std::uint16_t CANDIDATE_VERSION = 3;
inline constexpr std::uint64_t MAX_HEARTBEAT_BLOCK_BYTES = 16'384;
inline constexpr std::uint64_t MAX_SIDECAR_BYTES = 524'288;
inline constexpr std::size_t MAX_REWARD_SHARES = 64;
inline constexpr std::uint32_t MAX_REWARD_BASIS_POINTS = 10'000;
inline constexpr std::size_t SIGNATURE_LENGTH = 64;
inline constexpr std::uint64_t MIN_TICKET_DURATION = 1;
inline constexpr std::uint64_t MAX_TICKET_DURATION = 1440;
inline constexpr std::size_t MAX_TRACKED_TICKETS = 4096;
inline constexpr std::size_t KEPT_TIMESTAMPS = 11;
inline constexpr std::uint64_t LOTTERY_WINDOW = 3;
inline constexpr std::uint64_t GENESIS_PAYOUT = 100'000'000ULL;
// The anchor before the first Ledger block: 32 ASCII bytes, three dots included.
inline constexpr Hash32 GENESIS_LEDGER_ANCHOR{'O', 'Z', 'R', 'A', '-', 'L', 'E', 'D', 'G', 'E', 'R',
                                              '-', 'G', 'E', 'N', 'E', 'S', 'I', 'S', '-', 'A', 'N',
                                              'C', 'H', 'O', 'R', '-', 'v', '1', '.', '.', '.'};

// 2^230 - 1: three zero bytes, 0x3f, then 28 bytes 0xff.
inline constexpr Hash32 POW_LIMIT{0x00, 0x00, 0x00, 0x3f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class SigningDigests;

struct OutPoint {
    Hash32 transaction_id{};
    std::uint32_t output_index = 0;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;

    friend bool operator==(const OutPoint&, const OutPoint&) = default;
    friend auto operator<=>(const OutPoint&, const OutPoint&) = default;
};

struct Output {
    Hash32 owner{};
    std::uint64_t value = 0;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;

    friend bool operator==(const Output&, const Output&) = default;
};

struct KeyRef {
    std::uint8_t scheme = 0;
    Hash32 public_key{};
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;

    friend bool operator==(const KeyRef&, const KeyRef&) = default;
};

struct HtlcCondition {
    Hash32 payment_hash{};
    KeyRef recipient;
    KeyRef refund;
    std::uint64_t timeout_height = 0;

    friend bool operator==(const HtlcCondition&, const HtlcCondition&) = default;
};

// "key" or "htlc".
struct Condition {
    std::variant<KeyRef, HtlcCondition> value;

    const KeyRef* key() const { return std::get_if<KeyRef>(&value); }
    const HtlcCondition* htlc() const { return std::get_if<HtlcCondition>(&value); }

    // Appends the canonical bytes (38 for a key, 115 for an HTLC).
    void put(Bytes& out) const;
    Hash32 address() const;

    friend bool operator==(const Condition&, const Condition&) = default;
};

struct Witness {
    struct Key {
        Bytes signature;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct HtlcClaim {
        Hash32 preimage{};
        Bytes signature;
        friend bool operator==(const HtlcClaim&, const HtlcClaim&) = default;
    };
    struct HtlcRefund {
        Bytes signature;
        friend bool operator==(const HtlcRefund&, const HtlcRefund&) = default;
    };

    std::variant<Key, HtlcClaim, HtlcRefund> value;

    // 0 Key, 1 HtlcClaim, 2 HtlcRefund.
    std::uint8_t kind() const { return static_cast<std::uint8_t>(value.index()); }
    const Bytes& signature() const {
        return std::visit([](const auto& w) -> const Bytes& { return w.signature; }, value);
    }

    friend bool operator==(const Witness&, const Witness&) = default;
};

struct Input {
    OutPoint previous_output;
    Condition condition;
    Witness witness;

    // A "key" condition of scheme 0 with a Key witness.
    bool is_plain_key() const;

    friend bool operator==(const Input&, const Input&) = default;
};

struct Transaction {
    std::uint16_t version = 3;
    std::vector<Input> inputs;
    std::vector<Output> outputs;

    // Version at most 3 and only plain key inputs.
    bool uses_legacy_layout() const;
    Bytes canonical(bool with_witnesses) const;
    // One spent value per input, in input order (signing.hpp).
    CResult<SigningDigests> signing_digests(std::span<const std::uint64_t> spent_values) const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<Transaction, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const Transaction&, const Transaction&) = default;
};

// tagged_hash("OZRA-TX-v1", canonical with witnesses).
Hash32 transaction_id(const Transaction& tx);

struct TicketInput {
    OutPoint previous_output;
    Hash32 public_key{};
    Bytes signature;

    friend bool operator==(const TicketInput&, const TicketInput&) = default;
};

struct TicketTransaction {
    std::uint16_t version = TICKET_VERSION;
    std::vector<TicketInput> inputs;
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    Hash32 mining_public_key{};
    Hash32 lottery_seed{};
    std::optional<Output> change;

    Bytes canonical(bool with_signatures) const;
    std::uint64_t canonical_size() const;
    Hash32 id() const;
    CResult<SigningDigests> signing_digests(std::span<const std::uint64_t> spent_values) const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<TicketTransaction, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const TicketTransaction&, const TicketTransaction&) = default;
};

struct RewardShare {
    Hash32 address{};
    std::uint16_t basis_points = 0;

    friend bool operator==(const RewardShare&, const RewardShare&) = default;
};

struct HeartbeatHeader {
    std::uint16_t protocol_version = HEARTBEAT_PROTOCOL_VERSION;
    std::string network;
    std::uint64_t height = 0;
    std::optional<Hash32> parent;
    std::uint64_t timestamp = 0;
    Hash32 target{};
    std::uint64_t nonce = 0;
    Hash32 miner_public_key{};
    Hash32 tickets_root{};
    std::optional<Hash32> candidate_hash;
    Hash32 post_state_root{};
    Hash32 payout_commitment{};
    std::uint32_t block_version = 0;
    std::uint64_t extranonce = 0;
    std::vector<RewardShare> reward_split;

    Bytes canonical() const;
    // The block hash: tagged hash below the Stratum activation height, the
    // byte-reversed double SHA-256 of the 80-byte header from it.
    Hash32 hash() const;
    std::array<std::uint8_t, 80> stratum_header() const;
    struct CoinbaseParts {
        std::array<std::uint8_t, 81> first;
        std::array<std::uint8_t, 19> second;
    };
    CoinbaseParts coinbase_parts() const;
    Hash32 work_commitment() const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<HeartbeatHeader, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const HeartbeatHeader&, const HeartbeatHeader&) = default;
};

struct CandidateHeader {
    std::uint16_t version = CANDIDATE_VERSION;
    Hash32 lottery_heartbeat{};
    std::uint64_t lottery_height = 0;
    Hash32 parent_anchor{};
    Hash32 ticket_id{};
    std::uint64_t slot = 0;
    Hash32 lottery_output{};
    Hash32 transactions_root{};
    Bytes signature;

    Bytes canonical(bool with_signature) const;
    Hash32 hash() const;
    // Covers everything but the signature.
    Hash32 signing_digest() const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<CandidateHeader, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const CandidateHeader&, const CandidateHeader&) = default;
};

struct Sidecar {
    CandidateHeader header;
    std::vector<Transaction> transactions;

    Bytes canonical() const;
    std::uint64_t canonical_size() const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<Sidecar, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const Sidecar&, const Sidecar&) = default;
};

struct HeartbeatBlock {
    HeartbeatHeader header;
    std::vector<TicketTransaction> tickets;
    std::optional<Sidecar> sidecar;

    // Header and tickets; the sidecar is sized on its own.
    std::uint64_t canonical_size() const;
    // Appends the compact JSON object (consensus/json_forms.hpp).
    void serialize(std::string& out) const;
    // Reads one JSON value at the reader's position; on failure the reader
    // holds the error too.
    static Result<HeartbeatBlock, json::Error> deserialize(json::Reader& reader);

    friend bool operator==(const HeartbeatBlock&, const HeartbeatBlock&) = default;
};

struct TrackedTicket {
    Hash32 id{};
    Hash32 mining_public_key{};
    Hash32 lottery_seed{};
    std::uint64_t start_height = 0;
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;

    friend bool operator==(const TrackedTicket&, const TrackedTicket&) = default;
};

struct Heartbeat {
    Hash32 hash{};
    Hash32 anchor{};
    std::uint64_t height = 0;

    friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// The unspent outputs keep the sum of their values, the supply they hold.
struct OutputValue {
    static std::uint64_t of(const Output& output) { return output.value; }
};
using UtxoMap = PersistentMap<OutPoint, Output, std::less<OutPoint>, OutputValue>;
using TicketMap = PersistentMap<Hash32, TrackedTicket>;

struct ConsensusState {
    std::uint64_t height = 0;
    Hash32 block_hash{};
    std::uint64_t block_timestamp = 0;
    Hash32 target{};
    std::uint64_t genesis_timestamp = 0;
    Hash32 ledger_anchor = GENESIS_LEDGER_ANCHOR;
    std::uint64_t ledger_blocks = 0;
    std::uint64_t minted = 0;
    BigUint work;
    UtxoMap utxos;
    TicketMap tracked_tickets;
    std::vector<Heartbeat> recent_heartbeats;
    std::vector<std::uint64_t> recent_timestamps;

    // Covers height, minted, ledger_blocks, utxos and tracked_tickets only.
    Hash32 state_root() const;
    CResult<std::uint64_t> median_time_past() const;
    // The unspent outputs plus the budget the tracked tickets have not released yet.
    CResult<std::uint64_t> monetary_total() const;

    friend bool operator==(const ConsensusState&, const ConsensusState&) = default;
};

}  // namespace ozra::consensus
