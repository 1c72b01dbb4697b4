/*
 * Turns a consensus state into one flat little-endian blob and back: fixed fields, the work behind
 * its length, four sections each led by an entry count, and last the SHA-256 digest of everything
 * before it. The encoder hashes the payload while it hands it to a sink in pieces, and
 * encode_checkpoint gathers those pieces in memory. The decoder checks the digest first, then
 * reads the fields in the encoder's order. No field carries a tag, so the encoder, the decoder and
 * checkpoint_size must change together.
 */
#include "adapters/consensus_store/checkpoint_blob.hpp"

#include <algorithm>
#include <cstring>

#include "base/sha256.hpp"

namespace ozra::adapters::consensus_store {

using consensus::ConsensusState;

namespace {

constexpr std::size_t DIGEST_BYTES = 32;

void put_hash(Bytes& out, const Hash32& hash) { out.insert(out.end(), hash.begin(), hash.end()); }

// Reads the payload front to back; every read that would run past its end fails.
class Reader {
public:
    // Keeps a view, not a copy, so the payload must outlive the reader.
    explicit Reader(ByteView payload) : rest_(payload) {}

    // A failed read leaves both the value and the position as they were.
    bool u64(std::uint64_t& value) {
        if (rest_.size() < 8) return false;
        value = read_u64_le(rest_.data());
        rest_ = rest_.subspan(8);
        return true;
    }
    bool hash(Hash32& value) {
        if (rest_.size() < value.size()) return false;
        std::copy_n(rest_.begin(), value.size(), value.begin());
        rest_ = rest_.subspan(value.size());
        return true;
    }
    bool bytes(std::uint64_t count, ByteView& value) {
        // Compared in 64 bits before the cast, so a huge length cannot be narrowed into one that
        // fits. The result is a view into the payload.
        if (count > rest_.size()) return false;
        value = rest_.first(static_cast<std::size_t>(count));
        rest_ = rest_.subspan(static_cast<std::size_t>(count));
        return true;
    }
    // Reads a section's count and makes sure its entries fit in what is left.
    bool count(std::size_t entry_bytes, std::uint64_t& value) {
        if (!u64(value)) return false;
        // Dividing avoids the overflow of a product: 2^61 entries of 8 bytes would multiply to 0
        // in 64 bits and seem to fit. With 100 bytes left, up to 12 such entries pass.
        return value <= rest_.size() / entry_bytes;
    }
    // Entries are read only after count() vouched for their size.
    std::uint64_t u64_unchecked() {
        const std::uint64_t value = read_u64_le(rest_.data());
        rest_ = rest_.subspan(8);
        return value;
    }
    std::uint32_t u32_unchecked() {
        const std::uint32_t value = read_u32_le(rest_.data());
        rest_ = rest_.subspan(4);
        return value;
    }
    Hash32 hash_unchecked() {
        Hash32 value;
        std::copy_n(rest_.begin(), value.size(), value.begin());
        rest_ = rest_.subspan(value.size());
        return value;
    }

    bool at_end() const { return rest_.empty(); }

private:
    ByteView rest_;
};

Unexpected<Error> truncated() { return fail("checkpoint state is truncated"); }

}  // namespace

std::size_t checkpoint_size(const ConsensusState& state) {
    // Six numbers and three hashes before the work, a count per section, the digest.
    constexpr std::size_t FIXED_BYTES = 6 * 8 + 3 * 32 + 4 * 8 + DIGEST_BYTES;
    // The fixed part is 48 + 96 + 32 + 32 = 208 bytes, the work's length being one of the six
    // numbers. Work of one byte and four empty sections thus make 209.
    return FIXED_BYTES + state.work.to_be_bytes_minimal().size() + OUTPUT_ENTRY_BYTES * state.utxos.size() +
           TICKET_ENTRY_BYTES * state.tracked_tickets.size() + HEARTBEAT_ENTRY_BYTES * state.recent_heartbeats.size() +
           TIMESTAMP_ENTRY_BYTES * state.recent_timestamps.size();
}

// The sink gets the pieces in order. Each is a view of a buffer that is reused, so it must be
// consumed within the call. The first error of the sink ends the encoding and is returned.
Outcome<Hash32> encode_checkpoint_in_pieces(const ConsensusState& state,
                                            const std::function<Status(ByteView)>& sink) {
    Bytes out;
    // The slack takes the entry that crosses the limit, as the size is checked only after a whole
    // entry: the longest, a ticket, is 32 + 3 * 8 + 2 * 32 = 120 bytes, and section counts come on
    // top.
    out.reserve(CHECKPOINT_PIECE_BYTES + 256);
    Sha256 payload_digest;
    // Hands on what was encoded once it fills a piece (or at the end).
    auto pass_on = [&](bool at_end) -> Status {
        if (out.empty() || (!at_end && out.size() < CHECKPOINT_PIECE_BYTES)) return {};
        payload_digest.update(out);
        OZRA_TRY(sink(out));
        out.clear();
        return {};
    };

    put_u64_le(out, state.height);
    put_hash(out, state.block_hash);
    put_u64_le(out, state.block_timestamp);
    put_hash(out, state.target);
    put_u64_le(out, state.genesis_timestamp);
    put_hash(out, state.ledger_anchor);
    put_u64_le(out, state.ledger_blocks);
    put_u64_le(out, state.minted);
    const Bytes work = state.work.to_be_bytes_minimal();
    // The minimal form varies in length, so the length goes first.
    put_u64_le(out, work.size());
    put_raw(out, work);

    put_u64_le(out, state.utxos.size());
    // An entry is 32 + 4 + 32 + 8 = 76 bytes. OUTPUT_ENTRY_BYTES has to match, as both the
    // announced size and the decoder's bounds check rest on it.
    for (const auto& [outpoint, output] : state.utxos) {
        put_hash(out, outpoint.transaction_id);
        put_u32_le(out, outpoint.output_index);
        put_hash(out, output.owner);
        put_u64_le(out, output.value);
        OZRA_TRY(pass_on(false));
    }
    put_u64_le(out, state.tracked_tickets.size());
    // The map's key is not written; the decoder takes it from the ticket's own id.
    for (const auto& [id, ticket] : state.tracked_tickets) {
        put_hash(out, ticket.id);
        put_u64_le(out, ticket.start_height);
        put_u64_le(out, ticket.budget);
        put_u64_le(out, ticket.duration);
        put_hash(out, ticket.mining_public_key);
        put_hash(out, ticket.lottery_seed);
        OZRA_TRY(pass_on(false));
    }
    put_u64_le(out, state.recent_heartbeats.size());
    for (const auto& heartbeat : state.recent_heartbeats) {
        put_u64_le(out, heartbeat.height);
        put_hash(out, heartbeat.hash);
        put_hash(out, heartbeat.anchor);
        OZRA_TRY(pass_on(false));
    }
    put_u64_le(out, state.recent_timestamps.size());
    // Timestamps are not passed on one by one: the whole section leaves with the last piece,
    // whatever its length.
    for (std::uint64_t timestamp : state.recent_timestamps) put_u64_le(out, timestamp);
    OZRA_TRY(pass_on(true));

    // Finished only after the last piece was hashed. The digest goes straight to the sink, since
    // it does not cover itself.
    const Hash32 digest = payload_digest.finish();
    OZRA_TRY(sink(ByteView(digest)));
    return digest;
}

Bytes encode_checkpoint(const ConsensusState& state) {
    Bytes blob;
    // One allocation of the exact size: a state of a few thousand outputs is
    // hundreds of KB, and growing past a short estimate would copy it into
    // one twice as large.
    blob.reserve(checkpoint_size(state));
    (void)encode_checkpoint_in_pieces(state, [&](ByteView piece) -> Status {
        // This sink cannot fail and the encoder has no other source of errors, so its result is
        // ignored.
        put_raw(blob, piece);
        return {};
    });
    return blob;
}

Outcome<ConsensusState> decode_checkpoint(ByteView blob) {
    // Without this check the subtraction below would wrap around for a blob shorter than a digest.
    if (blob.size() < DIGEST_BYTES) return truncated();
    const ByteView payload = blob.first(blob.size() - DIGEST_BYTES);
    const Hash32 digest = Sha256::digest(payload);
    if (!std::equal(digest.begin(), digest.end(), blob.begin() + static_cast<std::ptrdiff_t>(payload.size())))
        return fail("checkpoint state fails its checksum");

    Reader in(payload);
    ConsensusState state;
    std::uint64_t work_length = 0;
    ByteView work;
    // The order matters: `||` stops at the first failed read, and the work's length must be known
    // before its bytes are taken.
    if (!in.u64(state.height) || !in.hash(state.block_hash) || !in.u64(state.block_timestamp) ||
        !in.hash(state.target) || !in.u64(state.genesis_timestamp) || !in.hash(state.ledger_anchor) ||
        !in.u64(state.ledger_blocks) || !in.u64(state.minted) || !in.u64(work_length) || !in.bytes(work_length, work))
        return truncated();
    // Leading zeros do not count towards the limit: 70 bytes of which the first 6 are zero leave
    // 64 and pass, while 65 significant bytes fail.
    const auto significant = std::find_if(work.begin(), work.end(), [](std::uint8_t b) { return b != 0; });
    if (work.end() - significant > 64) return fail("checkpoint state work exceeds 512 bits");
    state.work = BigUint::from_be_bytes(ByteView(significant, work.end()));

    std::uint64_t count = 0;
    // This check is what allows the unchecked reads in the loop: 3 outputs need 228 bytes, so with
    // 200 left the count is refused before any entry is read.
    if (!in.count(OUTPUT_ENTRY_BYTES, count)) return truncated();
    for (std::uint64_t i = 0; i < count; ++i) {
        consensus::OutPoint outpoint;
        consensus::Output output;
        outpoint.transaction_id = in.hash_unchecked();
        outpoint.output_index = in.u32_unchecked();
        output.owner = in.hash_unchecked();
        output.value = in.u64_unchecked();
        // Should an outpoint occur twice, the later entry wins without an error.
        state.utxos.insert_or_assign(outpoint, output);
    }
    if (!in.count(TICKET_ENTRY_BYTES, count)) return truncated();
    for (std::uint64_t i = 0; i < count; ++i) {
        consensus::TrackedTicket ticket;
        ticket.id = in.hash_unchecked();
        ticket.start_height = in.u64_unchecked();
        ticket.budget = in.u64_unchecked();
        ticket.duration = in.u64_unchecked();
        ticket.mining_public_key = in.hash_unchecked();
        ticket.lottery_seed = in.hash_unchecked();
        state.tracked_tickets.insert_or_assign(ticket.id, ticket);
    }
    if (!in.count(HEARTBEAT_ENTRY_BYTES, count)) return truncated();
    // The count has passed the bounds check, so the blob's own size limits what is reserved here.
    state.recent_heartbeats.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        consensus::Heartbeat heartbeat;
        heartbeat.height = in.u64_unchecked();
        heartbeat.hash = in.hash_unchecked();
        heartbeat.anchor = in.hash_unchecked();
        state.recent_heartbeats.push_back(heartbeat);
    }
    if (!in.count(TIMESTAMP_ENTRY_BYTES, count)) return truncated();
    state.recent_timestamps.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) state.recent_timestamps.push_back(in.u64_unchecked());

    // Even under a matching digest, leftover bytes mean that the payload does not have the layout
    // read here.
    if (!in.at_end()) return fail("checkpoint state has trailing bytes");
    return state;
}

}  // namespace ozra::adapters::consensus_store
