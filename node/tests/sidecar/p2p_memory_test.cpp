// The real ozra-sidecar under 128 P2P lines that never end, 8 connections
// from each of 16 loopback addresses, each line one byte short of the 8 MiB
// limit: no more of them stay open than the node's line budget holds, its
// resident memory stays within that budget above its own at its peak (the
// kernel's high-water mark) and once settled, two honest peers
// beside them each get a whole 8 MiB line read and answered, and once the
// attackers close, the memory goes back.

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_network/line_budget.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "consensus/network.hpp"
#include "consensus_node/node_fixture.hpp"
#include "sidecar/node_dir.hpp"
#include "sidecar/p2p_peer.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"

namespace ozra::test {
namespace {

namespace cn = app::consensus_node::test;
namespace p2p = adapters::consensus_p2p;
using std::chrono::steady_clock;

constexpr int ADDRESSES = 16;
constexpr int PER_ADDRESS = 8;
constexpr long BUDGET_KIB = adapters::consensus_network::unfinished_line_budget / 1024;
constexpr std::size_t LINE_LIMIT = p2p::P2P_LINE_LIMIT;
// The budget counts every line's pages from before they are taken until
// after they are given back, those of the honest peers and of connections
// chosen to end included, so the peak too stays within it; the rest is the
// read buffers, the honest lines' decoding and, in the sanitized build, its
// shadow of the lines' pages (an eighth) and its quarantine of freed heap
// blocks, which the peak there is given room for; it keeps the shadow of
// unmapped pages, so the figure after the attackers closed is printed, not
// judged there. ThreadSanitizer's shadow is several times the node's own
// memory: there the figures are printed only, and the case checks the rest.
#if defined(__SANITIZE_THREAD__)
constexpr bool JUDGE_MEMORY = false;
#else
constexpr bool JUDGE_MEMORY = true;
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool JUDGE_AFTER = false;
constexpr long SETTLED_SLACK_KIB = 128 * 1024;
constexpr long PEAK_SLACK_KIB = 96 * 1024;
#else
constexpr bool JUDGE_AFTER = true;
constexpr long SETTLED_SLACK_KIB = 32 * 1024;
constexpr long PEAK_SLACK_KIB = 64 * 1024;
#endif
constexpr long AFTER_CLOSE_KIB = 32 * 1024;

// A Hello of a peer behind the node, padded with a member readers skip to
// exactly the line limit, LF included: the node answers it with its tip.
std::string padded_hello() {
    std::string line = hello_line(Hash32{}, 0);
    line.resize(line.size() - 2);  // the closing brace and the LF
    const std::string open = ",\"padding\":\"";
    line += open + std::string(LINE_LIMIT - line.size() - open.size() - 3, 'p') + "\"}\n";
    return line;
}

// Whether an inventory of the node's tip arrived before the connection ended.
bool answered_with_tip(RawSocket& peer, const Hash32& tip) {
    std::string pending;
    for (;;) {
        const auto part = peer.read_some();
        if (part.closed || part.timed_out) return false;
        pending += part.bytes;
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            auto envelope = p2p::decode_line(std::string_view(pending).substr(0, lf + 1));
            pending.erase(0, lf + 1);
            const auto* inventory = envelope ? envelope->get_if<p2p::Inventory>() : nullptr;
            if (inventory && inventory->block_hashes == std::vector<Hash32>{tip}) return true;
        }
    }
}

bool within_bound(const std::function<bool()>& condition) {
    const auto deadline = steady_clock::now() + PROCESS_BOUND;
    while (!condition()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // paces the looks only
    }
    return true;
}

TEST(SidecarP2pMemory, UnfinishedLinesStayWithinTheBudgetBesideHonestBlockLines) {
    NodeDir dir;
    store_fixture_chain(dir.data_dir());
    const auto blocks = cn::main_up_to(30);
    const consensus::HeartbeatBlock& tip_block = blocks.back();
    const Hash32 tip = tip_block.header.hash();

    SidecarProcess sidecar(dir.args(), dir.env());
    const auto banner = sidecar.wait_for_banner();
    const pid_t pid = sidecar.pid();
    std::vector<std::unique_ptr<RawSocket>> honest;
    for (const char* source : {"127.80.0.1", "127.81.0.1"})
        honest.push_back(std::make_unique<RawSocket>(joined_peer(banner.p2p_port, source, tip_block)));
    const long idle_kib = resident_kib(pid);

    // Every attacker at once: one thread per address, its eight lines one after the other.
    const std::string unfinished(LINE_LIMIT - 1, 'x');
    std::vector<std::vector<std::unique_ptr<RawSocket>>> attackers(ADDRESSES);
    std::vector<std::thread> senders;
    for (int a = 0; a < ADDRESSES; ++a) {
        senders.emplace_back([&, a] {
            const std::string source = "127." + std::to_string(90 + a) + ".0.1";
            for (int i = 0; i < PER_ADDRESS; ++i) {
                std::unique_ptr<RawSocket> peer;
                try {
                    peer = std::make_unique<RawSocket>(joined_peer(banner.p2p_port, source, tip_block));
                } catch (const std::runtime_error&) {
                    continue;  // turned away at the session ceiling
                }
                (void)peer->send(unfinished);
                attackers[a].push_back(std::move(peer));
            }
        });
    }
    for (auto& sender : senders) sender.join();
    std::size_t open = 0;
    const bool settled = within_bound([&] {
        open = 0;
        for (const auto& group : attackers)
            for (const auto& peer : group) open += peer->closed_by_peer() ? 0 : 1;
        return open <= static_cast<std::size_t>(BUDGET_KIB * 1024 / LINE_LIMIT);
    });
    EXPECT_TRUE(settled) << open << " unfinished lines still open";
    const long held_kib = resident_kib(pid);
    if (held_kib == 0) {
        sidecar.wait_exit();
        FAIL() << "the node ended during the attack:\n" << joined(sidecar.err_lines());
    }

    // Both honest peers send a whole 8 MiB line at once, beside the held ones.
    const std::string honest_line = padded_hello();
    std::vector<std::thread> honest_senders;
    std::atomic<int> served{0};
    for (auto& peer : honest) {
        honest_senders.emplace_back([&, p = peer.get()] {
            if (p->send(honest_line) && answered_with_tip(*p, tip)) ++served;
        });
    }
    for (auto& sender : honest_senders) sender.join();
    const long peak_kib = peak_resident_kib(pid);
    EXPECT_EQ(served.load(), 2) << "an honest 8 MiB line went unanswered";

    attackers.clear();
    long after_kib = 0;
    const bool released = within_bound([&] {
        after_kib = resident_kib(pid);
        return !JUDGE_AFTER || after_kib <= idle_kib + AFTER_CLOSE_KIB;
    });

    std::cout << "P2P line budget " << BUDGET_KIB / 1024 << " MiB; resident: idle " << idle_kib / 1024
              << " MiB, peak during the attack " << peak_kib / 1024 << " MiB, with " << open
              << " lines held " << held_kib / 1024 << " MiB, after the attackers closed " << after_kib / 1024
              << " MiB\n";
    if (JUDGE_MEMORY) {
        EXPECT_LE(held_kib, idle_kib + BUDGET_KIB + SETTLED_SLACK_KIB);
        EXPECT_LE(peak_kib, idle_kib + BUDGET_KIB + PEAK_SLACK_KIB);
    }
    if (JUDGE_MEMORY && JUDGE_AFTER)
        EXPECT_TRUE(released) << "resident memory stayed at " << after_kib << " KiB after the attackers closed";
    for (auto& peer : honest) EXPECT_FALSE(peer->closed_by_peer());
    stop_cleanly(sidecar);
}

}  // namespace
}  // namespace ozra::test
