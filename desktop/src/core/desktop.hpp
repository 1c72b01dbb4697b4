#pragma once
// The desktop's node: the launch state, the token, the node's slot, the sleep
// inhibitor and the two flags, with the launch, the stop and the network
// switch built on them. The three locks (launch state, node slot, inhibitor
// slot) are never held together.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/node_launch.hpp"
#include "core/operator_token.hpp"
#include "core/sidecar_slot.hpp"
#include "core/sleep_inhibitor.hpp"
#include "core/update_service.hpp"

namespace ozra::desktop {

inline constexpr std::string_view TOKEN_VARIABLE = "OZRA_OPERATOR_TOKEN";
inline constexpr std::string_view ALREADY_RESTARTING = "the node is already restarting";

struct DesktopConfig {
    // The node program, beside the desktop's own executable.
    std::filesystem::path sidecar_program;
    // The desktop data directory (the node's working directory), or why there is none.
    std::function<Result<std::filesystem::path, std::string>()> find_data_dir;
    // The built-in mainnet list of bootstrap peers.
    std::string mainnet_peers;
    // May be null: no sleep inhibitor.
    InhibitorSource* inhibitor = nullptr;
    // Sees every process event of every launch after it was applied.
    std::function<void(std::uint64_t generation, const LaunchEvent& event)> event_watcher;
};

class Desktop final : public NodeControl {
public:
    explicit Desktop(DesktopConfig config);
    // Stops a node still held and waits for the observers of every launch.
    ~Desktop() override;
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The start-up duties: the data directory, the old token file, the token,
    // the first launch. A failure marks the launch failed, so the launcher
    // page shows it, and is returned.
    Result<void, std::string> start_up();

    Result<void, std::string> launch(const std::string& network, bool save);
    Result<void, std::string> launch_saved();
    void stop_sidecar();
    bool sidecar_running() const { return sidecar_.running(); }

    // The launcher's answer: null while starting, the token once ready, else the failure.
    DesktopResult<std::optional<std::string>> operator_token() const;
    // Restarts the node on `network`; blocks for the stop.
    DesktopResult<bool> switch_network(const std::string& network);

    // Moves the window to the launcher page; unset while there is no window.
    void set_launcher_navigation(std::function<Result<void, std::string>()> navigate);
    // Ends the program and then runs `program` (the updater's restart).
    void set_relauncher(std::function<void(std::string)> relaunch);
    // Told, from the node's reader thread, that the node of launch
    // `generation`, the current one, ended without being asked to.
    void set_node_end_notice(std::function<void(std::uint64_t generation)> notice);

    LaunchSnapshot launch_state() const { return launch_.snapshot(); }
    // Reader threads not yet joined: the running node's, and ended ones until the next launch.
    std::size_t observer_threads() const;
    bool holding_sleep_inhibitor() const { return sleep_.holding(); }
    std::atomic<bool>& stopping_node() { return stopping_node_; }
    std::atomic<bool>& node_restarting() { return node_restarting_; }

    // NodeControl, for the updater.
    bool try_begin_restart() override;
    void end_restart() override;
    DesktopResult<bool> stop_node() override;
    DesktopResult<bool> start_node() override;
    bool quitting() const override { return stopping_node_.load(); }
    void exit_and_relaunch(std::string program) override;

private:
    std::shared_ptr<const Credentials> credentials() const;
    void on_event(std::uint64_t generation, const std::string& network, std::optional<std::filesystem::path>& save_to,
                  const LaunchEvent& event);

    DesktopConfig config_;
    LaunchState launch_;
    SidecarSlot sidecar_;
    SleepSlot sleep_;
    std::atomic<bool> stopping_node_{false};
    std::atomic<bool> node_restarting_{false};
    // The last launch whose node ended without being asked to.
    std::atomic<std::uint64_t> ended_by_itself_{0};

    mutable std::mutex credentials_mutex_;
    std::shared_ptr<const Credentials> credentials_;

    std::mutex hooks_mutex_;
    std::function<Result<void, std::string>()> navigate_;
    std::function<void(std::string)> relaunch_;
    std::function<void(std::uint64_t)> end_notice_;

    // One reader thread per launch. A reader that delivered its node's end is
    // joined at the next launch; the rest when the desktop is destroyed.
    struct Observer {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    mutable std::mutex observers_mutex_;
    std::vector<Observer> observers_;
};

}  // namespace ozra::desktop
