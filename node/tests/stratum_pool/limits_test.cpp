// Connection slots, line limits, rejections in a row, deadlines and hostile
// lines over real loopback sockets.

#include <gtest/gtest.h>

#include <vector>

#include "app/stratum_pool/connection_slots.hpp"
#include "stratum_pool/pool_rig.hpp"
#include "stratum_pool/stratum_client.hpp"

namespace ozra::app::stratum_pool::test {
namespace {

using stratum_client::Client;

// The socket tests each start their own PoolRig, open clients on its port and tell a live session
// from a dropped one by whether it answers a small request or gets closed. Two tests need no
// socket: one pins the default settings, the other drives ConnectionSlots directly. The numbers in
// the socket tests follow those defaults unless a test passes settings of its own. The last test
// takes one pool through several changes of its settings, and each step there builds on the port
// and clients left by the step before.
const std::string EXTRANONCE = R"({"id":1,"method":"mining.extranonce.subscribe","params":[]})";
const std::string EXTRANONCE_REPLY = R"({"error":null,"id":1,"result":true})";

// True means that the pool has given the connection a session, which a successful connect alone
// does not show: a client over the limit connects too and is closed afterwards. A missing reply
// compares unequal to the text, so silence or a close gives false.
bool answers(Client& client) { return client.send_line(EXTRANONCE) && client.read_line() == EXTRANONCE_REPLY; }

TEST(StratumLimits, DefaultsAreNamedOnce) {
    // The tests below use these values as plain numbers, such as the 33rd client, 16385 bytes or
    // the 100th rejection. Whoever changes a default has to change those numbers as well.
    const PoolSettings d;
    EXPECT_EQ(d.max_connections, 64u);
    EXPECT_EQ(d.max_connections_per_ip, 32u);
    EXPECT_EQ(d.max_line_bytes, 16384u);
    EXPECT_EQ(d.read_buffer_bytes, 8192u);
    EXPECT_EQ(d.max_rejections_in_a_row, 100u);
    EXPECT_EQ(d.max_sent_jobs, 16u);
    EXPECT_EQ(d.max_payout_addresses, 16u);
    EXPECT_EQ(d.authorize_deadline, 60s);
    EXPECT_EQ(d.idle_deadline, 900s);
    EXPECT_EQ(d.write_deadline, 30s);
    EXPECT_EQ(d.tip_check_interval, 250ms);
    EXPECT_EQ(d.work_renewal_age, 30s);
    EXPECT_EQ(d.accept_pause, 100ms);
}

TEST(ConnectionSlots, CountsPerAddressAndInAll) {
    const auto a = boost::asio::ip::make_address("127.0.0.1");
    const auto b = boost::asio::ip::make_address("127.0.0.2");
    const auto c = boost::asio::ip::make_address("127.0.0.3");
    const auto v6 = boost::asio::ip::make_address("::ffff:127.0.0.1");
    // The first number bounds the total, the second each address. Address a stops at 32 while the
    // total is still 32; b then brings the total to 64, so c is refused although it holds no slot
    // itself.
    ConnectionSlots slots(64, 32);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(slots.acquire(a));
    EXPECT_FALSE(slots.acquire(a));
    EXPECT_TRUE(slots.acquire(v6));  // another key than its IPv4 form
    // Giving back the only slot of an address removes its entry, which leaves a alone in the
    // table. It also brings the total back to 32, so that b can take its full 32 below.
    slots.release(v6);
    EXPECT_EQ(slots.entries(), 1u);
    for (int i = 0; i < 32; ++i) ASSERT_TRUE(slots.acquire(b));
    EXPECT_FALSE(slots.acquire(c));
    EXPECT_EQ(slots.entries(), 2u);  // the refused newcomer leaves no entry
    // One slot less for a lowers the total from 64 to 63, which is enough to let c in. Address a
    // keeps its entry with 31 slots.
    slots.release(a);
    EXPECT_TRUE(slots.acquire(c));
    slots.release(c);
    slots.release(c);  // never below zero
    EXPECT_EQ(slots.count(c), 0u);
    EXPECT_EQ(slots.entries(), 2u);
}

TEST(StratumLimits, ThirtyThirdPerAddressAndSixtyFifthOverall) {
    PoolRig rig;
    std::vector<Client> clients;
    // Each client gets its answer before the next one connects, so its slot is known to be taken
    // and the 33rd is really the one over the limit.
    for (int i = 0; i < 32; ++i) {
        clients.emplace_back(rig.port, "127.0.0.1");
        ASSERT_TRUE(answers(clients.back())) << i;
    }
    // Only 32 of 64 slots are in use here, so this refusal can come from the limit per address
    // alone.
    Client thirty_third(rig.port, "127.0.0.1");
    EXPECT_TRUE(thirty_third.wait_closed());
    Client other(rig.port, "127.0.0.2");
    EXPECT_TRUE(answers(other));
    for (int i = 0; i < 31; ++i) {
        clients.emplace_back(rig.port, "127.0.0.2");
        ASSERT_TRUE(answers(clients.back())) << i;
    }
    Client sixty_fifth(rig.port, "127.0.0.3");
    EXPECT_TRUE(sixty_fifth.wait_closed());
    EXPECT_EQ(rig.miners(), 64u);
    // A freed slot is taken again, by its own address or a new one.
    clients.front().close();
    // The pool learns of the closed socket in its own time. Connecting before the row is gone
    // could still find all 64 slots taken.
    ASSERT_TRUE(eventually([&] { return rig.miners() == 63; }));
    Client again(rig.port, "127.0.0.3");
    EXPECT_TRUE(answers(again));
    clients[1].close();
    ASSERT_TRUE(eventually([&] { return rig.miners() == 63; }));
    Client same(rig.port, "127.0.0.1");
    EXPECT_TRUE(answers(same));
}

TEST(StratumLimits, LineLengthWithAndWithoutLineFeed) {
    PoolRig rig;
    // The total counts the line feed that send_line adds, so padded(16384) returns 16383
    // characters. The spaces at the end are JSON whitespace and leave the request valid. The total
    // must be larger than the request, since the subtraction is unsigned.
    const auto padded = [](std::size_t total_with_feed) {
        std::string line = EXTRANONCE;
        line.append(total_with_feed - 1 - line.size(), ' ');
        return line;
    };
    Client exact(rig.port);
    ASSERT_TRUE(exact.send_line(padded(16384)));
    EXPECT_EQ(exact.read_line(), EXTRANONCE_REPLY);
    Client over(rig.port);
    ASSERT_TRUE(over.send_line(padded(16385)));
    EXPECT_TRUE(over.wait_closed());
    Client endless(rig.port);
    // Without a line feed the pool has to give up by the number of bytes held, or one client could
    // make it buffer without end.
    ASSERT_TRUE(endless.send_raw(std::string(16385, ' ')));
    EXPECT_TRUE(endless.wait_closed());
    // CR LF and several CR and LF end one line; blank lines get no answer.
    Client crlf(rig.port);
    ASSERT_TRUE(crlf.send_raw(EXTRANONCE + "\r\n\r\r\n  \n\t\n"));
    EXPECT_EQ(crlf.read_line(), EXTRANONCE_REPLY);
    // Had one of the three blank lines been answered, that reply would be read here in place of
    // the expected one.
    EXPECT_TRUE(answers(crlf));
}

TEST(StratumLimits, HundredthRejectionIsAnsweredThenTheConnectionCloses) {
    PoolRig rig;
    Client client(rig.port);
    const std::string submit = R"({"id":6,"method":"mining.submit","params":["w","1","00000000","00000000","00000000"]})";
    const std::string refused = R"({"error":[24,"Unauthorized worker",null],"id":6,"result":null})";
    for (int i = 1; i <= 99; ++i) {
        ASSERT_TRUE(client.send_line(submit));
        ASSERT_EQ(client.read_line(), refused) << i;
    }
    // Other requests neither count nor reset the count.
    ASSERT_TRUE(answers(client));
    ASSERT_TRUE(client.send_line(submit));
    // This is refusal 100, after 99 in the loop. Had the request in between reset the count, it
    // would be the first and the connection would stay open.
    EXPECT_EQ(client.read_line(), refused);
    EXPECT_TRUE(client.wait_closed());
}

TEST(StratumLimits, Deadlines) {
    PoolSettings settings;
    settings.authorize_deadline = 600ms;
    // Far longer than the pace of the blank lines below (100 ms), so that a
    // loaded machine holding a thread back cannot pass for silence.
    settings.idle_deadline = 2s;
    settings.write_deadline = 500ms;
    PoolRig rig(30, settings);

    // Messages do not move the authorization deadline. The pool starts it when
    // it accepts, which may come before the client's connect returns: the time
    // is taken before the connect, so that the lower bound holds.
    const auto start = std::chrono::steady_clock::now();
    Client unauthorized(rig.port);
    ASSERT_TRUE(answers(unauthorized));
    // The 10 s only keep a failing test from running on. If requests moved the deadline, this
    // steady sending would hold the session open until then, and the check after the loop would
    // fail.
    while (!unauthorized.closed() && std::chrono::steady_clock::now() - start < 10s) {
        // The pool may close between the check and the send, so a failed send is an expected way
        // out and no test failure.
        if (!unauthorized.send_line(EXTRANONCE)) break;
        unauthorized.read_line(100ms);
    }
    EXPECT_TRUE(unauthorized.closed());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

    // Authorized: blank lines are activity; silence ends the session.
    Client idle(rig.port);
    ASSERT_TRUE(idle.send_line(R"({"id":1,"method":"mining.subscribe"})"));
    ASSERT_TRUE(idle.read_line());
    ASSERT_TRUE(idle.send_line(R"({"id":2,"method":"mining.authorize","params":[")" + ADDRESS + R"("]})"));
    ASSERT_EQ(idle.read_line(), R"({"error":null,"id":2,"result":true})");
    const auto authorized_at = std::chrono::steady_clock::now();
    // Three seconds outlast both deadlines: authorizing has ended the 600 ms one, and a blank line
    // about every 100 ms keeps moving the 2 s one.
    while (std::chrono::steady_clock::now() - authorized_at < 3s) {
        ASSERT_TRUE(idle.send_line("   "));
        ASSERT_TRUE(idle.quiet_for(100ms)) << "closed while blank lines kept it busy";
    }
    EXPECT_TRUE(idle.wait_closed());

}

TEST(StratumLimits, HostileLinesEndOnlyTheirSession) {
    PoolRig rig;
    Client bystander(rig.port);
    ASSERT_TRUE(answers(bystander));
    // These fail as JSON text: unclosed nesting, bytes that are not UTF-8, a raw control character
    // inside a string, a number beyond the range of a double, a missing brace and two values on
    // one line.
    const std::string closing[] = {
        std::string(10000, '['),
        std::string(R"({"id":1,"method":"mining.extranonce.subscribe"})") + "\xff\xfe",
        std::string(R"({"id":1,"method":"mining.subscribe","params":["a)") + '\x01' + R"("]})",
        R"({"id":1e400,"method":"mining.extranonce.subscribe"})",
        R"({"id":1,"method":"mining.subscribe")",
        R"({"id":1} {"id":2})",
    };
    for (const std::string& line : closing) {
        Client hostile(rig.port);
        ASSERT_TRUE(hostile.send_line(line));
        EXPECT_TRUE(hostile.wait_closed()) << line.substr(0, 60);
        EXPECT_TRUE(answers(bystander));
    }
    // Wrong types are answered and the session goes on.
    Client typed(rig.port);
    const struct {
        const char* request;
        const char* reply;
    } answered[] = {
        {R"({"id":[1,{"z":null,"a":true}],"method":"mining.configure","params":[[5,"version-rolling"],[]]})",
         R"({"error":null,"id":[1,{"a":true,"z":null}],"result":{"version-rolling":true,"version-rolling.mask":"1fffe000"}})"},
        {R"({"id":-9223372036854775808,"method":["mining.subscribe"]})",
         R"({"error":[20,"Unsupported method",null],"id":-9223372036854775808,"result":null})"},
        {R"({"id":null,"method":"mining.subscribe","params":{"0":"agent"}})", nullptr},
        {R"("mining.subscribe")", R"({"error":[20,"Unsupported method",null],"id":null,"result":null})"},
    };
    for (const auto& c : answered) {
        ASSERT_TRUE(typed.send_line(c.request));
        const auto reply = typed.read_line();
        ASSERT_TRUE(reply) << c.request;
        // A null reply stands for the subscribe answer, which carries an extranonce that differs
        // by session; there only its arrival is checked.
        if (c.reply) EXPECT_EQ(*reply, c.reply);
    }
    EXPECT_TRUE(answers(typed));
}

TEST(StratumLimits, RestartsFollowTheSettings) {
    PoolRig rig;
    Client first(rig.port);
    Client second(rig.port, "127.0.0.2");
    ASSERT_TRUE(answers(first));
    ASSERT_TRUE(answers(second));
    rig.pool.record_block(FoundBlockView{1, "b", "", "a", 1, "accepted"});

    // Only the fee: nothing restarts.
    ASSERT_TRUE(rig.pool.set_preference(PoolPreference{true, rig.port, PoolMode::solo, 500}));
    EXPECT_TRUE(first.quiet_for(300ms));
    EXPECT_TRUE(answers(first));

    // Another port: both miners go, their rows with them; found blocks stay.
    const ozra::test::ReservedPort reserved;
    const std::uint16_t moved = reserved.port();
    ASSERT_TRUE(rig.pool.set_preference(PoolPreference{true, moved, PoolMode::solo, 500}));
    EXPECT_TRUE(first.wait_closed());
    EXPECT_TRUE(second.wait_closed());
    // The restart goes on after set_preference has returned, so the view is polled. Both
    // conditions are read from one snapshot.
    ASSERT_TRUE(eventually([&] {
        const auto view = rig.pool.view();
        return view.status.listening == "127.0.0.1:" + std::to_string(moved) && view.miners.empty();
    }));
    EXPECT_EQ(rig.pool.view().blocks.size(), 1u);
    Client third(moved);
    EXPECT_TRUE(answers(third));

    // A port another socket holds: the reason shows; the same settings again retry.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port, and the constructor binds and listens at once.
    // The port stays taken for as long as this object lives.
    auto blocker = std::make_unique<boost::asio::ip::tcp::acceptor>(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false);
    const std::uint16_t taken = blocker->local_endpoint().port();
    ASSERT_TRUE(rig.pool.set_preference(PoolPreference{true, taken, PoolMode::solo, 500}));
    // The old port is given up even though the new one cannot be opened, so a failed move leaves
    // the pool without a listener.
    EXPECT_TRUE(third.wait_closed());
    ASSERT_TRUE(eventually([&] { return rig.pool.view().status.error.has_value(); }));
    const auto failed = rig.pool.view().status;
    EXPECT_EQ(failed.error, "cannot open port " + std::to_string(taken) + ": Address already in use");
    EXPECT_FALSE(failed.listening);
    EXPECT_FALSE(failed.work_error);
    blocker.reset();
    ASSERT_TRUE(rig.pool.set_preference(PoolPreference{true, taken, PoolMode::solo, 500}));
    ASSERT_TRUE(eventually([&] { return rig.pool.view().status.listening.has_value(); }));
    EXPECT_FALSE(rig.pool.view().status.error);

    // Disabled: the port closes, and everything shows null.
    Client last(taken);
    ASSERT_TRUE(answers(last));
    ASSERT_TRUE(rig.pool.set_preference(PoolPreference{false, taken, PoolMode::solo, 500}));
    EXPECT_TRUE(last.wait_closed());
    ASSERT_TRUE(eventually([&] { return !rig.pool.view().status.listening.has_value(); }));
    // With no listener left, the connect itself fails and the constructor throws, unlike a client
    // over the limit, which connects first.
    EXPECT_THROW(Client refused(taken), std::runtime_error);
}

}  // namespace
}  // namespace ozra::app::stratum_pool::test
