// The real ozra-sidecar under hostile HTTP framing on both listeners: chunk
// lines and trailers that never end are cut at the head limit, and repeated
// fields that a check would read one copy of are refused. The node's resident
// memory is read from /proc after each case, while the client still holds
// its connection.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"
#include "support/reserved_port.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;

const std::string TOKEN(64, 'd');
constexpr std::size_t HOSTILE_BYTES = 64 * 1024 * 1024;
// Far above what the bounded read buffer may take, with room for the sanitizer's
// quarantine of freed buffers, and a quarter of what a buffered attack would hold.
constexpr long GROWTH_LIMIT_KIB = 16 * 1024;

struct Outcome {
    std::string reply;  // what arrived before the node closed
    bool answered_early = false;  // the node answered before the client sent all of it
};

// Sends `head`, then `filler` repeated up to HOSTILE_BYTES in all, stopping
// as soon as the node answers or stops taking bytes; then reads to the end.
Outcome send_hostile(std::uint16_t port, const std::string& head, char filler) {
    RawSocket client(port);
    Outcome outcome;
    const std::string piece(64 * 1024, filler);
    bool open = client.send(head);
    for (std::size_t sent = head.size(); open && sent < HOSTILE_BYTES; sent += piece.size()) {
        pollfd readable{client.fd(), POLLIN, 0};
        if (poll(&readable, 1, 0) > 0) {
            outcome.answered_early = true;
            break;
        }
        open = client.send(piece);
    }
    outcome.reply = client.read_until("\r\n\r\n").bytes;
    if (!open) outcome.answered_early = true;
    return outcome;
}

std::string status_code(const std::string& reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return "closed";
    return reply.substr(9, 3);
}

class HostileHttp : public ::testing::Test {
protected:
    void SetUp() override {
        store_fixture_chain(dir_.data_dir(), 5);
        const ReservedPort reserved;
        wallet_port_ = reserved.port();
        node_.emplace(dir_.args({"--wallet-endpoint", "127.0.0.1:" + std::to_string(wallet_port_)}),
                      dir_.env({{"OZRA_OPERATOR_TOKEN", TOKEN}}));
        const auto banner = node_->wait_for_banner();
        operator_port_ = banner.operator_port;
    }
    void TearDown() override {
        node_->signal(SIGTERM);
        EXPECT_EQ(node_->wait_exit().code, 0);
    }

    NodeDir dir_;
    std::optional<SidecarProcess> node_;
    std::uint16_t operator_port_ = 0;
    std::uint16_t wallet_port_ = 0;
};

TEST_F(HostileHttp, FramingThatNeverEndsIsCutAtTheHeadLimitOnBothListeners) {
    struct Listener {
        const char* name;
        std::uint16_t port;
        std::string head;  // a request line and fields that reach a body read
    };
    const Listener listeners[] = {
        {"public", wallet_port_,
         "POST /api/public/transactions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n"},
        {"operator", operator_port_,
         "POST /api/hash-mining HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + TOKEN +
             "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    struct Case {
        const char* name;
        std::string start;  // after the head; the filler follows without end
        char filler;
    };
    const Case cases[] = {
        {"chunk extension", "1;x=", 'a'},
        {"trailer", "1\r\n{\r\n0\r\nx-trailer: ", 'b'},
        {"chunk-size digits", "", '0'},
    };
    const long start_kib = resident_kib(node_->pid());
    for (const auto& listener : listeners) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(listener.name) + ": " + c.name);
            const Outcome outcome = send_hostile(listener.port, listener.head + c.start, c.filler);
            const long grown = resident_kib(node_->pid()) - start_kib;
            EXPECT_TRUE(outcome.answered_early);
            const std::string status = status_code(outcome.reply);
            EXPECT_TRUE(status == "431" || status == "400" || status == "closed") << outcome.reply.substr(0, 80);
            EXPECT_LT(grown, GROWTH_LIMIT_KIB) << "resident memory grew by " << grown << " KiB";
        }
    }
    // Both listeners serve on.
    EXPECT_TRUE(http_get(wallet_port_, "/api/public/stats").starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(http_get(operator_port_, "/api/status").starts_with("HTTP/1.1 200 "));
}

TEST_F(HostileHttp, RepeatedFieldsAChecksReadsAreRefused) {
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string fields;
        const char* status;
    };
    const std::string bearer = "Authorization: Bearer " + TOKEN + "\r\n";
    const Case cases[] = {
        {"public: two Host", wallet_port_, "Host: 127.0.0.1\r\nHost: example.com\r\n", "400"},
        {"public: two equal Host", wallet_port_, "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n", "400"},
        {"operator: two Host", operator_port_, "Host: 127.0.0.1\r\nHost: example.com\r\n", "400"},
        {"operator: two Origin", operator_port_,
         "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nOrigin: http://evil.example\r\n", "400"},
        {"operator: two Authorization", operator_port_,
         "Host: 127.0.0.1\r\n" + bearer + "Authorization: Bearer wrong\r\n", "400"},
        {"operator: one of each", operator_port_, "Host: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\n" + bearer, "200"},
        {"public: two Origin stay a CORS matter", wallet_port_,
         "Host: 127.0.0.1\r\nOrigin: http://a.example\r\nOrigin: http://b.example\r\n", "200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.port == wallet_port_ ? "/api/public/stats" : "/api/status";
        RawSocket client(c.port);
        ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n"));
        const std::string reply = client.read_until_closed().bytes;
        EXPECT_EQ(status_code(reply), c.status) << reply.substr(0, 120);
    }
}

TEST(SidecarDataDir, LeftoverTemporaryFilesOfTheSettingsWritesAreRemovedAtStartUp) {
    NodeDir dir;
    fs::create_directories(dir.data_dir());
    const std::vector<std::string> leftovers = {
        "p2p.tmp-0123456789abcdef",     "p2p.tmp-fedcba9876543210",     "mining.tmp-00000000000000aa",
        "mining.tmp-1111111111111111",  "pool.tmp-2222222222222222",    "pool.tmp-abcdefabcdefabcd",
        "mempool.tmp-3333333333333333", "mempool.tmp-4444444444444444", "peers.tmp-5555555555555555",
        "peers.tmp-6666666666666666",   "instance-id.tmp-7777777777777777", "instance-id.tmp-8888888888888888",
    };
    const std::vector<std::string> kept = {
        "notes.txt",
        "other.tmp-0123456789abcdef",    // not a file the node writes
        "p2p.tmp-0123456789ABCDEF",      // upper case: not the writer's
        "p2p.tmp-0123456789abcde",       // one digit short
        "wallet.tmp-0123456789abcdef",   // the wallet has its own install
    };
    for (const auto& name : leftovers) std::ofstream(dir / name) << "partial";
    for (const auto& name : kept) std::ofstream(dir / name) << "keep";
    SidecarProcess node(dir.args(), dir.env());
    node.wait_for_banner();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    node.signal(SIGTERM);
    EXPECT_EQ(node.wait_exit().code, 0);
}

}  // namespace
}  // namespace ozra::test
