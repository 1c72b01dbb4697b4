/*
 * Serialises a block's tickets and optional sidecar into one flat buffer and rebuilds them from
 * it. Packer appends fields to a buffer, and Unpacker consumes a shrinking view in the same order,
 * with the methods for larger records built from those for their parts. Fields carry no names or
 * tags, so a change to the layout on one side needs the same change on the other. Input that runs
 * short, has bytes left over or holds an unknown witness kind ends in internal_fault.
 */
#include "consensus/block_body_pack.hpp"

#include <algorithm>

#include "base/fatal.hpp"

namespace ozra::consensus {
namespace {

// Keeps a reference to the output buffer, which must outlive the packer, and appends after
// whatever is already there.
class Packer {
public:
    explicit Packer(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    // Low byte first: 0x1234 is stored as 34 12.
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) { put_u32_le(out_, v); }
    void u64(std::uint64_t v) { put_u64_le(out_, v); }
    // Narrows to 32 bits, so a count or length must be below 2^32 to read back unchanged.
    void count(std::size_t n) { u32(static_cast<std::uint32_t>(n)); }
    void hash(const Hash32& h) { put_raw(out_, h); }
    void bytes(const Bytes& b) {
        count(b.size());
        put_raw(out_, b);
    }
    void outpoint(const OutPoint& o) {
        hash(o.transaction_id);
        u32(o.output_index);
    }
    void output(const Output& o) {
        hash(o.owner);
        u64(o.value);
    }
    void key(const KeyRef& k) {
        u8(k.scheme);
        hash(k.public_key);
    }

    void transaction(const Transaction& tx) {
        u16(tx.version);
        count(tx.inputs.size());
        for (const Input& input : tx.inputs) {
            outpoint(input.previous_output);
            // The byte written first tells the two conditions apart, 0 for a lone key and 1 for
            // the longer form. The dereference in the other branch relies on a condition without a
            // key holding an HTLC.
            if (const KeyRef* k = input.condition.key()) {
                u8(0);
                key(*k);
            } else {
                const HtlcCondition& htlc = *input.condition.htlc();
                u8(1);
                hash(htlc.payment_hash);
                key(htlc.recipient);
                key(htlc.refund);
                u64(htlc.timeout_height);
            }
            // The kind must come before the payload because unpacking picks the variant from it: 1
            // is followed by a preimage and a signature, 0 and 2 by a signature alone.
            u8(input.witness.kind());
            if (const auto* claim = std::get_if<Witness::HtlcClaim>(&input.witness.value)) hash(claim->preimage);
            bytes(input.witness.signature());
        }
        count(tx.outputs.size());
        for (const Output& o : tx.outputs) output(o);
    }

    void ticket(const TicketTransaction& t) {
        u16(t.version);
        count(t.inputs.size());
        for (const TicketInput& input : t.inputs) {
            outpoint(input.previous_output);
            hash(input.public_key);
            bytes(input.signature);
        }
        u64(t.budget);
        u64(t.duration);
        hash(t.mining_public_key);
        hash(t.lottery_seed);
        // A presence byte, so a missing change output costs one byte and the reader knows whether
        // an output follows.
        u8(t.change ? 1 : 0);
        if (t.change) output(*t.change);
    }

    void sidecar(const Sidecar& s) {
        const CandidateHeader& h = s.header;
        u16(h.version);
        hash(h.lottery_heartbeat);
        u64(h.lottery_height);
        hash(h.parent_anchor);
        hash(h.ticket_id);
        u64(h.slot);
        hash(h.lottery_output);
        hash(h.transactions_root);
        bytes(h.signature);
        count(s.transactions.size());
        for (const Transaction& tx : s.transactions) transaction(tx);
    }

private:
    Bytes& out_;
};

// Each read moves the view forward, so the order of the calls is itself the format; there is no
// way to seek or peek.
class Unpacker {
public:
    explicit Unpacker(ByteView in) : in_(in) {}

    bool at_end() const { return in_.empty(); }

    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() {
        const ByteView b = take(2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t u32() { return read_u32_le(take(4).data()); }
    std::uint64_t u64() { return read_u64_le(take(8).data()); }
    Hash32 hash() {
        Hash32 h;
        const ByteView b = take(h.size());
        std::copy(b.begin(), b.end(), h.begin());
        return h;
    }
    Bytes bytes() {
        // The length prefix is consumed first, and take checks it against what remains before
        // anything is copied.
        const ByteView b = take(u32());
        return Bytes(b.begin(), b.end());
    }
    OutPoint outpoint() {
        OutPoint o;
        o.transaction_id = hash();
        o.output_index = u32();
        return o;
    }
    Output output() {
        Output o;
        o.owner = hash();
        o.value = u64();
        return o;
    }
    KeyRef key() {
        KeyRef k;
        k.scheme = u8();
        k.public_key = hash();
        return k;
    }

    Transaction transaction() {
        Transaction tx;
        tx.version = u16();
        tx.inputs.resize(u32());
        for (Input& input : tx.inputs) {
            input.previous_output = outpoint();
            if (u8() == 0) {
                input.condition.value = key();
            } else {
                HtlcCondition htlc;
                htlc.payment_hash = hash();
                htlc.recipient = key();
                htlc.refund = key();
                htlc.timeout_height = u64();
                input.condition.value = htlc;
            }
            switch (u8()) {
                case 0: input.witness.value = Witness::Key{bytes()}; break;
                case 1: {
                    // Preimage and signature are read in separate statements because their order
                    // in the buffer is fixed.
                    Witness::HtlcClaim claim;
                    claim.preimage = hash();
                    claim.signature = bytes();
                    input.witness.value = std::move(claim);
                    break;
                }
                case 2: input.witness.value = Witness::HtlcRefund{bytes()}; break;
                default: internal_fault("packed block body is well-formed");
            }
        }
        tx.outputs.resize(u32());
        for (Output& o : tx.outputs) o = output();
        return tx;
    }

    TicketTransaction ticket() {
        TicketTransaction t;
        t.version = u16();
        t.inputs.resize(u32());
        for (TicketInput& input : t.inputs) {
            input.previous_output = outpoint();
            input.public_key = hash();
            input.signature = bytes();
        }
        t.budget = u64();
        t.duration = u64();
        t.mining_public_key = hash();
        t.lottery_seed = hash();
        if (u8() != 0) t.change = output();
        return t;
    }

    Sidecar sidecar() {
        Sidecar s;
        CandidateHeader& h = s.header;
        h.version = u16();
        h.lottery_heartbeat = hash();
        h.lottery_height = u64();
        h.parent_anchor = hash();
        h.ticket_id = hash();
        h.slot = u64();
        h.lottery_output = hash();
        h.transactions_root = hash();
        h.signature = bytes();
        s.transactions.resize(u32());
        for (Transaction& tx : s.transactions) tx = transaction();
        return s;
    }

private:
    // Hands out the next n bytes and drops them from the view. The result points into the packed
    // buffer without copying, so callers copy what they keep. The check precedes the split: a u32
    // read with 3 bytes left faults instead of running past the end.
    ByteView take(std::size_t n) {
        if (n > in_.size()) internal_fault("packed block body is well-formed");
        const ByteView b = in_.first(n);
        in_ = in_.subspan(n);
        return b;
    }

    ByteView in_;
};

}  // namespace

// With no tickets and no sidecar the result is five bytes: a zero u32 count and a zero presence
// byte.
Bytes pack_block_body(const std::vector<TicketTransaction>& tickets, const std::optional<Sidecar>& sidecar) {
    Bytes out;
    Packer packer(out);
    packer.count(tickets.size());
    for (const TicketTransaction& t : tickets) packer.ticket(t);
    packer.u8(sidecar ? 1 : 0);
    if (sidecar) packer.sidecar(*sidecar);
    // Appending can leave spare capacity, which would be held for as long as the packed body
    // waits.
    out.shrink_to_fit();
    return out;
}

// Replaces only the tickets and the sidecar; the block's other fields are neither read nor
// changed.
void unpack_block_body(ByteView packed, HeartbeatBlock& block) {
    Unpacker in(packed);
    block.tickets.resize(in.u32());
    for (TicketTransaction& t : block.tickets) t = in.ticket();
    // The block passed in may already hold a sidecar, which must not survive when the packed body
    // has none.
    block.sidecar.reset();
    if (in.u8() != 0) block.sidecar = in.sidecar();
    // Bytes left over mean the reader and the writer disagree about the layout, even though each
    // single read had enough input.
    if (!in.at_end()) internal_fault("packed block body is well-formed");
}

}  // namespace ozra::consensus
