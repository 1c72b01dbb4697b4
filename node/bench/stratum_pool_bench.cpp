// 64 Stratum sessions held at once by a real pool on loopback, on the long
// fixture at height 313 (16 payout addresses, four sessions each, from
// 127.0.0.1 and 127.0.0.2):
//  - a clean job reaching all 64 sessions after the tip moves, beside writing
//    that same line to 64 plain loopback sockets;
//  - share replies per second (shares of too low a difficulty: at the testnet
//    limit every accepted share is a block), beside a plain line server on
//    the same kind of runtime answering each line with the same reply;
//  - heap per session, beside a plain connection with an 8 KiB read
//    outstanding.
// Clients are plain sockets read by one thread with poll.

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "adapters/consensus_store/chain_store.hpp"
#include "app/runtime/runtime.hpp"
#include "app/runtime/task.hpp"
#include "app/stratum_pool/run_pool.hpp"
#include "bench_network.hpp"
#include "support/chain_fixture.hpp"
#include "support/temp_dir.hpp"

namespace ozra::app::stratum_pool {
namespace {

namespace asio = boost::asio;
using BenchClock = std::chrono::steady_clock;

constexpr int SESSIONS = 64;
constexpr int ADDRESSES = 16;
constexpr int SHARES_PER_SESSION = 8;
using ozra::testing::NO_CLOCK;

std::size_t pool_heap_in_use() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

std::string address_text(int index) {
    std::string address(64, 'a');
    address[0] = "0123456789abcdef"[index % 16];
    return address;
}

// Plain client sockets, each with what it has received but not yet taken.
class Clients {
public:
    ~Clients() { close_all(); }

    void connect(std::uint16_t port, const char* source) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) throw std::runtime_error("bind failed");
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
        adopt(fd);
    }

    // Room for `count` clients made at once, so that connecting them later
    // allocates nothing on this side of the heap measurements.
    explicit Clients(std::size_t count) : pending_(count), found_(count, 0) {
        fds_.reserve(count);
        for (std::string& pending : pending_) pending.reserve(1 << 16);
    }

    void adopt(int fd) {
        if (fds_.size() == pending_.size()) throw std::runtime_error("no room for another client");
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fds_.push_back(fd);
    }

    void close_all() {
        for (const int fd : fds_) ::close(fd);
        fds_.clear();
    }

    std::size_t size() const { return fds_.size(); }
    int fd(std::size_t i) const { return fds_[i]; }

    void send(std::size_t i, const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fds_[i], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads every socket until `count` lines holding `marker` have arrived on
    // each of the sockets [first, last); `seen` gets each line that holds it.
    template <class Seen>
    void wait_for(const std::string& marker, int count, std::size_t first, std::size_t last, Seen&& seen) {
        std::fill(found_.begin(), found_.end(), 0);
        std::size_t done = 0;
        const auto deadline = BenchClock::now() + std::chrono::seconds(60);
        std::vector<pollfd> polls;
        polls.reserve(last - first);
        for (std::size_t i = first; i < last; ++i) polls.push_back({fds_[i], POLLIN, 0});
        char buffer[65536];
        while (done < last - first) {
            if (BenchClock::now() > deadline) throw std::runtime_error("the lines did not arrive: " + marker);
            if (::poll(polls.data(), polls.size(), 1000) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
            for (std::size_t k = 0; k < polls.size(); ++k) {
                if (polls[k].revents == 0) continue;
                const std::size_t i = first + k;
                const ssize_t n = ::recv(fds_[i], buffer, sizeof buffer, 0);
                if (n <= 0) throw std::runtime_error("a connection ended");
                std::string& pending = pending_[i];
                pending.append(buffer, static_cast<std::size_t>(n));
                std::size_t start = 0;
                for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
                    const std::string_view line(pending.data() + start, feed - start);
                    if (line.find(marker) == std::string_view::npos) continue;
                    seen(i, line);
                    if (++found_[i] == count) ++done;
                }
                pending.erase(0, start);
            }
        }
    }

private:
    std::vector<int> fds_;
    std::vector<std::string> pending_;
    std::vector<int> found_;
};

struct JobSeen {
    std::string id;
    std::string ntime;
};

// The job id and ntime of a notification line: the 1st and 7th texts of its
// parameters.
JobSeen job_of(std::string_view line) {
    std::vector<std::string_view> texts;
    std::size_t at = line.find("\"params\":[");
    if (at == std::string_view::npos) throw std::runtime_error("not a notification");
    at += 10;
    while (texts.size() < 7) {
        const std::size_t open = line.find('"', at);
        const std::size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
        if (close == std::string_view::npos) throw std::runtime_error("not a notification");
        texts.push_back(line.substr(open + 1, close - open - 1));
        at = close + 1;
    }
    return JobSeen{std::string(texts[0]), std::string(texts[6])};
}

// The pool with 64 authorized sessions, made once for the benchmarks below.
struct Bed {
    Bed() {
        const auto& fixture = ozra::testing::long_chain_fixture();
        auto store = adapters::consensus_store::ConsensusChainStore::open(dir / "chain.sqlite3");
        if (!store) throw std::runtime_error(store.error().chain());
        auto opened = consensus_node::Node::open(std::move(*store));
        if (!opened) throw std::runtime_error(opened.error().chain());
        for (const auto& block : fixture.blocks)
            if (block.header.height <= 313) (void)opened->submit_block(block, NO_CLOCK);
        for (const auto& block : fixture.branch("stratum_era"))
            if (block.header.height > 313) above.push_back(block);
        node = std::make_shared<node_tasks::NodeMutex>(std::move(*opened));

        PoolSettings settings;
        settings.tip_check_interval = std::chrono::milliseconds(1);
        settings.max_rejections_in_a_row = std::numeric_limits<std::uint32_t>::max();
        const Hash32 miner = fixture.miner_public_key;
        WalletKey key = [this, miner]() -> std::optional<Hash32> {
            preparation_started.store(BenchClock::now().time_since_epoch().count());
            return miner;
        };
        task = start_pool(rt.executor(), PoolTask{pool, node, key,
                                                  asio::ip::make_address("127.0.0.1"), settings});
        while (!pool.view().status.listening) std::this_thread::sleep_for(std::chrono::milliseconds(5));

        // One session per address first, so that every job exists before the
        // heap is measured; then 48 more sessions on the same addresses.
        open_sessions(0, ADDRESSES);
        const std::size_t before = pool_heap_in_use();
        open_sessions(ADDRESSES, SESSIONS);
        heap_per_session = static_cast<double>(pool_heap_in_use() - before) / (SESSIONS - ADDRESSES);
    }
    ~Bed() { rt.block_on(stop_pool(task)); }

    void open_sessions(int first, int last) {
        for (int i = first; i < last; ++i) {
            clients.connect(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
            clients.send(static_cast<std::size_t>(i),
                         R"({"id":1,"method":"mining.subscribe","params":["bench"]})"
                         "\n"
                         R"({"id":2,"method":"mining.authorize","params":[")" +
                             address_text(i % ADDRESSES) + ".s" + std::to_string(i) + "\"]}\n");
        }
        clients.wait_for("\"method\":\"mining.notify\"", 1, static_cast<std::size_t>(first), static_cast<std::size_t>(last),
                         [&](std::size_t i, std::string_view line) { jobs[i] = job_of(line); });
    }

    ozra::test::TempDir dir;
    runtime::Runtime rt{3};
    node_tasks::SharedNode node;
    std::vector<consensus::HeartbeatBlock> above;  // the fixture's blocks above 313, in height order
    std::size_t next_above = 0;
    std::uint16_t port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        ::close(fd);
        return ntohs(a.sin_port);
    }();
    PoolHandle pool{PoolPreference{true, port, PoolMode::solo, 250}, std::nullopt};
    std::atomic<BenchClock::rep> preparation_started{0};
    runtime::TaskHandle task;
    Clients clients{SESSIONS};
    std::vector<JobSeen> jobs = std::vector<JobSeen>(SESSIONS);
    double heap_per_session = 0;
};

Bed& bed() {
    static Bed instance;
    return instance;
}

// A listening loopback socket and its port.
std::pair<int, std::uint16_t> plain_listener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 128);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    return {fd, ntohs(a.sin_port)};
}

void BM_PoolCleanJobToAllSessions(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    Bed& b = bed();
    double to_preparation = 0;
    double to_first = 0;
    for (auto _ : state) {
        if (b.next_above == b.above.size()) {
            state.SkipWithError("the fixture has no more blocks above the tip");
            break;
        }
        BenchClock::time_point moved;
        {
            auto locked = b.rt.block_on(b.node->lock());
            const auto submitted = locked->submit_block(b.above[b.next_above++], NO_CLOCK);
            if (!submitted || !*submitted)
                throw std::runtime_error("the fixture block did not move the tip");
            moved = BenchClock::now();
        }
        std::optional<BenchClock::time_point> first;
        b.clients.wait_for(",true]}", 1, 0, b.clients.size(), [&](std::size_t i, std::string_view line) {
            if (!first) first = BenchClock::now();
            b.jobs[i] = job_of(line);
        });
        const auto done = BenchClock::now();
        state.SetIterationTime(std::chrono::duration<double>(done - moved).count());
        to_first += std::chrono::duration<double>(*first - moved).count();
        const BenchClock::time_point prepared{BenchClock::duration{b.preparation_started.load()}};
        to_preparation += std::chrono::duration<double>(prepared - moved).count();
    }
    const double runs = static_cast<double>(state.iterations());
    // The preparation's start (the refresher asks for the wallet key first)
    // and the first session's line, both from the tip's move: the rest is the
    // spread of the delivery over the 64 sessions.
    state.counters["preparation_start_us"] =
        benchmark::Counter(to_preparation * 1e6 / runs);
    state.counters["first_session_us"] = benchmark::Counter(to_first * 1e6 / runs);
}
// The tip check runs every 1 ms here (250 ms in the program), so the time
// from the tip's move is the preparation and the delivery.
BENCHMARK(BM_PoolCleanJobToAllSessions)->UseManualTime()->Iterations(7)->Unit(benchmark::kMicrosecond);

// The baseline: one notify line written to 64 plain loopback sockets and read
// on the other side by the same reader.
void BM_PoolCleanJobBaselinePlainSockets(benchmark::State& state) {
    const auto [listener, port] = plain_listener();
    Clients readers(SESSIONS);
    std::vector<int> writers;
    for (int i = 0; i < SESSIONS; ++i) {
        readers.connect(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        writers.push_back(fd);
    }
    const std::string line = R"({"id":null,"method":"mining.notify","params":["2",")" + std::string(64, '0') +
                             R"(",")" + std::string(162, 'c') + R"(",")" + std::string(38, 'd') +
                             R"(",[],"20000000","1d3fffff","6553f100",true]})"
                             "\n";
    for (auto _ : state) {
        const auto start = BenchClock::now();
        for (const int fd : writers) {
            if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
                throw std::runtime_error("short write");
        }
        readers.wait_for(",true]}", 1, 0, readers.size(), [](std::size_t, std::string_view) {});
        state.SetIterationTime(std::chrono::duration<double>(BenchClock::now() - start).count());
    }
    for (const int fd : writers) ::close(fd);
    ::close(listener);
}
BENCHMARK(BM_PoolCleanJobBaselinePlainSockets)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Each of the 64 sessions sends 8 shares at once and reads the 8 replies.
void BM_PoolShareReplies(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    Bed& b = bed();
    std::uint32_t nonce = 0;
    std::vector<std::string> batches(SESSIONS);
    for (auto _ : state) {
        for (std::size_t i = 0; i < b.clients.size(); ++i) {
            std::string& batch = batches[i];
            batch.clear();
            for (int k = 0; k < SHARES_PER_SESSION; ++k) {
                char nonce_text[9];
                std::snprintf(nonce_text, sizeof nonce_text, "%08x", nonce++);
                batch += R"({"id":9,"method":"mining.submit","params":["s",")" + b.jobs[i].id + R"(","00000000",")" +
                         b.jobs[i].ntime + R"(",")" + nonce_text + "\"]}\n";
            }
            b.clients.send(i, batch);
        }
        b.clients.wait_for("\"error\":[", SHARES_PER_SESSION, 0, b.clients.size(), [](std::size_t, std::string_view) {});
    }
    state.counters["replies_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * SESSIONS * SHARES_PER_SESSION, benchmark::Counter::kIsRate);
    const auto view = b.pool.view();
    std::uint64_t stale = 0;
    for (const auto& miner : view.miners) stale += miner.stale;
    // Every share must have been judged in full, not turned away as stale.
    if (stale != 0) state.SkipWithError("shares were stale");
}
BENCHMARK(BM_PoolShareReplies)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A plain line server on a runtime like the pool's: each connection reads
// into an 8 KiB buffer and answers every line with the pool's reply line.
asio::awaitable<void> echo_lines(asio::ip::tcp::socket socket) {
    static const std::string reply = R"({"error":[23,"Low difficulty share",null],"id":9,"result":null})"
                                     "\n";
    std::string buffer(8192, '\0');
    std::size_t held = 0;
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer.data() + held, buffer.size() - held),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        held += n;
        std::size_t lines = 0;
        std::size_t start = 0;
        for (std::size_t feed; (feed = std::string_view(buffer.data(), held).find('\n', start)) != std::string::npos;
             start = feed + 1)
            ++lines;
        std::memmove(buffer.data(), buffer.data() + start, held - start);
        held -= start;
        // One write per reply, as the pool writes each message.
        for (std::size_t k = 0; k < lines; ++k) {
            co_await asio::async_write(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }
}

struct EchoBed {
    EchoBed() {
        acceptor.open(asio::ip::tcp::v4());
        acceptor.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        connect(0, ADDRESSES);
        const std::size_t before = pool_heap_in_use();
        connect(ADDRESSES, SESSIONS);
        heap_per_connection = static_cast<double>(pool_heap_in_use() - before) / (SESSIONS - ADDRESSES);
    }
    // The clients' end of stream ends every connection's task.
    ~EchoBed() {
        clients.close_all();
        for (const auto& handle : tasks) (void)rt.block_on(handle.join());
    }

    void connect(int first, int last) {
        for (int i = first; i < last; ++i) {
            clients.connect(port, i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
            asio::ip::tcp::socket socket(rt.executor());
            acceptor.accept(socket);
            socket.set_option(asio::ip::tcp::no_delay(true));
            tasks.push_back(runtime::spawn(rt.executor(), echo_lines(std::move(socket))));
            clients.send(static_cast<std::size_t>(i), "hello\n");
        }
        clients.wait_for("\"error\":[", 1, static_cast<std::size_t>(first), static_cast<std::size_t>(last),
                         [](std::size_t, std::string_view) {});
    }

    runtime::Runtime rt{3};
    asio::ip::tcp::acceptor acceptor{rt.executor()};
    std::uint16_t port = 0;
    Clients clients{SESSIONS};
    std::vector<runtime::TaskHandle> tasks = [] {
        std::vector<runtime::TaskHandle> all;
        all.reserve(SESSIONS);
        return all;
    }();
    double heap_per_connection = 0;
};

void BM_PoolShareRepliesBaselinePlainLines(benchmark::State& state) {
    EchoBed echo;
    std::uint32_t nonce = 0;
    std::vector<std::string> batches(SESSIONS);
    for (auto _ : state) {
        for (std::size_t i = 0; i < echo.clients.size(); ++i) {
            std::string& batch = batches[i];
            batch.clear();
            for (int k = 0; k < SHARES_PER_SESSION; ++k) {
                char nonce_text[9];
                std::snprintf(nonce_text, sizeof nonce_text, "%08x", nonce++);
                batch += R"({"id":9,"method":"mining.submit","params":["s","1","00000000","6553f100",")" +
                         std::string(nonce_text) + "\"]}\n";
            }
            echo.clients.send(i, batch);
        }
        echo.clients.wait_for("\"error\":[", SHARES_PER_SESSION, 0, echo.clients.size(),
                              [](std::size_t, std::string_view) {});
    }
    state.counters["replies_per_s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * SESSIONS * SHARES_PER_SESSION, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PoolShareRepliesBaselinePlainLines)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Heap bytes one more session costs once its address's job exists, beside a
// plain connection holding an 8 KiB read outstanding (both measured while
// 48 more connections open, after 16 were already open).
void BM_PoolMemoryPerSession(benchmark::State& state) {
    if (!bench::require_testnet(state)) return;
    const double session = bed().heap_per_session;
    double plain = 0;
    {
        EchoBed echo;
        plain = echo.heap_per_connection;
    }
    for (auto _ : state) benchmark::DoNotOptimize(session);
    state.counters["heap_bytes_per_session"] = session;
    state.counters["baseline_heap_bytes_per_plain_connection"] = plain;
}
BENCHMARK(BM_PoolMemoryPerSession)->Iterations(1);

}  // namespace
}  // namespace ozra::app::stratum_pool
