/*
 * Launches the node process, follows its events and stops or restarts it. Every launch takes a
 * generation from the launch state, and its reader thread hands each event with that number to
 * on_event, so late events of an earlier node can be told apart. start_up must come first, as
 * launch needs the token made there. A network switch opens a new generation, moves the window,
 * stops the node and launches again, falling back to the previous network. Hooks are copied under
 * their lock and called outside it, so a hook may itself set hooks.
 */
#include "core/desktop.hpp"

#include <string.h>

#include <system_error>

#include "base/line_writer.hpp"
#include "core/bootstrap_peers.hpp"
#include "core/desktop_files.hpp"

namespace ozra::desktop {
namespace {

// Clears the restart flag on every way out of a switch.
class RestartFlag {
public:
    explicit RestartFlag(std::atomic<bool>& flag) : flag_(flag) {}
    ~RestartFlag() { flag_.store(false); }
    RestartFlag(const RestartFlag&) = delete;
    RestartFlag& operator=(const RestartFlag&) = delete;

private:
    std::atomic<bool>& flag_;
};

}  // namespace

Desktop::Desktop(DesktopConfig config) : config_(std::move(config)), sleep_(config_.inhibitor) {}

// The node is stopped first, since a reader ends only after its node has; the readers call
// on_event on this object and so must be joined before its members go.
Desktop::~Desktop() {
    stop_sidecar();
    std::vector<Observer> observers;
    {
        std::lock_guard lock(observers_mutex_);
        observers.swap(observers_);
    }
    for (auto& observer : observers) observer.thread.join();
}

std::size_t Desktop::observer_threads() const {
    std::lock_guard lock(observers_mutex_);
    return observers_.size();
}

std::shared_ptr<const Credentials> Desktop::credentials() const {
    std::lock_guard lock(credentials_mutex_);
    return credentials_;
}

Result<void, std::string> Desktop::start_up() {
    auto fail = [&](std::string text) -> Result<void, std::string> {
        launch_.fail(launch_.snapshot().generation, text);
        return unexpected(std::move(text));
    };
    auto dir = config_.find_data_dir();
    if (!dir) return fail(dir.error());
    std::error_code error;
    std::filesystem::create_directories(*dir, error);
    if (error) return fail(error.message());
    if (auto removed = remove_if_present(*dir / OLD_TOKEN_FILE); !removed) {
        print_error_line("ozra desktop could not remove its old operator token file: " + removed.error());
    }
    if (!credentials()) {
        auto token = random_secret();
        if (!token) return fail(token.error());
        auto made = std::make_shared<const Credentials>(std::move(*token));
        std::lock_guard lock(credentials_mutex_);
        // Checked again under the lock: the secret was made without it, and a token stored
        // meanwhile by another caller must stay.
        if (!credentials_) credentials_ = std::move(made);
    }
    if (auto launched = launch_saved(); !launched) return fail(launched.error());
    return {};
}

Result<void, std::string> Desktop::launch_saved() {
    auto dir = config_.find_data_dir();
    if (!dir) return unexpected(dir.error());
    return launch(saved_network(*dir), false);
}

Result<void, std::string> Desktop::launch(const std::string& network, bool save) {
    const auto creds = credentials();
    if (!creds) return unexpected(std::string("the operator token has not been made"));
    auto dir = config_.find_data_dir();
    if (!dir) return unexpected(dir.error());
    // Begun only after the token and the directory are found, so a refusal above leaves the launch
    // state as it was; a failure from here on is also recorded under this generation.
    const std::uint64_t generation = launch_.begin();

    SpawnRequest request;
    request.program = config_.sidecar_program.string();
    request.working_directory = dir->string();
    request.arguments = network_args(network, config_.mainnet_peers);
    request.variable_name = TOKEN_VARIABLE;
    request.variable_value = creds->token();
    std::optional<std::filesystem::path> save_to;
    if (save) save_to = *dir / NETWORK_FILE;
    // The end is the reader's last event: once it is flagged, joining the
    // reader waits only for its return.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto spawned = spawn_child(request, [this, generation, network, save_to, ended](LaunchEvent event) mutable {
        if (std::holds_alternative<Terminated>(event)) ended->store(true);
        on_event(generation, network, save_to, event);
    });
    // The child has its token by now, so the copy in the request is wiped; the credentials keep
    // theirs.
    explicit_bzero(request.variable_value.data(), request.variable_value.size());
    if (!spawned) {
        launch_.fail(generation, spawned.error());
        return unexpected(spawned.error());
    }
    // Hold first, then check; on_event stores the generation first and then releases. If the node
    // of launch 3 ends before this line, on_event finds no hold of launch 3 yet, but the check
    // below reads 3 and releases; if it ends later, on_event's own release comes after the hold.
    sleep_.keep_awake(generation);
    // A node that ended at once may have done so before the hold was taken.
    if (ended_by_itself_.load() == generation) sleep_.release_unless_newer(generation);
    {
        std::lock_guard lock(observers_mutex_);
        std::erase_if(observers_, [](Observer& observer) {
            if (!observer.ended->load()) return false;
            observer.thread.join();
            return true;
        });
        observers_.push_back(Observer{std::move(spawned->reader), std::move(ended)});
    }
    sidecar_.put(std::move(spawned->handle));
    return {};
}

void Desktop::on_event(std::uint64_t generation, const std::string& network,
                       std::optional<std::filesystem::path>& save_to, const LaunchEvent& event) {
    const bool current = launch_.apply(generation, event, [&] {
        if (!save_to) return;
        // Emptied before the write, so the choice is written at most once per launch; a write that
        // fails is only printed and the node runs on.
        const std::filesystem::path file = std::move(*save_to);
        save_to.reset();
        if (auto written = write_network(file, network); !written) {
            print_error_line("ozra desktop could not save its network choice: " + written.error());
        }
    });
    const auto* end = std::get_if<Terminated>(&event);
    if (current && end && !end->signalled) {
        // No stop of the desktop's own: nothing else would release the hold
        // for a node that no longer runs, nor take the window off its page.
        ended_by_itself_.store(generation);
        sleep_.release_unless_newer(generation);
        std::function<void(std::uint64_t)> notice;
        {
            std::lock_guard lock(hooks_mutex_);
            notice = end_notice_;
        }
        if (notice) notice(generation);
    }
    if (config_.event_watcher) config_.event_watcher(generation, event);
}

void Desktop::stop_sidecar() {
    // on_event leaves the hold alone when the desktop's own signal ended the node, so it is
    // released here, once the stop has returned.
    sidecar_.stop();
    sleep_.release();
}

DesktopResult<std::optional<std::string>> Desktop::operator_token() const {
    const LaunchSnapshot now = launch_.snapshot();
    if (const auto* failed = std::get_if<Failed>(&now.launch)) return unexpected(failed->reason);
    if (std::holds_alternative<Starting>(now.launch)) return std::optional<std::string>();
    const auto creds = credentials();
    if (!creds) return std::optional<std::string>();
    return std::optional<std::string>(creds->token());
}

DesktopResult<bool> Desktop::switch_network(const std::string& network) {
    if (network != "mainnet" && network != "testnet") return unexpected("unknown network " + network);
    auto dir = config_.find_data_dir();
    if (!dir) return unexpected(dir.error());
    const std::string previous = saved_network(*dir);
    if (!try_begin_restart()) return unexpected(std::string(ALREADY_RESTARTING));
    // Made only after the flag was won: its destructor clears the flag, which would otherwise end
    // a restart that belongs to another caller.
    RestartFlag restarting(node_restarting_);

    // From here on the running node's events, its coming end included, change nothing.
    LaunchSnapshot before;
    launch_.begin(&before);
    std::function<Result<void, std::string>()> navigate;
    {
        std::lock_guard lock(hooks_mutex_);
        navigate = navigate_;
    }
    if (navigate) {
        if (auto moved = navigate(); !moved) {
            // The node has not been stopped yet, so the state that begin handed out is put back
            // and the switch is given up.
            launch_.restore(before);
            return unexpected(moved.error());
        }
    }
    // A fault inside the stop ends the program (its lock is poisoned), so it returns or nothing does.
    stop_sidecar();
    // Checked after the stop, which may block long enough for a quit to begin; no new node may be
    // started then.
    if (stopping_node_.load()) return false;
    auto launched = launch(network, true);
    if (launched) return true;
    print_error_line("ozra desktop could not start its node on " + network + ": " + launched.error());
    // With testnet saved and mainnet failing to start, testnet is launched again, its file
    // untouched, and the answer is still true: it says that a node was started, not on which
    // network.
    auto fallback = launch(previous, false);
    if (!fallback) return unexpected(fallback.error());
    return true;
}

void Desktop::set_launcher_navigation(std::function<Result<void, std::string>()> navigate) {
    std::lock_guard lock(hooks_mutex_);
    navigate_ = std::move(navigate);
}

void Desktop::set_relauncher(std::function<void(std::string)> relaunch) {
    std::lock_guard lock(hooks_mutex_);
    relaunch_ = std::move(relaunch);
}

void Desktop::set_node_end_notice(std::function<void(std::uint64_t)> notice) {
    std::lock_guard lock(hooks_mutex_);
    end_notice_ = std::move(notice);
}

bool Desktop::try_begin_restart() {
    bool expected = false;
    // Of two callers at once, one changes false to true and goes on; the other finds true and is
    // refused. The winner must clear the flag again, through end_restart or RestartFlag.
    return node_restarting_.compare_exchange_strong(expected, true);
}

void Desktop::end_restart() {
    node_restarting_.store(false);
}

DesktopResult<bool> Desktop::stop_node() {
    stop_sidecar();
    return true;
}

DesktopResult<bool> Desktop::start_node() {
    auto launched = launch_saved();
    if (!launched) return unexpected(launched.error());
    return true;
}

void Desktop::exit_and_relaunch(std::string program) {
    std::function<void(std::string)> relaunch;
    {
        std::lock_guard lock(hooks_mutex_);
        relaunch = relaunch_;
    }
    if (relaunch) relaunch(std::move(program));
}

}  // namespace ozra::desktop
