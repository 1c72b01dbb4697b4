// The budget of unfinished lines in the running service, with a small budget:
// peers that hold lines open are ended until the rest fits, the lines' pages
// never pass the budget meanwhile, an honest peer's large line beside them is
// read and answered, and a peer chosen while the node is blocked writing to
// it is ended at once, not at its write deadline.

#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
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

constexpr std::size_t MiB = 1024 * 1024;

bool connected_from(ServiceNode& node, const std::string& source) {
    for (const auto& peer : node.service->registry().connected())
        if (peer.address.rfind(source + ":", 0) == 0) return true;
    return false;
}

// Bytes the node sent that this peer has not read yet.
int unread_bytes(const RawSocket& socket) {
    int bytes = 0;
    ::ioctl(socket.fd(), SIOCINQ, &bytes);
    return bytes;
}

// A peer past its handshake: the node's Hello read, ours at the node's tip
// sent (so the node has nothing to answer).
std::unique_ptr<RawSocket> joined(ServiceNode& node, const std::string& source) {
    auto peer = std::make_unique<RawSocket>(node.port(), source);
    std::string pending;
    if (!read_envelope_of(*peer, HELLO, pending)) throw std::runtime_error("no Hello for " + source);
    if (!peer->send(line_of(p2p::Envelope{hello_at(node.tip(), 0)})))
        throw std::runtime_error("Hello refused for " + source);
    return peer;
}

// A Hello of a peer behind us, padded with a member that readers skip to
// `size` bytes, LF included: a large line that the node answers with its tip.
std::string padded_hello(std::size_t size) {
    std::string line = line_of(p2p::Envelope{hello_at(Hash32{}, 0)});
    line.resize(line.size() - 2);  // the closing brace and the LF
    const std::string open = ",\"padding\":\"";
    line += open + std::string(size - line.size() - open.size() - 3, 'p') + "\"}\n";
    return line;
}

TEST(UnfinishedLines, PeersHoldingLinesOpenAreEndedAndAnHonestLargeLineIsServed) {
    constexpr std::size_t budget = 4 * MiB;
    constexpr int attackers = 8;
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(3));
    a.line_budget = budget;
    a.start();
    const auto& line_budget = a.service->line_budget();
    ASSERT_EQ(line_budget->limit(), budget);

    auto honest = joined(a, "127.40.0.1");
    std::vector<std::unique_ptr<RawSocket>> held;
    for (int i = 0; i < attackers; ++i) held.push_back(joined(a, "127.41.0." + std::to_string(i + 1)));
    const std::size_t mapped_before = net::mapped_line_bytes();
    net::reset_mapped_line_bytes_peak();

    // Each sends a line one byte short of 1 MiB and never its end: 8 MiB in
    // all, twice the budget, all at once.
    std::vector<std::thread> senders;
    for (auto& peer : held)
        senders.emplace_back([&peer] { (void)peer->send(std::string(MiB - 1, 'x')); });
    for (auto& sender : senders) sender.join();
    std::size_t open = 0;
    // Settled: every attacker still connected has its whole line held.
    rt_test::await_condition(
        [&] {
            open = 0;
            for (auto& peer : held) open += peer->closed_by_peer() ? 0 : 1;
            return line_budget->held() == open * MiB;
        },
        "every open attacker's line held whole");
    EXPECT_LE(open, budget / MiB) << "no more lines are held than fit the budget";
    EXPECT_GE(open, 1u);
    EXPECT_EQ(line_budget->ended_count(), attackers - open) << "every closed attacker was ended by the budget";

    // The honest line is as large as theirs but begins later: to fit it,
    // attackers go, not the honest peer.
    ASSERT_TRUE(honest->send(padded_hello(MiB)));
    std::string pending;
    const auto answer = read_envelope_of(*honest, INVENTORY, pending);
    ASSERT_TRUE(answer) << "the honest peer's large line went unanswered";
    EXPECT_EQ(answer->get_if<p2p::Inventory>()->block_hashes, std::vector<Hash32>{a.tip()});
    std::size_t open_after = 0;
    for (auto& peer : held) open_after += peer->closed_by_peer() ? 0 : 1;
    EXPECT_LE(open_after, budget / MiB - 1) << "the honest line took the room of one held line";
    EXPECT_GE(open_after + 1, open) << "no more than one attacker had to go for it";
    EXPECT_TRUE(connected_from(a, "127.40.0.1"));

    // Not only once settled: at no moment did the lines' pages pass the
    // budget, not even while chosen connections were still on their way out.
    // Built with ThreadSanitizer a line grows by a new mapping and a copy, so
    // for that moment it also holds its old pages (at most half the new ones).
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t copy_room = 2 * MiB;
#else
    constexpr std::size_t copy_room = 0;
#endif
    EXPECT_LE(net::mapped_line_bytes_peak() - mapped_before, budget + copy_room);

    // Once the attackers are gone, nothing is counted any more.
    held.clear();
    rt_test::await_condition([&] { return line_budget->held() == 0; }, "the budget emptied");
    EXPECT_TRUE(connected_from(a, "127.40.0.1"));
    a.stop();
}

// A peer that stops reading while the node writes a large relayed line to it
// holds the node in that write for up to its deadline (ten minutes here).
// Chosen by the budget, it must end at once all the same.
TEST(UnfinishedLines, APeerChosenWhileTheNodeWritesToItEndsAtOnce) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, main_up_to(5));
    a.line_budget = MiB + MiB / 2;
    NetworkTimings t = test_timings();
    t.write_piece = 600s;
    a.start({}, t);
    const auto& line_budget = a.service->line_budget();

    auto stalled = joined(a, "127.42.0.1");
    stalled->shrink_receive_buffer();
    ASSERT_TRUE(stalled->send(std::string(MiB - 1, 'x')));
    rt_test::await_condition([&] { return line_budget->held() == MiB; }, "the stalled peer's line held");

    // A relayed line of several MiB: the stalled peer takes a few KiB of it
    // and the node's write to it waits.
    const auto funds = with_node(rt, a.node, [](consensus_node::Node& n) {
        return outputs_of(n.tip_state(), address_of(keys().miner));
    });
    const consensus::Transaction big = transfer(keys().miner, funds[0].first, funds[0].second.value,
                                                address_of(keys().recipient), 1, 1, 120);
    const std::size_t one = line_of(p2p::Envelope{p2p::Transactions{{big}}}).size();
    p2p::Transactions heavy;
    heavy.transactions.assign(std::min<std::size_t>(7'000'000 / one, p2p::MAX_RELAY_TRANSACTIONS), big);
    ASSERT_GT(line_of(p2p::Envelope{heavy}).size(), 6'000'000u);
    net::publish(a.relay, std::make_shared<const p2p::Envelope>(p2p::Envelope{std::move(heavy)}));
    rt_test::await_condition([&] { return unread_bytes(*stalled) > 0; }, "the relayed line reaching the stalled peer");

    // Another peer's line past the budget: of two equal holders the older
    // line goes, the stalled one.
    auto grower = joined(a, "127.43.0.1");
    ASSERT_TRUE(grower->send(std::string(MiB - 1, 'x')));
    rt_test::await_condition([&] { return !connected_from(a, "127.42.0.1"); },
                             "the stalled peer ended well before its write deadline");
    EXPECT_EQ(line_budget->ended_count(), 1u);
    rt_test::await_condition([&] { return line_budget->held() == MiB; }, "the grower's line held whole");
    EXPECT_TRUE(connected_from(a, "127.43.0.1"));
    a.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
