// The Stratum pool inside the real ozra-sidecar: started from pool.json after
// the banner, serving miners on its port, and stopped by SIGTERM with the rest.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sidecar/node_dir.hpp"
#include "sidecar/sidecar_process.hpp"
#include "support/raw_socket.hpp"
#include "support/reserved_port.hpp"

namespace ozra::test {
namespace {

namespace fs = std::filesystem;

TEST(SidecarPool, SavedEnabledPoolListensAfterTheBannerAndStopsWithTheNode) {
    NodeDir dir;
    fs::create_directories(dir.data_dir());
    const ReservedPort reserved;
    const std::uint16_t port = reserved.port();
    {
        std::ofstream file(dir / "pool.json");
        file << R"({"enabled":true,"port":)" << port << R"(,"mode":"solo","fee_basis_points":0})";
    }
    SidecarProcess node(dir.args(), dir.env());
    const SidecarProcess::Banner banner = node.wait_for_banner();
    const auto listening =
        node.wait_for_out([](const std::string& line) { return line.starts_with("mining pool: Stratum listener on "); });
    ASSERT_TRUE(listening) << joined(node.err_lines());
    EXPECT_EQ(port_of(*listening), port);
    EXPECT_NE(port, banner.p2p_port);

    RawSocket miner(port);
    ASSERT_TRUE(miner.send("{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"test-miner/1.0\"]}\n"));
    const RawSocket::Received reply = miner.read_until("\n");
    ASSERT_FALSE(reply.timed_out);
    ASSERT_FALSE(reply.bytes.empty()) << "closed without a reply";
    // The subscription's two channels, the extranonce1 and its 4-byte extranonce2.
    EXPECT_EQ(reply.bytes.rfind(R"({"error":null,"id":1,"result":[[["mining.set_difficulty",)", 0), 0u) << reply.bytes;
    EXPECT_NE(reply.bytes.find(R"(["mining.notify",)"), std::string::npos) << reply.bytes;
    EXPECT_NE(reply.bytes.find(",4]}\n"), std::string::npos) << reply.bytes;

    // The operator's pool status shows the open port and the connected miner.
    RawSocket client(banner.operator_port);
    ASSERT_TRUE(client.send("GET /api/pool HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const RawSocket::Received status_reply = client.read_until_closed();
    EXPECT_EQ(status_reply.bytes.rfind("HTTP/1.1 200", 0), 0u) << status_reply.bytes;
    EXPECT_NE(status_reply.bytes.find(R"({"enabled":true,"port":)" + std::to_string(port) +
                                      R"(,"mode":"solo","fee_basis_points":0,"listening":"0.0.0.0:)" +
                                      std::to_string(port) + "\""),
              std::string::npos)
        << status_reply.bytes;
    EXPECT_NE(status_reply.bytes.find(R"("user_agent":"test-miner/1.0")"), std::string::npos) << status_reply.bytes;

    // A miner still connected does not hold the shutdown up.
    node.signal(SIGTERM);
    const ExitStatus status = node.wait_exit();
    EXPECT_TRUE(status.exited) << "ended by signal " << status.code;
    EXPECT_EQ(status.code, 0) << joined(node.err_lines());
    EXPECT_TRUE(node.err_lines().empty()) << joined(node.err_lines());
    EXPECT_TRUE(miner.read_until_closed().closed);
    EXPECT_FALSE(data_dir_locked(dir.data_dir()));
}

}  // namespace
}  // namespace ozra::test
