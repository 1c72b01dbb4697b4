// The pool's settings and status routes behind the real router: the order of
// the settings checks, what each refusal leaves unchanged, and the view.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/operator_api/routes.hpp"
#include "operator_api/operator_options.hpp"
#include "support/http_api/http_harness.hpp"

namespace ozra::test::http {
namespace {

namespace local = adapters::consensus_local_state;
namespace op = app::operator_api;

// The view's head up to the status, and its tail, for a pool that never ran.
std::string view_head(bool enabled, unsigned port, unsigned fee) {
    return std::string(R"({"enabled":)") + (enabled ? "true" : "false") + R"(,"port":)" + std::to_string(port) +
           R"(,"mode":"solo","fee_basis_points":)" + std::to_string(fee) +
           R"(,"listening":null,"error":null,"work_error":null,"activation_height":)";
}
const std::string VIEW_TAIL = R"(,"miners":[],"blocks":[]})";

void expect_view(const HttpReply& reply, bool enabled, unsigned port, unsigned fee) {
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body.rfind(view_head(enabled, port, fee), 0), 0u) << reply.body;
    ASSERT_GE(reply.body.size(), VIEW_TAIL.size());
    EXPECT_EQ(reply.body.substr(reply.body.size() - VIEW_TAIL.size()), VIEW_TAIL) << reply.body;
}

void set_wallet_key(const HttpHarness& harness, std::optional<Hash32> key) {
    harness.state().wallet_state->write([&](app::wallet_commands::WalletRecord& record) { record.public_key = key; });
}

TEST(OperatorPool, SettingsChecksInOrderAndTheViewAfter) {
    HttpHarness harness(operator_options());
    const std::filesystem::path pool_json = harness.dir() / "pool.json";
    const std::uint16_t p2p_port = harness.state().p2p_runtime_address.port;
    const std::string p2p = std::to_string(p2p_port);

    // Never enabled: off on the testnet default port, nothing listening, no file.
    expect_view(harness.call(harness.get("/api/pool")), false, 13333, 0);
    EXPECT_FALSE(std::filesystem::exists(pool_json));

    // Without a wallet: enabling is refused before any other check, disabling is not.
    const std::optional<Hash32> key = harness.state().wallet_state->public_key();
    set_wallet_key(harness, std::nullopt);
    const HttpReply no_wallet = harness.call(
        harness.management_post("/api/pool", R"({"enabled":true,"port":)" + p2p + R"(,"fee_basis_points":20000})"));
    EXPECT_EQ(no_wallet.status, 409u);
    EXPECT_EQ(no_wallet.body, error_body("create the node wallet first: the pool's share is paid to it"));
    EXPECT_FALSE(std::filesystem::exists(pool_json));
    expect_view(harness.call(harness.management_post("/api/pool", R"({"enabled":false,"port":3333,"fee_basis_points":0})")),
                false, 3333, 0);
    EXPECT_EQ(*local::load_pool(harness.dir().path()), (local::PoolPreference{false, 3333, local::PoolMode::solo, 0}));
    set_wallet_key(harness, key);

    struct Case {
        std::string body;
        unsigned status;
        std::string message;  // the whole error body, or for a body error a text it names
    };
    const std::string port_message = "pool port must be between 1 and 65535";
    const std::string fee_message = "pool fee must be between 0% and 100%";
    const std::vector<Case> refusals = {
        // The P2P port comes before the range checks, enabled or not.
        {R"({"enabled":true,"port":)" + p2p + R"(,"fee_basis_points":20000})", 400,
         "the pool port must differ from the P2P port"},
        {R"({"enabled":false,"port":)" + p2p + R"(,"fee_basis_points":0})", 400,
         "the pool port must differ from the P2P port"},
        // Port 0 before the fee.
        {R"({"enabled":true,"port":0,"fee_basis_points":20000})", 400, port_message},
        {R"({"enabled":true,"port":3334,"fee_basis_points":10001})", 400, fee_message},
        // Body errors: a port out of a 16-bit range, a missing fee.
        {R"({"enabled":true,"port":70000,"fee_basis_points":0})", 422, "port"},
        {R"({"enabled":true,"port":3334})", 422, "fee_basis_points"},
    };
    for (const Case& c : refusals) {
        const HttpReply reply = harness.call(harness.management_post("/api/pool", c.body));
        EXPECT_EQ(reply.status, c.status) << c.body;
        if (c.status == 422)
            EXPECT_NE(reply.body.find(c.message), std::string::npos) << reply.body;
        else
            EXPECT_EQ(reply.body, error_body(c.message)) << c.body;
        // Nothing stored: neither the running settings nor the file.
        expect_view(harness.call(harness.get("/api/pool")), false, 3333, 0);
        EXPECT_EQ(*local::load_pool(harness.dir().path()), (local::PoolPreference{false, 3333, local::PoolMode::solo, 0}));
    }

    // A save that fails answers its chain and changes nothing either.
    std::filesystem::remove(pool_json);
    std::filesystem::create_directories(pool_json / "in-the-way");
    const HttpReply unsaved = harness.call(
        harness.management_post("/api/pool", R"({"enabled":true,"port":3334,"fee_basis_points":10000})"));
    EXPECT_EQ(unsaved.status, 400u);
    EXPECT_EQ(unsaved.body.rfind(R"({"error":")", 0), 0u) << unsaved.body;
    EXPECT_NE(unsaved.body.find("pool.json"), std::string::npos) << unsaved.body;
    expect_view(harness.call(harness.get("/api/pool")), false, 3333, 0);
    std::filesystem::remove_all(pool_json);

    // The full fee and no mode: stored as solo, saved, and the view shows it.
    expect_view(harness.call(harness.management_post("/api/pool",
                                                     R"({"enabled":true,"port":3334,"fee_basis_points":10000})")),
                true, 3334, 10000);
    EXPECT_EQ(*local::load_pool(harness.dir().path()), (local::PoolPreference{true, 3334, local::PoolMode::solo, 10000}));
    expect_view(harness.call(harness.get("/api/pool")), true, 3334, 10000);
    EXPECT_TRUE(harness.drain());
}

TEST(OperatorPool, SettingsNeedTheTokenAndTheStatusDoesNot) {
    HttpHarness harness(operator_options(true, std::string(64, 'k')));
    HttpRequest post = harness.management_post("/api/pool", R"({"enabled":false,"port":3333,"fee_basis_points":0})");
    const HttpRequest without_token = without_credentials(harness, post);
    const HttpReply refused = harness.call(without_token);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, error_body("authentication required"));
    EXPECT_FALSE(std::filesystem::exists(harness.dir() / "pool.json"));
    expect_view(harness.call(harness.get("/api/pool")), false, 13333, 0);
    expect_view(harness.call(post), false, 3333, 0);
    EXPECT_TRUE(harness.drain());
}

}  // namespace
}  // namespace ozra::test::http
