// The real ozra-sidecar under a flood of transactions whose signatures fail:
// eight peers from distinct loopback addresses send them as fast as the node
// reads, while the status route keeps answering and an honest transfer from
// a ninth peer is admitted (the node relays it back to its sender). How much
// slower the status answers during the flood is a figure for
// scripts/measure_flood, which runs this case on a Release build: a ratio of
// two latencies depends on the machine's load, not on the node alone.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_p2p/line.hpp"
#include "consensus/hashing.hpp"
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

constexpr int FLOODERS = 8;
constexpr std::size_t PER_ENVELOPE = 256;

double status_seconds(std::uint16_t port) {
    const auto start = steady_clock::now();
    const std::string answer = http_get(port, "/api/status");
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    if (!answer.starts_with("HTTP/1.1 200 ")) throw std::runtime_error("status answered " + answer.substr(0, 40));
    return seconds;
}

double median_status_seconds(std::uint16_t port, int samples) {
    std::vector<double> seen;
    for (int i = 0; i < samples; ++i) seen.push_back(status_seconds(port));
    std::sort(seen.begin(), seen.end());
    return seen[seen.size() / 2];
}

TEST(SidecarFlood, BadSignaturesFromEightPeersLeaveStatusAnsweredAndAnHonestTransferAdmitted) {
    NodeDir dir;
    store_fixture_chain(dir.data_dir());
    const auto blocks = cn::main_up_to(30);
    const consensus::HeartbeatBlock& tip = blocks.back();

    // The recipient's outputs at the tip: the first pays the honest transfer,
    // the others carry the bad ones, each a valid spend but for its signature.
    TempDir scratch;
    auto node = cn::open_node(scratch, blocks);
    const auto& payer = cn::keys().recipient;
    const auto owned = cn::outputs_of(node.tip_state(), cn::address_of(payer));
    ASSERT_GE(owned.size(), 2u);
    const Hash32 elsewhere = cn::address_of(cn::keys().side_miner);
    const consensus::Transaction honest =
        cn::transfer(payer, owned[0].first, owned[0].second.value, elsewhere, 1'000, 500);
    const Hash32 honest_id = consensus::transaction_id(honest);
    std::vector<std::string> bad_lines;
    for (std::size_t line = 0; line < 32; ++line) {
        p2p::Transactions batch;
        for (std::size_t i = 0; i < PER_ENVELOPE; ++i) {
            const auto& [outpoint, output] = owned[1 + (line + i) % (owned.size() - 1)];
            consensus::Transaction tx = cn::transfer(payer, outpoint, output.value, elsewhere, 1'000 + line, 500);
            // A low byte of S: still below the group order, so each costs a
            // whole verification; the counter makes every one new.
            auto& signature = std::get<consensus::Witness::Key>(tx.inputs[0].witness.value).signature;
            signature[32 + i % 24] ^= static_cast<std::uint8_t>(1 + (line * 43 + i / 24) % 255);
            batch.transactions.push_back(std::move(tx));
        }
        bad_lines.push_back(line_of(p2p::Envelope{std::move(batch)}));
    }

    SidecarProcess sidecar(dir.args(), dir.env());
    const auto banner = sidecar.wait_for_banner();
    const double idle = median_status_seconds(banner.operator_port, 15);

    std::atomic<bool> stop{false};
    std::atomic<int> ended{0};
    std::vector<std::atomic<std::size_t>> sent(FLOODERS);
    std::vector<std::thread> flooders;
    // A failed assertion or a throw below still stops and joins the flooders,
    // so the case reports its failure instead of ending in std::terminate.
    struct JoinAll {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~JoinAll() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{stop, flooders};
    for (int f = 0; f < FLOODERS; ++f) {
        flooders.emplace_back([&, f] {
            try {
                RawSocket peer = joined_peer(banner.p2p_port, "127." + std::to_string(61 + f) + ".0.1", tip);
                for (std::size_t n = f; !stop; ++n) {
                    const std::string& line = bad_lines[n % bad_lines.size()];
                    if (!peer.send(line)) break;
                    sent[f] += line.size();
                }
            } catch (const std::exception&) {
            }
            ++ended;
        });
    }
    // Underway once every flooder has sent far more than the socket buffers
    // hold, so the node has been reading and checking from all eight.
    constexpr std::size_t UNDERWAY = 4 << 20;
    const auto deadline = steady_clock::now() + PROCESS_BOUND;
    while (std::any_of(sent.begin(), sent.end(), [](const auto& s) { return s.load() < UNDERWAY; })) {
        if (ended > 0 || steady_clock::now() > deadline) {
            FAIL() << "the flood never got going: a flooder was refused or starved";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // paces the looks only
    }
    const double flooded = median_status_seconds(banner.operator_port, 15);

    std::optional<RawSocket> joined;
    try {
        joined.emplace(joined_peer(banner.p2p_port, "127.70.0.1", tip));
    } catch (const std::exception& e) {
        FAIL() << "the honest peer could not join during the flood: " << e.what();
    }
    RawSocket& honest_peer = *joined;
    ASSERT_TRUE(honest_peer.send(line_of(p2p::Envelope{p2p::Transactions{{honest}}})))
        << "the node closed the honest peer's connection";
    bool admitted = false;
    std::string pending;
    const auto relay_deadline = steady_clock::now() + PROCESS_BOUND;
    while (!admitted && steady_clock::now() < relay_deadline) {
        const auto part = honest_peer.read_some();
        if (part.closed || part.timed_out) break;
        pending += part.bytes;
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            auto envelope = p2p::decode_line(std::string_view(pending).substr(0, lf + 1));
            pending.erase(0, lf + 1);
            const auto* relayed = envelope ? envelope->get_if<p2p::Transactions>() : nullptr;
            if (relayed)
                for (const auto& tx : relayed->transactions) admitted |= consensus::transaction_id(tx) == honest_id;
        }
    }
    stop = true;
    for (auto& flooder : flooders) flooder.join();

    // scripts/measure_flood reads this line.
    std::cout << "status median: idle " << idle * 1e3 << " ms, during the flood " << flooded * 1e3 << " ms ("
              << flooded / idle << " times)\n";
    EXPECT_TRUE(admitted) << "the honest transfer was not relayed back";
    sidecar.signal(SIGTERM);
    const ExitStatus status = sidecar.wait_exit();
    EXPECT_TRUE(status.exited && status.code == 0) << status.code;
}

}  // namespace
}  // namespace ozra::test
