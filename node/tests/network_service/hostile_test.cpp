#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using namespace std::chrono_literals;
using consensus_node::test::address_of;
using consensus_node::test::keys;
using consensus_node::test::main_up_to;
using consensus_node::test::outputs_of;
using consensus_node::test::transfer;

// The deadlines are shorter than the node's but far above what the peers
// below take on a loaded machine: a deadline that a well-behaved peer (or
// the trickler's whole Hello) could miss would make the outcome a race.
NetworkTimings hostile_timings() {
    NetworkTimings t = test_timings();
    t.read.first_line = 10s;
    t.read.line_finish = 10s;
    t.write_piece = 5s;
    t.hello_period = 50ms;  // many timer wake-ups while a line trickles in
    return t;
}

bool session_of(ServiceNode& node, const std::string& source) { return !node.sessions_from(source).empty(); }

// The Hello of a peer that lags behind, so that the node answers it with an
// inventory of its own tip.
std::string behind_hello() { return line_of(p2p::Envelope{hello_at(Hash32{}, 0)}); }

struct Row {
    std::string name;
    std::string outcome;
    std::string expected;
};

// Every hostile peer at once, with a well-behaved one beside them: each
// hostile peer meets its own limit, and none holds up the good peer's traffic.
TEST(HostilePeers, EachMeetsItsLimitWithoutDelayingAWellBehavedPeer) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(5));
    a.start({}, hostile_timings());
    const std::uint16_t port = a.port();
    const Hash32 tip = a.tip();
    std::vector<Row> rows;

    // A line past 16 KiB before the Hello, its LF not yet sent.
    RawSocket oversize(port, "127.2.0.1");
    oversize.send(std::string(16'385, 'x'));
    rows.push_back({"16,385 bytes before the Hello", oversize.read_until_closed().closed ? "closed" : "open", "closed"});

    // The wrong network.
    RawSocket foreign(port, "127.3.0.1");
    // Our encoder refuses such a Hello, so its line is edited by hand.
    std::string other = behind_hello();
    const std::string ours = "\"" + std::string(consensus::chain_params().network_id) + "\"";
    ASSERT_NE(other.find(ours), std::string::npos);
    other.replace(other.find(ours), ours.size(), "\"ozra-mainnet-candidate\"");
    foreign.send(other);
    {
        // The node's Hello timer rings every 50 ms here, so on a loaded
        // machine it may send a second Hello before it reads this one; what
        // matters is that it answers nothing else before it closes.
        auto seen = foreign.read_until_closed();
        const auto envelopes = envelopes_in(seen.bytes);
        const bool only_hellos =
            !envelopes.empty() && std::all_of(envelopes.begin(), envelopes.end(),
                                              [](const p2p::Envelope& e) { return e.payload.index() == HELLO; });
        std::string outcome = seen.closed && only_hellos ? "closed after our Hello" : "";
        if (outcome.empty()) {
            outcome = seen.closed ? "closed" : "still open";
            outcome += " after " + std::to_string(envelopes.size()) + " envelopes, kinds";
            for (const auto& e : envelopes) outcome += " " + std::to_string(e.payload.index());
        }
        rows.push_back({"Hello of another network", outcome, "closed after our Hello"});
    }

    // Nine connections from one address: the ninth is closed before any byte.
    std::vector<std::unique_ptr<RawSocket>> crowd;
    for (int i = 0; i < 8; ++i) {
        crowd.push_back(std::make_unique<RawSocket>(port, "127.4.0.1"));
        std::string pending;
        ASSERT_TRUE(read_envelope_of(*crowd.back(), HELLO, pending));
    }
    {
        RawSocket ninth(port, "127.4.0.1");
        auto seen = ninth.read_until_closed();
        rows.push_back({"ninth connection of one address", seen.closed && seen.bytes.empty() ? "refused" : "admitted",
                        "refused"});
    }

    // A burst: 24 admissions within the window, then a refusal. Each client
    // closes before the next connects, but on a loaded machine the node may
    // still hold eight of those sessions: the next waits for a free place, so
    // that it meets the admission window and not the limit on live sessions.
    const auto await_a_place = [&] {
        rt_test::await_condition([&] { return a.sessions_from("127.5.0.1").size() < 8; },
                                 "a place among one address's sessions");
    };
    std::size_t admitted = 0;
    for (int i = 0; i < 24; ++i) {
        await_a_place();
        RawSocket quick(port, "127.5.0.1");
        std::string pending;
        if (read_envelope_of(quick, HELLO, pending)) ++admitted;
    }
    {
        await_a_place();
        RawSocket late(port, "127.5.0.1");
        auto seen = late.read_until_closed();
        rows.push_back({"25th admission within the window",
                        std::to_string(admitted) + (seen.closed && seen.bytes.empty() ? " then refused" : " then admitted"),
                        "24 then refused"});
    }

    // A peer that stops reading: it finished its handshake and reads no more.
    RawSocket stalled(port, "127.6.0.1");
    stalled.shrink_receive_buffer();
    stalled.send(behind_hello());
    {
        std::string pending;
        ASSERT_TRUE(read_envelope_of(stalled, INVENTORY, pending));
    }

    // A Hello sent one byte at a time while the Hello timer and the relay keep
    // winning rounds: not one byte may get lost.
    std::atomic<bool> trickled{false};
    RawSocket trickler(port, "127.7.0.1");
    std::thread trickle([&] {
        const std::string hello = behind_hello();
        for (char byte : hello) {
            trickler.send(std::string(1, byte));
            std::this_thread::sleep_for(3ms);  // the pace of the hostile peer, not a wait for an event
        }
        trickled = true;
    });
    std::thread chatter([&] {
        auto relay = a.relay;
        while (!trickled) {
            net::publish(relay, std::make_shared<const p2p::Envelope>(p2p::Envelope{p2p::Inventory{}}));
            std::this_thread::sleep_for(2ms);  // the pace of the publisher
        }
    });

    // Silence before the first line. Its deadline starts with the node's
    // Hello, after the connection was begun.
    const auto silent_since = std::chrono::steady_clock::now();
    RawSocket silent(port, "127.1.0.1");
    std::string silent_pending;
    ASSERT_TRUE(read_envelope_of(silent, HELLO, silent_pending));
    // Silent, not deaf: it drains what the node relays, so that only the
    // first-line deadline, not a stalled write of the large line below, can
    // end it.
    auto silence_end = std::async(std::launch::async, [&] {
        auto seen = silent.read_until_closed();
        return std::make_pair(seen.closed, std::chrono::steady_clock::now() - silent_since);
    });

    // The well-behaved peer's exchange ends while the silent one still waits
    // for its deadline.
    RawSocket good(port, "127.9.0.1");
    good.send(behind_hello());
    std::string good_pending;
    std::optional<p2p::Envelope> answer;
    while ((answer = read_envelope_of(good, INVENTORY, good_pending)) &&
           answer->get_if<p2p::Inventory>()->block_hashes.empty()) {
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{tip});
    EXPECT_TRUE(session_of(a, "127.1.0.1")) << "the silent peer was dropped before the good peer was served";

    trickle.join();
    chatter.join();
    {
        std::string pending;
        std::optional<p2p::Envelope> reply;
        while ((reply = read_envelope_of(trickler, INVENTORY, pending)) &&
               reply->get_if<p2p::Inventory>()->block_hashes.empty()) {
        }
        rows.push_back({"Hello in one-byte writes", reply ? "answered" : "dropped", "answered"});
    }

    // A relayed line of several MiB: the stalled peer is dropped, the good
    // peer receives it whole.
    const auto funds = with_node(rt, a.node, [](consensus_node::Node& n) {
        return outputs_of(n.tip_state(), address_of(keys().miner));
    });
    const consensus::Transaction big = transfer(keys().miner, funds[0].first, funds[0].second.value,
                                                address_of(keys().recipient), 1, 1, 120);
    const std::size_t one = line_of(p2p::Envelope{p2p::Transactions{{big}}}).size();
    p2p::Transactions heavy;
    heavy.transactions.assign(std::min<std::size_t>(7'000'000 / one, p2p::MAX_RELAY_TRANSACTIONS), big);
    const std::size_t heavy_size = line_of(p2p::Envelope{heavy}).size();
    ASSERT_GT(heavy_size, 6'000'000u);
    ASSERT_LE(heavy_size, p2p::P2P_LINE_LIMIT);
    // One that no line can hold goes out first: it is dropped, not the connections.
    p2p::Transactions oversized;
    oversized.transactions.assign(p2p::MAX_RELAY_TRANSACTIONS, big);
    ASSERT_FALSE(p2p::encode_line(p2p::Envelope{oversized}));
    net::publish(a.relay, std::make_shared<const p2p::Envelope>(p2p::Envelope{std::move(oversized)}));
    net::publish(a.relay, std::make_shared<const p2p::Envelope>(p2p::Envelope{heavy}));
    // Every live session writes the several-MiB line: on a loaded machine
    // that takes far longer than one socket read may.
    auto received = read_envelope_of(good, TRANSACTIONS, good_pending, 60s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->get_if<p2p::Transactions>()->transactions.size(), heavy.transactions.size());
    rt_test::await_condition([&] { return !session_of(a, "127.6.0.1"); }, "the stalled reader's drop");
    rows.push_back({"stops reading during a large line", "dropped", "dropped"});

    const auto [silence_closed, silent_for] = silence_end.get();
    rows.push_back({"silence before the first line",
                    silence_closed && silent_for >= hostile_timings().read.first_line ? "timed out" : "other",
                    "timed out"});

    for (const Row& row : rows) EXPECT_EQ(row.outcome, row.expected) << row.name;
    EXPECT_TRUE(session_of(a, "127.9.0.1"));
    a.stop();
}

// The reader keeps what it took when a deadline or another event wins: a
// peer pausing mid-line close to the line deadline still gets its line read.
TEST(HostilePeers, APauseShortOfTheLineDeadlineLosesNoByte) {
    runtime::Runtime rt(2);
    ServiceNode a(rt, main_up_to(2));
    NetworkTimings t = hostile_timings();
    t.read.line_finish = 3000ms;
    a.start({}, t);
    RawSocket peer(a.port(), "127.8.0.1");
    const std::string hello = behind_hello();
    peer.send(hello.substr(0, hello.size() / 2));
    std::this_thread::sleep_for(1000ms);  // the peer's pause inside its line
    peer.send(hello.substr(hello.size() / 2));
    std::string pending;
    std::optional<p2p::Envelope> reply = read_envelope_of(peer, INVENTORY, pending);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{a.tip()});

    // Past the line deadline the same pause ends the connection.
    RawSocket slow(a.port(), "127.8.0.2");
    slow.send(hello.substr(0, hello.size() / 2));
    EXPECT_TRUE(slow.read_until_closed().closed);
    a.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
