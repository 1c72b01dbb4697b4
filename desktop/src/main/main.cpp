// ozra-desktop: the node's desktop shell.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/line_writer.hpp"
#include "core/desktop_settings.hpp"
#include "core/executable_dir.hpp"
#include "core/logind_inhibitor.hpp"
#include "main/desktop_app.hpp"
#include "update/updater.hpp"

int main(int argc, char** argv) {
    using namespace ozra::desktop;
    gtk::DesktopAppOptions options;
    options.app_id = std::string(APP_ID);
    auto sidecar = program_beside_self("ozra-sidecar");
    // Without the node program there is nothing to run, so this ends with status 1 before the
    // application is created.
    if (!sidecar) {
        ozra::print_error_line("ozra desktop could not find its node program: " + sidecar.error());
        return 1;
    }
    options.sidecar_program = *sidecar;
    options.mainnet_peers = std::string(MAINNET_PEERS);
    options.inhibitor = std::make_unique<LogindInhibitor>();
    // The pending update belongs to the application's whole life, beyond the updater that fills it.
    PendingDesktopUpdate pending_update;
    // The capture is by reference, which holds because pending_update is declared outside the
    // block that holds the application and so outlives each updater made here.
    options.make_updater = [&pending_update](NodeControl& node) -> std::unique_ptr<UpdateService> {
        return std::make_unique<Updater>(built_in_update_settings(), pending_update, node);
    };

    std::optional<std::string> relaunch;
    int status = 0;
    {
        // The inner block destroys the application before execv, which replaces the process
        // without running destructors. The relaunch path is copied out first because the
        // application owns the original.
        gtk::DesktopApp app(std::move(options));
        status = app.run(argc, argv);
        relaunch = app.relaunch_program();
    }
    if (relaunch) {
        // The single-instance name went with the application's bus connection.
        char* const relaunch_argv[] = {relaunch->data(), nullptr};
        ::execv(relaunch->c_str(), relaunch_argv);
        // execv returns only when it fails, so reaching this line means the old process is still
        // running.
        ozra::print_error_line("ozra desktop could not start its new version: " + std::string(std::strerror(errno)));
        return 1;
    }
    return status;
}
