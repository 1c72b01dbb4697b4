#pragma once
// The node slot over the real ozra-sidecar: started on a temporary testnet
// data directory with loopback ports the system picks, ready at its operator
// line, stopped with SIGTERM through a pidfd. The relaunch runs the freshly
// installed ozra-desktop and waits for it.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/update_service.hpp"
#include "support/temp_dir.hpp"

namespace ozra::desktop::test {

class RealNode : public NodeControl {
public:
    // `marker` is handed to the relaunched program as OZRA_TEST_MARKER.
    explicit RealNode(std::string marker);
    ~RealNode() override;

    bool try_begin_restart() override;
    void end_restart() override;
    DesktopResult<bool> stop_node() override;
    DesktopResult<bool> start_node() override;
    bool quitting() const override { return false; }
    void exit_and_relaunch(std::string program) override;

    // The running node answers a TCP connection on its operator port.
    bool serving() const;
    pid_t pid() const { return pid_; }
    // The exit status of the last node stopped (-1 before any).
    int last_exit_code() const { return last_exit_code_; }
    int stops() const { return stops_; }
    int starts() const { return starts_; }
    // The exit status of the relaunched program, once it ran.
    std::optional<int> relaunch_status() const { return relaunch_status_; }
    std::atomic<bool> restarting{false};

private:
    void read_output(int fd);

    ozra::test::TempDir home_;
    std::string marker_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable line_;
    std::vector<std::string> lines_;
    bool output_ended_ = false;
    std::uint16_t port_ = 0;
    int last_exit_code_ = -1;
    int stops_ = 0;
    int starts_ = 0;
    std::optional<int> relaunch_status_;
};

}  // namespace ozra::desktop::test
