#pragma once
// A small parent state with signed records built on top of it.

#include <map>
#include <vector>

#include "consensus/encoding.hpp"
#include "consensus/lottery/lottery_fixture.hpp"
#include "consensus/network.hpp"
#include "consensus/signing.hpp"
#include "support/test_keys.hpp"

namespace ozra::consensus::lottery_test {

using test_support::TestKey;

inline Hash32 address_of(const TestKey& key) { return key_address(key.public_key()); }

// A parent state at `height` with a window of recent Heartbeats, one coin per
// test key and a balanced supply, and builders for signed records on top of it.
class Chainlet {
public:
    static constexpr std::uint64_t COIN_VALUE = 50 * COIN;

    TestKey alice{1};
    TestKey bob{2};
    TestKey miner{3};
    TestKey winner_key{4};
    ConsensusState state;
    std::map<std::uint64_t, Heartbeat> heartbeats;

    explicit Chainlet(std::uint64_t height) {
        state.height = height;
        state.block_hash = id_of(0xB5, static_cast<std::uint8_t>(height));
        state.block_timestamp = 1'800'000'000 + height * 60;
        state.target = POW_LIMIT;
        state.ledger_anchor = filled(0xA0);
        for (std::uint64_t h = height >= 3 ? height - 3 : 0; h <= height; ++h) {
            Heartbeat hb{id_of(0xB0, static_cast<std::uint8_t>(h)), state.ledger_anchor, h};
            if (h == height) hb.hash = state.block_hash;
            heartbeats[h] = hb;
            state.recent_heartbeats.push_back(hb);
        }
        for (std::uint64_t h = height >= 10 ? height - 10 : 0; h <= height; ++h) {
            state.recent_timestamps.push_back(1'800'000'000 + h * 60);
        }
        add_coin(alice_coin(), alice, COIN_VALUE);
        add_coin(bob_coin(), bob, COIN_VALUE);
        rebalance();
    }

    static OutPoint alice_coin() { return OutPoint{filled(0xC1), 0}; }
    static OutPoint bob_coin() { return OutPoint{filled(0xC2), 3}; }

    void add_coin(const OutPoint& outpoint, const TestKey& owner, std::uint64_t value) {
        state.utxos.insert_or_assign(outpoint, Output{address_of(owner), value});
    }

    // Sets the minted supply to what the state holds, as a produced state would.
    void rebalance() { state.minted = *state.monetary_total(); }

    // Places the minted supply at `minted` through a coin held elsewhere.
    void set_minted(std::uint64_t minted) {
        const OutPoint elsewhere{filled(0xEE), 0};
        state.utxos.erase(elsewhere);
        rebalance();
        if (minted > state.minted) add_coin(elsewhere, bob, minted - state.minted);
        rebalance();
    }

    // A tracked ticket of duration 1 that wins (or loses) the draw at
    // `draw_height`, where it is the only active ticket.
    TrackedTicket add_drawing_ticket(std::uint64_t draw_height, std::uint8_t id, bool wins = true,
                                     std::uint64_t budget = 1'000'000) {
        TrackedTicket t = tracked(id_of(id), draw_height - 6, budget, 1, winner_key.public_key());
        t.lottery_seed = seed_with_outcome(heartbeats.at(draw_height), t, 0, budget, budget, wins);
        state.tracked_tickets.insert_or_assign(t.id, t);
        rebalance();
        return t;
    }

    Winner winner_of(const TrackedTicket& t, std::uint64_t draw_height) const {
        const Heartbeat& hb = heartbeats.at(draw_height);
        return Winner{hb.hash, draw_height, hb.anchor, t.id, t.mining_public_key, 0, lottery_draw(hb, t, 0), t.budget};
    }

    // A version-3 transaction spending one coin of `owner` into `outputs`.
    static Transaction spend(const TestKey& owner, const OutPoint& coin, std::uint64_t coin_value,
                             std::vector<Output> outputs) {
        Transaction tx;
        tx.version = 3;
        tx.inputs.push_back(Input{coin, Condition{KeyRef{0, owner.public_key()}}, Witness{Witness::Key{}}});
        tx.outputs = std::move(outputs);
        const std::uint64_t values[] = {coin_value};
        const Hash32 digest = *tx.signing_digests(values)->digest(0);
        tx.inputs[0].witness = Witness{Witness::Key{owner.sign(digest)}};
        return tx;
    }

    // Alice pays Bob her coin less `fee`.
    Transaction alice_pays(std::uint64_t fee) const {
        return spend(alice, alice_coin(), COIN_VALUE, {Output{address_of(bob), COIN_VALUE - fee}});
    }

    Sidecar sidecar_for(const Winner& w, std::vector<Transaction> transactions, bool sign = true) const {
        Sidecar sidecar;
        CandidateHeader& h = sidecar.header;
        h.lottery_heartbeat = w.lottery_heartbeat;
        h.lottery_height = w.lottery_height;
        h.parent_anchor = w.parent_anchor;
        h.ticket_id = w.ticket_id;
        h.slot = w.slot;
        h.lottery_output = w.lottery_output;
        std::vector<Hash32> ids;
        for (const Transaction& tx : transactions) ids.push_back(transaction_id(tx));
        h.transactions_root = merkle_root(ids);
        sidecar.transactions = std::move(transactions);
        if (sign) h.signature = winner_key.sign(h.signing_digest());
        return sidecar;
    }

    // A ticket of `buyer` spending one coin, signed.
    static TicketTransaction ticket(const TestKey& buyer, const OutPoint& coin, std::uint64_t coin_value,
                                    std::uint64_t budget, std::uint64_t duration, std::uint64_t fee,
                                    std::uint8_t seed = 0x61) {
        TicketTransaction t;
        t.version = TICKET_VERSION;
        t.inputs.push_back(TicketInput{coin, buyer.public_key(), {}});
        t.budget = budget;
        t.duration = duration;
        t.mining_public_key = buyer.public_key();
        t.lottery_seed = filled(seed);
        const std::uint64_t change = coin_value - budget - fee;
        if (change != 0) t.change = Output{address_of(buyer), change};
        const std::uint64_t values[] = {coin_value};
        const Hash32 digest = *t.signing_digests(values)->digest(0);
        t.inputs[0].signature = buyer.sign(digest);
        return t;
    }

    HeartbeatBlock block() const {
        HeartbeatBlock b;
        HeartbeatHeader& h = b.header;
        h.network = std::string(chain_params().network_id);
        h.height = state.height + 1;
        h.parent = state.block_hash;
        h.timestamp = state.block_timestamp + 60;
        h.target = state.target;
        h.miner_public_key = miner.public_key();
        return b;
    }

    // A child carrying the signed sidecar of a ticket that won at 499, in which
    // Alice pays Bob with `fee`.
    HeartbeatBlock block_with_sidecar(std::uint64_t fee) {
        const TrackedTicket t = add_drawing_ticket(499, 0x70);
        HeartbeatBlock b = block();
        b.sidecar = sidecar_for(winner_of(t, 499), {alice_pays(fee)});
        seal(b);
        return b;
    }

    // A child including Alice's ticket of 1,000,000 over one Heartbeat.
    HeartbeatBlock block_with_ticket(std::uint64_t fee) const {
        HeartbeatBlock b = block();
        b.tickets.push_back(ticket(alice, alice_coin(), COIN_VALUE, 1'000'000, 1, fee));
        seal(b);
        return b;
    }

    // Commitments of a block whose body is final.
    static void seal(HeartbeatBlock& b) {
        std::vector<Hash32> ids;
        for (const TicketTransaction& t : b.tickets) ids.push_back(t.id());
        b.header.tickets_root = merkle_root(ids);
        b.header.candidate_hash.reset();
        if (b.sidecar) b.header.candidate_hash = b.sidecar->header.hash();
    }
};

}  // namespace ozra::consensus::lottery_test
