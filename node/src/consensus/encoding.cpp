/*
 * Turns transactions, tickets, candidates, sidecars and heartbeat headers into canonical bytes,
 * and hashes those bytes into ids. The public methods at the end pick a writer template, its flags
 * and a tag, then hand it as a generic lambda to measure, encode or tagged_hash_of, which supply
 * the sink. Size, encoding and id therefore come from the same field list, and a changed order or
 * width changes all three. Encoding and hashing run a writer twice, first to count and then to
 * emit, so it must produce the same bytes on both passes and have no side effects.
 */
#include "consensus/encoding.hpp"

#include "consensus/hashing.hpp"
#include "consensus/network.hpp"

namespace ozra::consensus {
namespace {

// Each record is written once, by a template over where the bytes go: a
// counter (for sizes and for reserving), a buffer (for the encodings) or a
// running SHA-256 (for ids, which then need no buffer at all).

struct SizeSink {
    // Values are ignored and only widths add up. The widths must equal what the other two sinks
    // emit, because the sum is also hashed as the record's length.
    std::uint64_t size = 0;
    void u8(std::uint8_t) { size += 1; }
    void u16(std::uint16_t) { size += 2; }
    void u32(std::uint32_t) { size += 4; }
    void u64(std::uint64_t) { size += 8; }
    void raw(ByteView data) { size += data.size(); }
};

// Holds a reference, so the buffer must outlive the sink.
struct BufferSink {
    Bytes& out;
    void u8(std::uint8_t v) { put_u8(out, v); }
    void u16(std::uint16_t v) { put_u16(out, v); }
    void u32(std::uint32_t v) { put_u32(out, v); }
    void u64(std::uint64_t v) { put_u64(out, v); }
    void raw(ByteView data) { put_raw(out, data); }
};

struct HashSink {
    Sha256& hasher;
    void u8(std::uint8_t v) { hasher.update(&v, 1); }
    void u16(std::uint16_t v) {
        // High byte first, so 0x0102 is hashed as 01 02. The order has to agree with the buffer
        // encoding, or an id would no longer be the hash of the canonical bytes.
        const std::uint8_t be[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        hasher.update(be, 2);
    }
    void u32(std::uint32_t v) {
        const std::uint8_t be[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                    static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        hasher.update(be, 4);
    }
    void u64(std::uint64_t v) { hasher.update_u64(v); }
    void raw(ByteView data) { hasher.update(data); }
};

template <class Write>
std::uint64_t measure(const Write& write) {
    SizeSink sink;
    write(sink);
    return sink.size;
}

template <class Write>
Bytes encode(const Write& write) {
    Bytes out;
    // The counting pass sizes the buffer up front, so the second pass appends without
    // reallocating.
    out.reserve(measure(write));
    BufferSink sink{out};
    write(sink);
    return out;
}

// Hashes the tag, the record's length as a u64, then the record. The length precedes the bytes,
// which is why a counting pass is needed even though nothing is buffered.
template <class Write>
Hash32 tagged_hash_of(std::string_view tag, const Write& write) {
    Sha256 hasher;
    put_bytes_to_hasher(hasher, tag);
    hasher.update_u64(measure(write));
    HashSink sink{hasher};
    write(sink);
    return hasher.finish();
}

// Counts and lengths that the consensus size limits allow always fit u32.
template <class S>
void put_count(S& s, std::size_t n) {
    // The cast keeps the low 32 bits, so 2^32 would be written as 0; the size limits must hold
    // before a record gets here.
    s.u32(static_cast<std::uint32_t>(n));
}

template <class S>
void put_byte_string(S& s, ByteView data) {
    put_count(s, data.size());
    s.raw(data);
}

// A present hash takes 33 bytes and an absent one a single 0 byte, so a missing value differs from
// a hash of zeros.
template <class S>
void put_optional(S& s, const std::optional<Hash32>& value) {
    if (value) {
        s.u8(1);
        s.raw(*value);
    } else {
        s.u8(0);
    }
}

template <class S>
void put_outpoint(S& s, const OutPoint& outpoint) {
    s.raw(outpoint.transaction_id);
    s.u32(outpoint.output_index);
}

template <class S>
void put_output(S& s, const Output& output) {
    s.raw(output.owner);
    s.u64(output.value);
}

template <class S>
void put_key(S& s, const KeyRef& key) {
    s.u8(key.scheme);
    put_byte_string(s, key.public_key);
}

template <class S>
void write_condition(S& s, const Condition& condition) {
    // The leading byte tells the two kinds apart. Past this branch htlc() is dereferenced
    // unchecked, so a condition without a key must hold an HTLC.
    if (const KeyRef* key = condition.key()) {
        s.u8(0);
        put_key(s, *key);
        return;
    }
    const HtlcCondition& htlc = *condition.htlc();
    s.u8(1);
    s.raw(htlc.payment_hash);
    put_key(s, htlc.recipient);
    put_key(s, htlc.refund);
    s.u64(htlc.timeout_height);
}

template <class S>
void write_transaction(S& s, const Transaction& tx, bool with_witnesses) {
    // The layout is chosen for the whole transaction: a single input that is not a plain key moves
    // its plain neighbours to the longer form too.
    const bool legacy = tx.uses_legacy_layout();
    s.u16(tx.version);
    put_count(s, tx.inputs.size());
    for (const Input& input : tx.inputs) {
        put_outpoint(s, input.previous_output);
        if (legacy) {
            // key() cannot be null here, since the legacy test has checked it for every input.
            // Scheme, key length and witness kind are left out.
            s.raw(input.condition.key()->public_key);
        } else {
            write_condition(s, input.condition);
            // The kind is written even without witnesses, so that form still fixes which way the
            // input is spent, while preimage and signature stay out.
            s.u8(input.witness.kind());
            if (with_witnesses) {
                if (const auto* claim = std::get_if<Witness::HtlcClaim>(&input.witness.value)) s.raw(claim->preimage);
            }
        }
        // Without witnesses the whole field goes, its four-byte length included; it is not written
        // as an empty string.
        if (with_witnesses) put_byte_string(s, input.witness.signature());
    }
    put_count(s, tx.outputs.size());
    for (const Output& output : tx.outputs) put_output(s, output);
}

template <class S>
void write_ticket(S& s, const TicketTransaction& ticket, bool with_signatures) {
    s.u16(ticket.version);
    put_count(s, ticket.inputs.size());
    for (const TicketInput& input : ticket.inputs) {
        put_outpoint(s, input.previous_output);
        s.raw(input.public_key);
        // Signatures sit between the inputs, so the unsigned form is not a prefix of the signed
        // one.
        if (with_signatures) put_byte_string(s, input.signature);
    }
    s.u64(ticket.budget);
    s.u64(ticket.duration);
    s.raw(ticket.mining_public_key);
    s.raw(ticket.lottery_seed);
    if (ticket.change) {
        s.u8(1);
        put_output(s, *ticket.change);
    } else {
        s.u8(0);
    }
}

template <class S>
void write_candidate(S& s, const CandidateHeader& header, bool with_signature) {
    s.u16(header.version);
    s.raw(header.lottery_heartbeat);
    s.u64(header.lottery_height);
    s.raw(header.parent_anchor);
    s.raw(header.ticket_id);
    s.u64(header.slot);
    s.raw(header.lottery_output);
    s.raw(header.transactions_root);
    // The signature comes last, so the unsigned encoding is an exact prefix of the signed one.
    if (with_signature) put_byte_string(s, header.signature);
}

template <class S>
void write_sidecar(S& s, const Sidecar& sidecar) {
    write_candidate(s, sidecar.header, true);
    put_count(s, sidecar.transactions.size());
    for (const Transaction& tx : sidecar.transactions) {
        // Generic over the sink because it runs twice with different ones: a counter for the
        // length prefix, then the sidecar's own.
        const auto write_tx = [&](auto& inner) { write_transaction(inner, tx, true); };
        put_count(s, measure(write_tx));
        write_tx(s);
    }
}

template <class S>
void write_reward_split(S& s, const std::vector<RewardShare>& split) {
    put_count(s, split.size());
    for (const RewardShare& share : split) {
        s.raw(share.address);
        s.u16(share.basis_points);
    }
}

// The work commitment covers the canonical header without the four fields
// that the 80-byte Stratum header and its coinbase carry themselves, and
// always writes the reward split.
enum class HeaderForm { Canonical, WorkCommitment };

// The fields before the nonce.
template <class S>
void write_header_head(S& s, const HeartbeatHeader& header, HeaderForm form) {
    // CanonicalHeaderHasher measures this part to locate the nonce, so a field placed before the
    // nonce belongs here and not in write_header.
    s.u16(header.protocol_version);
    put_byte_string(s, as_bytes(header.network));
    s.u64(header.height);
    put_optional(s, header.parent);
    if (form == HeaderForm::Canonical) s.u64(header.timestamp);
    s.raw(header.target);
}

template <class S>
void write_header(S& s, const HeartbeatHeader& header, HeaderForm form) {
    const bool canonical = form == HeaderForm::Canonical;
    write_header_head(s, header, form);
    if (canonical) s.u64(header.nonce);
    s.raw(header.miner_public_key);
    s.raw(header.tickets_root);
    put_optional(s, header.candidate_hash);
    s.raw(header.post_state_root);
    s.raw(header.payout_commitment);
    if (!canonical) {
        write_reward_split(s, header.reward_split);
    } else if (header.height >= chain_params().stratum_activation_height) {
        s.u32(header.block_version);
        s.u64(header.extranonce);
        write_reward_split(s, header.reward_split);
    }
}

}  // namespace

bool Input::is_plain_key() const {
    const KeyRef* key = condition.key();
    return key != nullptr && key->scheme == 0 && std::holds_alternative<Witness::Key>(witness.value);
}

bool Transaction::uses_legacy_layout() const {
    // Later versions use the longer layout even when every input is a plain key. With no inputs
    // the two layouts give the same bytes.
    if (version > 3) return false;
    for (const Input& input : inputs)
        if (!input.is_plain_key()) return false;
    return true;
}

void Condition::put(Bytes& out) const {
    BufferSink sink{out};
    write_condition(sink, *this);
}

Hash32 Condition::address() const {
    // Scheme 0 keys take their address from the key alone; other keys and HTLCs hash the encoded
    // condition under its own tag.
    if (const KeyRef* k = key(); k != nullptr && k->scheme == 0) return key_address(k->public_key);
    return tagged_hash_of(tags::CONDITION, [&](auto& s) { write_condition(s, *this); });
}

Bytes Transaction::canonical(bool with_witnesses) const {
    return encode([&](auto& s) { write_transaction(s, *this, with_witnesses); });
}

Hash32 transaction_id(const Transaction& tx) {
    // Witnesses are included, so the same transfer with a different signature has a different id.
    return tagged_hash_of(tags::TX, [&](auto& s) { write_transaction(s, tx, true); });
}

Bytes TicketTransaction::canonical(bool with_signatures) const {
    return encode([&](auto& s) { write_ticket(s, *this, with_signatures); });
}

std::uint64_t TicketTransaction::canonical_size() const {
    return measure([&](auto& s) { write_ticket(s, *this, true); });
}

Hash32 TicketTransaction::id() const {
    // Covers the signatures as well, so re-signing with different bytes gives another id.
    return tagged_hash_of(tags::TICKET, [&](auto& s) { write_ticket(s, *this, true); });
}

Bytes CandidateHeader::canonical(bool with_signature) const {
    return encode([&](auto& s) { write_candidate(s, *this, with_signature); });
}

Hash32 CandidateHeader::hash() const {
    return tagged_hash_of(tags::LEDGER_CANDIDATE, [&](auto& s) { write_candidate(s, *this, true); });
}

Bytes Sidecar::canonical() const {
    return encode([&](auto& s) { write_sidecar(s, *this); });
}

std::uint64_t Sidecar::canonical_size() const {
    return measure([&](auto& s) { write_sidecar(s, *this); });
}

Bytes HeartbeatHeader::canonical() const {
    return encode([&](auto& s) { write_header(s, *this, HeaderForm::Canonical); });
}

Hash32 HeartbeatHeader::work_commitment() const {
    return tagged_hash_of(tags::HEARTBEAT_WORK, [&](auto& s) { write_header(s, *this, HeaderForm::WorkCommitment); });
}

Hash32 canonical_header_hash(const HeartbeatHeader& header) {
    return tagged_hash_of(tags::HEARTBEAT, [&](auto& s) { write_header(s, header, HeaderForm::Canonical); });
}

// Hashes everything up to the nonce once, so that trying a nonce costs only the nonce and the
// tail. The result must equal canonical_header_hash for the same header; later changes to the
// header are not seen.
CanonicalHeaderHasher::CanonicalHeaderHasher(const HeartbeatHeader& header) {
    const Bytes canonical = header.canonical();
    // With a four-byte network name, a parent and a 32-byte target this is 2 + 8 + 8 + 33 + 8 + 32
    // = 91.
    const std::size_t nonce_at = measure([&](auto& s) { write_header_head(s, header, HeaderForm::Canonical); });
    put_bytes_to_hasher(prefix_, tags::HEARTBEAT);
    prefix_.update_u64(canonical.size());
    prefix_.update(canonical.data(), nonce_at);
    // Skips the eight nonce bytes, which operator() supplies; the length hashed above still counts
    // them.
    after_nonce_.assign(canonical.begin() + static_cast<std::ptrdiff_t>(nonce_at + 8), canonical.end());
}

Hash32 CanonicalHeaderHasher::operator()(std::uint64_t nonce) const {
    // Works on a copy, so the saved state stays at the nonce and serves the next call.
    Sha256 hasher = prefix_;
    hasher.update_u64(nonce);
    hasher.update(after_nonce_);
    return hasher.finish();
}

std::uint64_t HeartbeatBlock::canonical_size() const {
    std::uint64_t size = measure([&](auto& s) { write_header(s, header, HeaderForm::Canonical); });
    // Four bytes for the ticket count, then four for each ticket's length: tickets of 200 and 300
    // bytes add 4 + 204 + 304 = 512 to the header.
    size += 4;
    for (const TicketTransaction& ticket : tickets) size += 4 + ticket.canonical_size();
    return size;
}

void put_reward_split(Bytes& out, const std::vector<RewardShare>& split) {
    BufferSink sink{out};
    write_reward_split(sink, split);
}

Hash32 heartbeat_payout_id(const Hash32& parent_hash, std::uint64_t height, const Hash32& miner_public_key,
                           const std::vector<RewardShare>& reward_split, const std::optional<Hash32>& candidate_hash,
                           const PayoutBreakdown& breakdown) {
    return tagged_hash_of(tags::HEARTBEAT_PAYOUT, [&](auto& s) {
        s.raw(parent_hash);
        s.u64(height);
        s.raw(miner_public_key);
        // An absent candidate becomes a zero hash with no marker byte, unlike put_optional, so the
        // field keeps its width.
        s.raw(candidate_hash.value_or(Hash32{}));
        s.raw(breakdown.canonical());
        // An empty split adds nothing, not even the zero count that the header form writes.
        if (!reward_split.empty()) write_reward_split(s, reward_split);
    });
}

Hash32 ledger_settlement_id(const Hash32& parent_hash, std::uint64_t height, const Hash32& candidate_hash,
                            const Hash32& winner_ticket_id, const Hash32& miner_public_key,
                            const PayoutBreakdown& breakdown) {
    // The two ticket amounts are cleared in a copy, so breakdowns that differ only there, say fees
    // of 5 and 9, settle under the same id and the caller's values stay intact.
    PayoutBreakdown settled = breakdown;
    settled.ticket_inclusion_fees = 0;
    settled.ticket_expenditure = 0;
    return tagged_hash_of(tags::LEDGER_SETTLEMENT, [&](auto& s) {
        s.raw(parent_hash);
        s.u64(height);
        s.raw(candidate_hash);
        s.raw(winner_ticket_id);
        s.raw(miner_public_key);
        s.raw(settled.canonical());
    });
}

}  // namespace ozra::consensus
