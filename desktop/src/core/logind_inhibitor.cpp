/*
 * Takes logind's idle lock over a bus connection opened for this one call and hands it back as an
 * object that owns a file descriptor. logind keeps such a lock until the descriptor is closed, so
 * destroying the returned hold releases it without another bus call. Each step that fails returns
 * a text instead of a hold.
 */
#include "core/logind_inhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace ozra::desktop {
namespace {

class FdHold final : public InhibitorHold {
public:
    explicit FdHold(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;
};

// The destructor does the clean-up for each early return; sd-bus accepts null for the reply and
// the bus, so it also works when the connection was never opened.
struct BusCall {
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~BusCall() {
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
    }
};

// `r` is a negative errno, as sd-bus returns it; -r is put into words only when the bus error
// carries no message.
std::string bus_text(const char* what, int r, const sd_bus_error* error) {
    std::string text = what;
    text += ": ";
    text += (error && error->message) ? error->message : std::strerror(-r);
    return text;
}

}  // namespace

Result<std::unique_ptr<InhibitorHold>, std::string> LogindInhibitor::acquire(std::string_view why) {
    BusCall call;
    int r = sd_bus_open_system(&call.bus);
    if (r < 0) return unexpected(bus_text("could not reach the system bus", r, nullptr));
    const std::string reason(why);
    r = sd_bus_call_method(call.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "Inhibit", &call.error, &call.reply, "ssss", "idle",
                           "ozra", reason.c_str(), "block");
    if (r < 0) return unexpected(bus_text("logind refused the idle inhibitor", r, &call.error));
    int fd = -1;
    r = sd_bus_message_read(call.reply, "h", &fd);
    if (r < 0) return unexpected(bus_text("logind sent no inhibitor descriptor", r, nullptr));
    // The reply owns its descriptor; keep a copy that no child inherits.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) return unexpected(std::string("could not keep the inhibitor descriptor: ") + std::strerror(errno));
    return std::unique_ptr<InhibitorHold>(std::make_unique<FdHold>(UniqueFd(own)));
}

}  // namespace ozra::desktop
