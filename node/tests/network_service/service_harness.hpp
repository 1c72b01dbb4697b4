#pragma once
// Real node services on loopback: a node over a copy of the fixture chain in
// a temporary directory, its P2P service on a runtime, raw peers that speak
// from chosen 127.x.y.z addresses, and bounded waits for what they observe.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "app/network_service/network_service.hpp"
#include "consensus/network.hpp"
#include "node_tasks/task_fixture.hpp"
#include "support/raw_socket.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::network_service::test {

namespace net = adapters::consensus_network;
namespace p2p = adapters::consensus_p2p;
using node_tasks::test::open_shared_node;
using node_tasks::test::with_node;
using ozra::test::RawSocket;
namespace rt_test = runtime::test;

// Short enough for tests, far apart enough that a busy machine keeps their order.
inline NetworkTimings test_timings() {
    NetworkTimings t;
    t.outbound_retry = std::chrono::milliseconds(100);
    return t;
}

struct ServiceNode {
    ServiceNode(runtime::Runtime& rt, std::span<const consensus::HeartbeatBlock> blocks, std::string ip = "127.0.0.1")
        : rt(rt), node(open_shared_node(dir, blocks)), ip(std::move(ip)) {}

    void start(std::vector<net::PeerAddress> peers = {}, NetworkTimings timings = test_timings(),
               std::uint16_t port = 0, std::optional<std::filesystem::path> saved = std::nullopt) {
        ServiceSettings settings;
        settings.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), port);
        settings.startup_peers = std::move(peers);
        settings.timings = timings;
        settings.saved_peers = std::move(saved);
        settings.line_budget = line_budget;
        auto news = with_node(rt, node, [](consensus_node::Node& n) { return n.subscribe_news(); });
        auto started = NetworkService::start(rt.executor(), std::move(settings), node, std::move(news), relay);
        if (!started) throw std::runtime_error(started.error().chain());
        service.emplace(std::move(*started));
    }
    void stop() {
        rt_test::run_within(rt, service->stop());
        service.reset();
    }
    std::uint16_t port() const { return service->local_address().port(); }
    net::PeerAddress address() const { return *net::PeerAddress::from_str(ip + ":" + std::to_string(port())); }
    Hash32 tip() {
        return with_node(rt, node, [](consensus_node::Node& n) { return n.chain().tip().block_hash; });
    }
    std::optional<net::PeerTarget> target(const net::PeerAddress& address) {
        for (auto& t : service->registry().targets())
            if (t.address == address) return t;
        return std::nullopt;
    }
    // The sessions with peers whose connections come from `ip`. A test looks
    // only at the sessions of its own peers: a process of another test that
    // still dials a port this node's listener has since been given may connect
    // too.
    std::vector<net::ConnectedPeer> sessions_from(const std::string& peer_ip) {
        std::vector<net::ConnectedPeer> found;
        for (auto& peer : service->registry().connected())
            if (peer.address.starts_with(peer_ip + ":")) found.push_back(std::move(peer));
        return found;
    }
    net::ConsensusRelay<RelaySender> publisher() { return net::ConsensusRelay<RelaySender>(relay); }

    runtime::Runtime& rt;
    ozra::test::TempDir dir;
    node_tasks::SharedNode node;
    std::string ip;
    RelaySender relay{net::relay_channel_capacity};
    std::size_t line_budget = net::unfinished_line_budget;  // read by `start`
    std::optional<NetworkService> service;
};

// A Hello of this network at the given tip.
inline p2p::Hello hello_at(const Hash32& tip, std::uint64_t height, std::optional<std::uint64_t> nonce = std::nullopt) {
    p2p::Hello h;
    const auto& params = consensus::chain_params();
    h.network_id = std::string(params.network_id);
    h.genesis_hash = params.genesis_hash;
    h.height = height;
    h.tip_hash = tip;
    h.node_nonce = nonce;
    return h;
}

inline std::string line_of(p2p::Envelope envelope) {
    auto line = p2p::encode_line(envelope);
    if (!line) throw std::runtime_error(line.error().chain());
    return *line;
}

// The envelopes of the complete lines in `bytes`.
inline std::vector<p2p::Envelope> envelopes_in(const std::string& bytes) {
    std::vector<p2p::Envelope> out;
    std::size_t start = 0;
    for (std::size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', start)) {
        auto decoded = p2p::decode_line(std::string_view(bytes).substr(start, lf + 1 - start));
        if (decoded) out.push_back(std::move(*decoded));
        start = lf + 1;
    }
    return out;
}

// Reads lines until one of the given kind arrives; nothing when the
// connection ended or the bound passed first.
inline std::optional<p2p::Envelope> read_envelope_of(RawSocket& socket, std::size_t kind, std::string& pending,
                                                     std::chrono::milliseconds bound = ozra::test::SOCKET_BOUND) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            auto decoded = p2p::decode_line(std::string_view(pending).substr(0, lf + 1));
            pending.erase(0, lf + 1);
            if (decoded && decoded->payload.index() == kind) return std::move(*decoded);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto part = socket.read_some(left);
        if (part.closed || part.timed_out) return std::nullopt;
        pending += part.bytes;
    }
}

inline constexpr std::size_t HELLO = 0, INVENTORY = 1, GET_BLOCKS = 2, BLOCKS = 3, COMPACT_BLOCK = 4, TRANSACTIONS = 6;

}  // namespace ozra::app::network_service::test
