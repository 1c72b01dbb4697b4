// The desktop's node as a real process: the real ozra-sidecar and a scripted
// stand-in, each test in its own network namespace and home directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "core/desktop.hpp"
#include "core/desktop_files.hpp"
#include "core/quit_control.hpp"
#include "support/desktop_test_support.hpp"
#include "core/node_fixture.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// A missing file reads as an empty string, which then fails a comparison with the expected network
// name.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Follows one real node from launch to stop: where the token shows up, what the node inherits,
// which requests it accepts and how it exits.
TEST_F(NodeFixture, RealNodeIsReadyAndHoldsTheTokenOnlyInItsEnvironment) {
    // A descriptor the desktop holds without close-on-exec must not reach the node.
    const auto marker = home->path() / "desktop-only-descriptor";
    const int leaked = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(leaked, 0);

    auto desktop = make_desktop(real_sidecar());
    ASSERT_TRUE(desktop->start_up());
    // The outer result is an error once the launch has failed; the inner optional is empty while
    // the node is not ready. Here the launch is still under way, so there is a value with no token
    // in it.
    EXPECT_EQ(*desktop->operator_token(), std::nullopt);
    ASSERT_TRUE(wait_ready(*desktop));
    const auto token = desktop->operator_token();
    ASSERT_TRUE(token && *token);
    // 64 lowercase hexadecimal digits, which is 32 bytes of token.
    EXPECT_EQ((*token)->size(), 64u);
    EXPECT_EQ((*token)->find_first_not_of("0123456789abcdef"), std::string::npos);

    const int pid = only_child();
    ASSERT_GT(pid, 0);
    // Looks for the token inside each argument, not just as a whole one, because a process's
    // command line can normally be read by other users.
    for (const auto& argument : process_arguments(pid)) EXPECT_EQ(argument.find(**token), std::string::npos);
    const auto environment = process_environment(pid);
    // Exactly one matching entry in the node's environment, and none in the desktop's own, which
    // other children would inherit.
    EXPECT_EQ(std::count(environment.begin(), environment.end(), "OZRA_OPERATOR_TOKEN=" + **token), 1);
    EXPECT_EQ(std::getenv("OZRA_OPERATOR_TOKEN"), nullptr);
    for (const auto& target : process_descriptors(pid)) EXPECT_NE(target, marker.string());
    ::close(leaked);

    EXPECT_EQ(http_status("POST", "/api/wallet/addresses", std::string(64, '0')), 401);
    EXPECT_EQ(http_status("POST", "/api/wallet/addresses", std::nullopt), 401);
    const auto right = http_status("POST", "/api/wallet/addresses", **token);
    ASSERT_TRUE(right);
    // Any status but 401 will do: the request has an empty body, so this checks that the token is
    // accepted, not that the call succeeds.
    EXPECT_NE(*right, 401);

    const auto generation = desktop->launch_state().generation;
    desktop->stop_sidecar();
    EXPECT_FALSE(desktop->sidecar_running());
    ASSERT_TRUE(wait_until([&] { return termination(generation).has_value(); }));
    // An exit code of 0 means the node shut down by itself on the stop and was not killed.
    EXPECT_EQ(termination(generation)->exit_code, 0);
    EXPECT_EQ(desktop->launch_state().launch, NodeLaunch(Failed{"the node process stopped"}));
}

// Times the blocking stop against a node that does not end on SIGTERM. The lower bound proves that
// the grace is given, the recorded signal that the kill followed.
TEST_F(NodeFixture, NodeIgnoringSigtermIsKilledAfterTenSecondsAndNotBefore) {
    ::setenv("OZRA_STAND_IN", "ignore-term", 1);
    auto desktop = make_desktop(stand_in_node());
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_ready(*desktop));
    const auto generation = desktop->launch_state().generation;
    // The steady clock keeps a change of the system time out of the measurement.
    const auto started = std::chrono::steady_clock::now();
    desktop->stop_sidecar();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 10s);
    // Ten times the grace: only a stop that never kills reaches it.
    EXPECT_LT(took, 100s);
    ASSERT_TRUE(wait_until([&] { return termination(generation).has_value(); }));
    EXPECT_EQ(termination(generation)->signal, SIGKILL);
}

TEST_F(NodeFixture, NodeKilledBehindTheDesktopsBackShowsAsStopped) {
    auto desktop = ready_stand_in();
    // ready_stand_in uses EXPECT checks, which do not end the test; this stops here if the node
    // never became ready.
    ASSERT_FALSE(HasFailure());
    const int pid = only_child();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The kill is noticed asynchronously, so the token turns into an error some time after the
    // signal, not at once.
    ASSERT_TRUE(wait_until([&] { return !desktop->operator_token().has_value(); }));
    EXPECT_EQ(desktop->operator_token().error(), "the node process stopped");
    // The handle stays until the next stop, which then signals nobody.
    EXPECT_TRUE(desktop->sidecar_running());
    const auto started = std::chrono::steady_clock::now();
    desktop->stop_sidecar();
    // No process is left to wait for, so the stop does not wait out the 10 s before a kill.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(desktop->sidecar_running());
}

// A pipe holds a limited amount, and a node writing to a full one blocks. Readiness is reached
// only if the desktop keeps reading through the flood.
TEST_F(NodeFixture, OutputBeyondAPipeAndOverlongLinesDoNotStallTheNode) {
    ::setenv("OZRA_STAND_IN", "flood", 1);
    auto desktop = make_desktop(stand_in_node());
    ASSERT_TRUE(desktop->start_up());
    EXPECT_TRUE(wait_ready(*desktop));
}

TEST_F(NodeFixture, TakenPortGivesTheNodesOwnReason) {
    // Takes the node's port first. The listener lives in the test's own network namespace, so it
    // cannot clash with a service on the host.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(8080);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);

    auto desktop = make_desktop(real_sidecar());
    // Starting succeeds because the process itself can be spawned; the bind failure arrives later
    // and shows up as the token's error.
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_until([&] { return !desktop->operator_token().has_value(); }));
    // The node's first line, then the system's own reason from its causes.
    EXPECT_TRUE(desktop->operator_token().error().starts_with("binding operator HTTP listener on 127.0.0.1:8080: "))
        << desktop->operator_token().error();
    EXPECT_TRUE(desktop->operator_token().error().ends_with(": Address already in use (os error 98)"))
        << desktop->operator_token().error();
    ::close(listener);
}

TEST_F(NodeFixture, LockedDataDirectoryGivesTheNodesOwnReason) {
    const auto node_dir = home->path() / ".ozra";
    std::filesystem::create_directories(node_dir);
    // The lock belongs to this open descriptor, so it must stay open until the checks are done.
    // Close-on-exec keeps it out of the node, which has to meet the lock as a stranger.
    const int lock = ::open((node_dir / "node.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    auto desktop = make_desktop(real_sidecar());
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_until([&] { return !desktop->operator_token().has_value(); }));
    EXPECT_NE(desktop->operator_token().error().find("another OZRA node is already using the data directory"),
              std::string::npos)
        << desktop->operator_token().error();
    ::close(lock);
}

// With no program to run, start_up fails directly, and the same reason must be kept for later
// callers of operator_token.
TEST_F(NodeFixture, SpawnFailureMarksTheLaunchFailedAndHoldsNoNode) {
    auto desktop = make_desktop(home->path() / "no-such-node");
    const auto started = desktop->start_up();
    ASSERT_FALSE(started);
    EXPECT_EQ(desktop->operator_token().error(), started.error());
    EXPECT_FALSE(desktop->sidecar_running());
    EXPECT_FALSE(desktop->holding_sleep_inhibitor());
}

// Holds the switch in its navigation step to look at the state in between, then checks the order:
// old node gone, new node launched, network file written once the new node is ready.
TEST_F(NodeFixture, SwitchStopsTheOldNodeFirstAndSavesTheNetworkOnceReady) {
    auto desktop = make_desktop(real_sidecar());
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_ready(*desktop));
    const int old_pid = only_child();
    const auto network_file = data_dir() / NETWORK_FILE;
    EXPECT_FALSE(std::filesystem::exists(network_file));

    NavigationGate gate;
    desktop->set_launcher_navigation([&] { return gate.pass(); });
    // The launch made by the switch is two generations on, for example 3 after 1. The watch is set
    // before the switch begins so that the first event of that launch cannot be missed.
    watch_launches_from(desktop->launch_state().generation + 2, [&] {
        old_gone_at_new_launch = process_gone(old_pid);
        network_file_before_ready = std::filesystem::exists(network_file);
    });
    // Runs on another thread because the switch blocks in the gate until this test opens it.
    auto switched = std::async(std::launch::async, [&] { return desktop->switch_network("testnet"); });
    ASSERT_TRUE(gate.wait_entered());
    // The switch has begun: the token is withheld and a second switch refused.
    EXPECT_EQ(*desktop->operator_token(), std::nullopt);
    EXPECT_EQ(desktop->switch_network("mainnet").error(), "the node is already restarting");
    gate.open();
    const auto result = switched.get();
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(wait_ready(*desktop));
    EXPECT_TRUE(old_gone_at_new_launch);
    EXPECT_FALSE(network_file_before_ready);
    EXPECT_EQ(read_file(network_file), "testnet");
    const auto arguments = process_arguments(only_child());
    // The program, --network and testnet make three; the check comes first so that skipping the
    // program's name stays within the list.
    ASSERT_GE(arguments.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()),
              (std::vector<std::string>{"--network", "testnet"}));
    EXPECT_FALSE(desktop->node_restarting().load());
}

// Each launch has a reader thread that ends with its node. Switching back and
// forth must not pile them up: a launch joins the readers whose node ended.
TEST_F(NodeFixture, ReadersOfEndedNodesAreJoinedAtTheNextLaunch) {
    auto desktop = ready_stand_in();
    // Odd rounds go to testnet and even ones to mainnet, so the four switches alternate and make
    // five launches with the first.
    for (std::size_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(desktop->switch_network(i % 2 ? "testnet" : "mainnet"));
        ASSERT_TRUE(wait_ready(*desktop));
        // After switch i exactly i nodes have ended. Waiting for that makes the old reader's node
        // count as ended before the next launch, which is when readers are joined.
        ASSERT_TRUE(wait_until([&] { return terminations() == i; })) << "the end of the node before switch " << i;
    }
    // The running node's reader, and at most the one of the node before it
    // when its end came after the last launch; not one per launch.
    EXPECT_LE(desktop->observer_threads(), 2u);
}

// The new launch fails after the old node was given up, so the desktop must come back on the old
// network and leave no trace of the new one.
TEST_F(NodeFixture, SwitchThatCannotStartFallsBackToThePreviousNetwork) {
    auto desktop = ready_stand_in();
    ASSERT_FALSE(HasFailure());
    desktop->set_launcher_navigation([&]() -> Result<void, std::string> {
        // Armed in the navigation step so that it hits the lookup for the testnet launch. The
        // fixture clears the flag as it fails, so the fallback launch finds the directory again.
        fail_next_data_dir = true;
        return {};
    });
    ::testing::internal::CaptureStderr();
    const auto result = desktop->switch_network("testnet");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // The switch still counts as a success, because a node was started in the end; the failure
    // appears only in the printed line.
    ASSERT_TRUE(result) << result.error();
    EXPECT_NE(printed.find("ozra desktop could not start its node on testnet: the data directory went away"),
              std::string::npos)
        << printed;
    ASSERT_TRUE(wait_ready(*desktop));
    const auto arguments = process_arguments(only_child());
    // The previous network was started without a --network argument, so its absence shows which
    // network the node is on.
    EXPECT_EQ(std::find(arguments.begin(), arguments.end(), "--network"), arguments.end());
    EXPECT_FALSE(std::filesystem::exists(data_dir() / NETWORK_FILE));
    EXPECT_FALSE(desktop->node_restarting().load());
}

TEST_F(NodeFixture, SwitchRefusesUnknownNetworksAndRestoresTheLaunchWhenNavigationFails) {
    auto desktop = ready_stand_in();
    ASSERT_FALSE(HasFailure());
    const auto before = desktop->launch_state();
    // Names are matched exactly: a capital letter or a shortened name is refused, and the error
    // repeats the name as given.
    for (const std::string bad : {"Testnet", "main", ""}) {
        EXPECT_EQ(desktop->switch_network(bad).error(), "unknown network " + bad);
    }
    // A failed navigation hands its own error to the caller and puts the earlier launch state
    // back, generation included, with the node still held.
    desktop->set_launcher_navigation([]() -> Result<void, std::string> { return unexpected(std::string("gone")); });
    EXPECT_EQ(desktop->switch_network("testnet").error(), "gone");
    EXPECT_EQ(desktop->launch_state().generation, before.generation);
    EXPECT_EQ(desktop->launch_state().launch, NodeLaunch(Ready{}));
    EXPECT_TRUE(desktop->sidecar_running());
    EXPECT_FALSE(desktop->node_restarting().load());
}

// Asks to quit while a switch waits in its navigation step; the quit has to win, so the switch
// must not go on to start a node.
TEST_F(NodeFixture, QuitDuringASwitchLaunchesNothingAndExitsWithZero) {
    auto desktop = ready_stand_in();
    ASSERT_FALSE(HasFailure());
    const int pid = only_child();

    NavigationGate gate;
    desktop->set_launcher_navigation([&] { return gate.pass(); });
    int hides = 0;
    std::promise<int> exit_code;
    QuitControl quit(*desktop, [&] { ++hides; }, [&](int code) { exit_code.set_value(code); });
    auto switched = std::async(std::launch::async, [&] { return desktop->switch_network("testnet"); });
    ASSERT_TRUE(gate.wait_entered());
    const auto generation_in_switch = desktop->launch_state().generation;
    // False holds the exit back while the quit is being carried out. The second request is held
    // back too but does not hide again, hence one hide in all.
    EXPECT_FALSE(quit.exit_requested(std::nullopt));
    EXPECT_FALSE(quit.exit_requested(0));
    EXPECT_EQ(hides, 1);
    gate.open();
    const auto result = switched.get();
    // A switch overtaken by the quit reports success although it launched nothing.
    ASSERT_TRUE(result) << result.error();
    auto code = exit_code.get_future();
    ASSERT_EQ(code.wait_for(WAIT_BOUND), std::future_status::ready);
    EXPECT_EQ(code.get(), 0);
    // With the quit finished, the same request is let through.
    EXPECT_TRUE(quit.exit_requested(0));
    // No launch followed the one under way, so the generation has not moved since the gate.
    EXPECT_EQ(desktop->launch_state().generation, generation_in_switch);
    EXPECT_FALSE(desktop->sidecar_running());
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

TEST_F(NodeFixture, RestartExitStopsAtOnceAndAnIdleExitGoesOn) {
    ::setenv("OZRA_STAND_IN", "ready", 1);
    auto desktop = make_desktop(stand_in_node());
    int hides = 0;
    // This callback would report the end of a quit thread; neither path in this test may start
    // one.
    QuitControl quit(*desktop, [&] { ++hides; }, [](int) { FAIL() << "no quit thread expected"; });
    // No node has been started yet, so there is nothing to stop and the exit may go on.
    EXPECT_TRUE(quit.exit_requested(std::nullopt));
    ASSERT_TRUE(desktop->start_up());
    ASSERT_TRUE(wait_ready(*desktop));
    const int pid = only_child();
    // The restart exit stops the node before it returns, so the handle is already gone in the
    // check below.
    EXPECT_TRUE(quit.exit_requested(RESTART_EXIT_CODE));
    EXPECT_EQ(hides, 0);
    EXPECT_FALSE(desktop->sidecar_running());
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
}

}  // namespace
}  // namespace ozra::desktop
