// The P2P service beside baselines measured in the same run: compact blocks
// relayed by a running service to 64 connected loopback peers against the
// same bytes written by one thread to 64 plain loopback sockets; and the
// resident memory that one idle connection of the service costs against one
// plain accepted socket held open.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "../tests/support/chain_fixture.hpp"
#include "adapters/consensus_p2p/line.hpp"
#include "adapters/consensus_store/chain_store.hpp"
#include "app/network_service/network_service.hpp"
#include "app/runtime/runtime.hpp"
#include "bench_network.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ozra;
namespace ns = app::network_service;
namespace p2p = adapters::consensus_p2p;

constexpr int PEERS = 64;

// Returns a connected, blocking socket that the caller has to close. The source address is bound
// first, so the other end sees the connection coming from `source`. The local port stays zero and
// the kernel picks a free one.
int connect_from(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0)
        throw std::runtime_error("connecting from " + source + " failed");
    return fd;
}

// Peer i speaks from its own /16 so that no per-address limit applies.
std::string source_of(int i) { return "127." + std::to_string(100 + i / 8) + ".0." + std::to_string(1 + i % 8); }

// Reads every socket until each has received `bytes` more bytes.
void drain(const std::vector<int>& fds, std::size_t bytes) {
    // Bytes each socket still owes, in the order of `fds`. `bytes` must be above zero, since a
    // socket only counts as finished when a read brings its entry down to zero.
    std::vector<std::size_t> left(fds.size(), bytes);
    std::vector<pollfd> wanted(fds.size());
    std::vector<char> buffer(1 << 16);
    std::size_t open = fds.size();
    while (open > 0) {
        // poll skips entries with a negative descriptor, so a socket that has its full share no
        // longer wakes the loop, even if more data waits on it.
        for (std::size_t i = 0; i < fds.size(); ++i) wanted[i] = {left[i] ? fds[i] : -1, POLLIN, 0};
        // The 20 seconds bound one stretch of silence across all the sockets, not the whole drain.
        if (::poll(wanted.data(), wanted.size(), 20'000) <= 0) throw std::runtime_error("peers starved");
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Hang-ups and errors go on to recv as well, which then returns zero or less and
            // reports the lost peer.
            if (!(wanted[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            // Capping the read at what is left keeps the subtraction below from wrapping and
            // leaves any later bytes in the socket for the next drain.
            const ssize_t n = ::recv(fds[i], buffer.data(), std::min(buffer.size(), left[i]), 0);
            if (n <= 0) throw std::runtime_error("a peer was disconnected");
            left[i] -= static_cast<std::size_t>(n);
            if (left[i] == 0) --open;
        }
    }
}

// Reads one byte at a time so that nothing after the newline is taken from the socket. Returns the
// length with the newline counted; a close or an error before it throws.
std::size_t read_line(int fd) {
    std::size_t n = 0;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        ++n;
        if (c == '\n') return n;
    }
    throw std::runtime_error("no line");
}

// A running service over a fresh chain store in a temporary directory. The constructor opens the
// store, wraps the node in its mutex, subscribes to its news and only then starts the service; the
// destructor stops it while the runtime can still run the coroutine.
struct Service {
    Service() : rt(4) {
        auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
        auto node = app::consensus_node::Node::open(std::move(*store));
        shared = std::make_shared<app::node_tasks::NodeMutex>(std::move(*node));
        ns::ServiceSettings settings;
        // Port 0 lets the kernel choose a free port, which the benchmarks read back through
        // local_address().
        settings.listen = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        // The bench peers connect and read but never send a line, so this wait is set far longer
        // than a run.
        settings.timings.read.first_line = std::chrono::hours(1);
        // Subscribing needs the node mutex, which is awaited, hence the small coroutine. The node
        // is passed as a parameter so that the coroutine frame holds its own reference.
        auto news = rt.block_on(
            [](app::node_tasks::SharedNode n) -> boost::asio::awaitable<app::consensus_node::NewsReceiver> {
                // The guard is a temporary, so the mutex is held for this one call.
                co_return (co_await n->lock())->subscribe_news();
            }(shared));
        auto started = ns::NetworkService::start(rt.executor(), std::move(settings), shared, std::move(news), relay);
        if (!started) throw std::runtime_error(started.error().chain());
        service.emplace(std::move(*started));
    }
    ~Service() {
        rt.block_on(service->stop());
        service.reset();
    }
    // Members are destroyed from the last to the first, so the directory with the database goes
    // after the runtime and this struct's hold on the node.
    ozra::test::TempDir dir;
    app::runtime::Runtime rt;
    app::node_tasks::SharedNode shared;
    ns::RelaySender relay{1024};
    // Optional because the service can only be started in the constructor body, once the members
    // above exist, and has to be emptied by hand after stop().
    std::optional<ns::NetworkService> service;
};

void BM_RelayCompactBlocksTo64Peers(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    const auto& fixture = testing::chain_fixture();
    const auto compact = std::make_shared<const p2p::Envelope>(
        p2p::Envelope{p2p::CompactBlock::from_block(fixture.main().back())});
    const std::size_t line = p2p::encode_line(*compact)->size();
    constexpr int BATCH = 100;
    Service s;
    std::vector<int> peers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(connect_from(source_of(i), s.service->local_address().port()));
        // drain counts bytes, not messages, so a Hello left in the socket would be taken for part
        // of the first batch.
        read_line(peers.back());  // our Hello: the session runs
    }
    for (auto _ : state) {
        // Each block is encoded once where it is published, as the relay does.
        for (int b = 0; b < BATCH; ++b) s.relay.send(*adapters::consensus_network::RelayedEnvelope::encode(compact));
        // Waiting here puts delivery to the slowest peer inside the measured time and lets no more
        // than one batch be outstanding.
        drain(peers, line * BATCH);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH * PEERS * line);
    // A block counts once however many peers get it, so an iteration adds 100 here, while the byte
    // figure above counts all 64 copies.
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                                                        benchmark::Counter::kIsRate);
    for (int fd : peers) ::close(fd);
}
// Wall time is used because the sending happens on the runtime's threads, which the CPU time of
// the benchmark thread would miss.
BENCHMARK(BM_RelayCompactBlocksTo64Peers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same lines written by one thread to 64 plain sockets.
void BM_RelayBaselinePlainSockets(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    const auto& fixture = testing::chain_fixture();
    const std::string text =
        *p2p::encode_line(p2p::Envelope{p2p::CompactBlock::from_block(fixture.main().back())});
    constexpr int BATCH = 100;
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, PEERS);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::vector<int> peers, servers;
    for (int i = 0; i < PEERS; ++i) {
        peers.push_back(connect_from(source_of(i), ntohs(address.sin_port)));
        // The kernel completes a loopback connect from the listen backlog, so one thread can
        // connect and then accept. Doing so in turn pairs peers[i] with servers[i].
        servers.push_back(::accept(listener, nullptr, nullptr));
    }
    for (auto _ : state) {
        // The sockets block, so writing has to run beside the drain: on one thread, send could
        // fill the socket buffers and wait for a reader that never comes.
        std::thread writer([&] {
            for (int b = 0; b < BATCH; ++b)
                for (int fd : servers) {
                    std::string_view rest = text;
                    while (!rest.empty()) {
                        // send may take only part of the line, so the loop goes on with the rest.
                        // MSG_NOSIGNAL turns a closed peer into an error return instead of a
                        // SIGPIPE that would end the process.
                        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
                        if (n <= 0) return;
                        rest.remove_prefix(static_cast<std::size_t>(n));
                    }
                }
        });
        drain(peers, text.size() * BATCH);
        writer.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH * PEERS * text.size());
    state.counters["blocks_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BATCH,
                                                        benchmark::Counter::kIsRate);
    for (int fd : peers) ::close(fd);
    for (int fd : servers) ::close(fd);
    ::close(listener);
}
BENCHMARK(BM_RelayBaselinePlainSockets)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second field of statm is the resident set in pages: 2,500 pages of 4,096 bytes give
// 10,240,000. It covers the whole process, the bench's own peer side included, but not socket
// buffers in the kernel.
std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

constexpr int IDLE = 128;  // the inbound ceiling

void BM_IdleConnectionMemory(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    for (auto _ : state) {
        Service s;
        // Taken after the service has started, so its fixed cost stays out of the figure per
        // connection.
        const std::size_t before = resident_bytes();
        std::vector<int> peers;
        for (int i = 0; i < IDLE; ++i) {
            peers.push_back(connect_from(source_of(i), s.service->local_address().port()));
            read_line(peers.back());
        }
        const std::size_t after = resident_bytes();
        // The sizes are unsigned, so a resident set that shrank is reported as 0 instead of
        // wrapping. Growth of 2,621,440 bytes over 128 connections gives 20,480 each.
        state.counters["rss_bytes_per_connection"] =
            static_cast<double>(after > before ? after - before : 0) / IDLE;
        for (int fd : peers) ::close(fd);
    }
}
// One iteration, because memory freed by a first round may stay with the allocator and be reused,
// which would make a second round look cheaper.
BENCHMARK(BM_IdleConnectionMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Baseline: plain accepted sockets held open, each with a Hello-sized line sent.
void BM_IdleConnectionMemoryBaseline(benchmark::State& state) {
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, IDLE);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        const std::size_t before = resident_bytes();
        std::vector<int> peers, servers;
        const std::string hello(300, 'h');
        for (int i = 0; i < IDLE; ++i) {
            peers.push_back(connect_from(source_of(i), ntohs(address.sin_port)));
            servers.push_back(::accept(listener, nullptr, nullptr));
            (void)::send(servers.back(), (hello + "\n").data(), hello.size() + 1, MSG_NOSIGNAL);
            // Returns on the newline sent after the 300 bytes, so each connection has carried its
            // line before memory is read again.
            read_line(peers.back());
        }
        const std::size_t after = resident_bytes();
        state.counters["rss_bytes_per_connection"] =
            static_cast<double>(after > before ? after - before : 0) / IDLE;
        for (int fd : peers) ::close(fd);
        for (int fd : servers) ::close(fd);
        ::close(listener);
    }
}
BENCHMARK(BM_IdleConnectionMemoryBaseline)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
