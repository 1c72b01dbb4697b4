#pragma once
// The desktop commands that pages call through the bridge: the permission
// check for the calling page, then the token answered at once, and the
// network switch, the update commands and the URL opener on worker threads.
// A reply may come from any thread; the window layer carries it to its own.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bridge_policy.hpp"
#include "core/desktop.hpp"
#include "core/update_service.hpp"

namespace ozra::desktop {

inline constexpr std::string_view NO_UPDATER = "desktop updates are not available in this build";
inline constexpr std::string_view NUL_IN_URL = "the address holds a NUL byte";

// The JSON null (nullopt) or a JSON string; or the rejection text.
using CommandResult = DesktopResult<std::optional<std::string>>;
using CommandReply = std::function<void(CommandResult)>;
// Hands an address to the system's default handler; false when it could not.
using UrlOpener = std::function<bool(const std::string&)>;

class Commands {
public:
    // `updates` may be null: check answers null, install fails.
    Commands(Desktop& desktop, UpdateService* updates, UrlOpener open_url);
    // Waits for the commands still running.
    ~Commands();
    Commands(const Commands&) = delete;
    Commands& operator=(const Commands&) = delete;

    // `args_json` is the call's argument object as JSON text (empty for none).
    void dispatch(Page page, std::string_view name, std::string_view args_json, CommandReply reply);

private:
    void run_async(std::function<CommandResult()> work, CommandReply reply);

    Desktop& desktop_;
    UpdateService* updates_;
    UrlOpener open_url_;

    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex_;
    std::vector<Worker> workers_;
};

}  // namespace ozra::desktop
