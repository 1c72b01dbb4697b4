// The outbound loops as the node runs them, over real loopback sockets: host
// names answered by a resolver of the test's own (no address, an error, no
// answer in time, two addresses of which the first refuses, and no answer at
// all while the service stops), and the single attempt a discovered target
// gets while a configured one is dialled again.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "network_service/service_harness.hpp"

namespace ozra::app::network_service::test {
namespace {

using boost::asio::ip::tcp;

// Answers every host name the same way and notes each question; without an
// answer it keeps the callbacks, as a resolver that hangs would.
class TestResolver {
public:
    explicit TestResolver(std::optional<ResolvedHost> answer) : shared_(std::make_shared<Shared>(std::move(answer))) {}

    HostResolver resolver() const {
        return [shared = shared_](const boost::asio::any_io_executor&, const std::string& host, const std::string& port,
                                  std::function<void(ResolvedHost)> done) {
            std::unique_lock lock(shared->mutex);
            shared->asked.push_back(host + " " + port);
            if (!shared->answer) {
                shared->unanswered.push_back(std::move(done));
                return;
            }
            const ResolvedHost answer = *shared->answer;
            lock.unlock();
            done(answer);
        };
    }
    std::vector<std::string> asked() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->asked;
    }
    // Ends the resolutions still open, as a resolver that comes back late.
    void answer_late(const ResolvedHost& answer) {
        std::vector<std::function<void(ResolvedHost)>> open;
        {
            std::lock_guard lock(shared_->mutex);
            open.swap(shared_->unanswered);
        }
        for (auto& done : open) done(answer);
    }

private:
    struct Shared {
        explicit Shared(std::optional<ResolvedHost> a) : answer(std::move(a)) {}
        mutable std::mutex mutex;
        std::optional<ResolvedHost> answer;
        std::vector<std::string> asked;
        std::vector<std::function<void(ResolvedHost)>> unanswered;
    };
    std::shared_ptr<Shared> shared_;
};

// A loopback port at `ip` that counts the connections it takes and closes
// each at once; or, not listening, one that refuses every connection.
class CountingListener {
public:
    CountingListener(const std::string& ip, bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            (listening && ::listen(fd_, 16) != 0)) {
            throw std::runtime_error("opening a loopback port at " + ip + " failed");
        }
        address_ = *net::PeerAddress::from_str(ip + ":" + std::to_string(ntohs(address.sin_port)));
        ip_ = ip;
        if (listening) thread_ = std::thread([this] { take_connections(); });
    }
    ~CountingListener() {
        ::shutdown(fd_, SHUT_RDWR);  // ends a blocked accept
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    const net::PeerAddress& address() const { return *address_; }
    tcp::endpoint endpoint() const { return tcp::endpoint(boost::asio::ip::make_address(ip_), address_->ip_socket_address()->port); }
    int accepted() const { return accepted_.load(); }

private:
    void take_connections() {
        for (;;) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Counted before the close that the dialling side sees.
            accepted_.fetch_add(1);
            ::close(connection);
        }
    }

    int fd_ = -1;
    std::string ip_;
    std::optional<net::PeerAddress> address_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

const net::PeerAddress NAMED = *net::PeerAddress::from_str("peer.node.test:9444");

TEST(OutboundLoop, HostNamesThatDoNotResolveRecordTheirOutcomeAndAreRetried) {
    struct Case {
        const char* what;
        std::optional<ResolvedHost> answer;  // none: no answer in time
        std::string recorded;
    };
    const Case cases[] = {
        {"no address", ResolvedHost{std::vector<tcp::endpoint>{}}, "the host has no addresses"},
        {"a resolver error", ResolvedHost{Unexpected<Error>{Error("Name or service not known")}},
         "Name or service not known"},
        {"no answer in time", std::nullopt, "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        runtime::Runtime rt(4);
        TestResolver names(c.answer);
        ServiceNode b(rt, {}, "127.0.0.2");
        NetworkTimings timings = test_timings();
        timings.resolver = names.resolver();
        timings.resolve_timeout = std::chrono::milliseconds(200);
        b.start({NAMED}, timings);
        rt_test::await_condition([&] { return b.target(NAMED)->last_error.has_value(); }, "the first outcome");
        EXPECT_EQ(b.target(NAMED)->last_error, std::optional(c.recorded));
        EXPECT_TRUE(b.target(NAMED)->last_attempt.has_value());
        EXPECT_FALSE(b.target(NAMED)->connected);
        // A configured target stays and is asked for again.
        rt_test::await_condition([&] { return names.asked().size() >= 3; }, "the retries");
        EXPECT_EQ(names.asked()[0], "peer.node.test 9444");
        EXPECT_EQ(b.target(NAMED)->last_error, std::optional(c.recorded));
        b.stop();
        // Any answer after the stop finds nobody waiting.
        names.answer_late(std::vector<tcp::endpoint>{});
    }
}

TEST(OutboundLoop, ResolvedAddressesAreTriedInOrder) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, {});
    a.start();
    CountingListener refusing("127.0.0.3", false);
    const tcp::endpoint accepting(boost::asio::ip::make_address(a.ip), a.port());
    TestResolver names(ResolvedHost{std::vector{refusing.endpoint(), accepting}});
    ServiceNode b(rt, {}, "127.0.0.2");
    NetworkTimings timings = test_timings();
    timings.resolver = names.resolver();
    b.start({NAMED}, timings);
    rt_test::await_condition([&] { return b.target(NAMED)->connected; }, "the connection to the second address");
    EXPECT_FALSE(b.target(NAMED)->last_error);
    b.stop();
    a.stop();
}

// The system resolver, on the one name every machine answers from its own
// hosts file.
TEST(OutboundLoop, SystemResolverAnswersLocalhost) {
    runtime::Runtime rt(4);
    ServiceNode a(rt, {});
    a.start();
    ServiceNode b(rt, {}, "127.0.0.2");
    const net::PeerAddress named = *net::PeerAddress::from_str("localhost:" + std::to_string(a.port()));
    b.start({named});
    rt_test::await_condition([&] { return b.target(named)->connected; }, "the connection to localhost");
    EXPECT_FALSE(b.target(named)->last_error);
    b.stop();
    a.stop();
}

// The limit is far beyond the test's own bound: only the stop can end the
// resolution, and it must not wait for the resolver.
TEST(OutboundLoop, StopEndsALoopWhoseResolutionHangs) {
    runtime::Runtime rt(4);
    TestResolver names(std::nullopt);
    ServiceNode b(rt, {}, "127.0.0.2");
    NetworkTimings timings = test_timings();
    timings.resolver = names.resolver();
    timings.resolve_timeout = std::chrono::hours(1);
    b.start({NAMED}, timings);
    rt_test::await_condition([&] { return names.asked().size() == 1; }, "the resolution under way");
    // While it resolves, nothing is recorded on the target.
    EXPECT_FALSE(b.target(NAMED)->last_attempt);
    EXPECT_FALSE(b.target(NAMED)->last_error);
    b.stop();
    rt_test::await_condition([&] { return b.node.use_count() == 1; }, "every task of the stopped service ended");
    names.answer_late(std::vector<tcp::endpoint>{tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9)});
    EXPECT_EQ(names.asked().size(), 1u);
}

// A configured target beside them is dialled again and again; by the time it
// was dialled twice more after both discovered targets left, a second
// attempt of theirs would have come.
TEST(OutboundLoop, DiscoveredTargetsGetOneAttempt) {
    runtime::Runtime rt(4);
    CountingListener configured("127.0.0.5", true);
    CountingListener reachable("127.6.0.1", true);  // takes the connection, then closes it
    CountingListener refusing("127.7.0.1", false);
    ServiceNode b(rt, {}, "127.0.0.2");
    b.start({configured.address()});
    for (const CountingListener* discovered : {&reachable, &refusing}) {
        ASSERT_TRUE(b.service->registry().discover_target(discovered->address(), std::nullopt));
        EXPECT_EQ(b.target(discovered->address())->source, "discovered");
    }
    rt_test::await_condition(
        [&] { return !b.target(reachable.address()) && !b.target(refusing.address()); },
        "the discovered targets' removal after their attempt");
    EXPECT_EQ(reachable.accepted(), 1);
    const int dialled = configured.accepted();
    rt_test::await_condition([&] { return configured.accepted() >= dialled + 2; }, "two more attempts elsewhere");
    EXPECT_EQ(reachable.accepted(), 1);
    EXPECT_TRUE(b.target(configured.address()));
    b.stop();
}

}  // namespace
}  // namespace ozra::app::network_service::test
