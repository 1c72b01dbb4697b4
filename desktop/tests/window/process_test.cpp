// The real ozra-desktop program: one instance per session, its window's
// size, and Quit and the termination signals, which end the program only
// after its node has gone.
#include <gtest/gtest.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "support/desktop_test_support.hpp"
#include "support/test_processes.hpp"
#include "support/x11_window.hpp"

namespace ozra::desktop {
namespace {

using namespace testing;

// Windows of other clients may go between listing them and asking about them;
// Xlib's default handler would end the test process on that BadWindow.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class X11 {
public:
    X11() : display_(XOpenDisplay(nullptr)), previous_(XSetErrorHandler(ignore_x_error)) {}
    ~X11() {
        if (display_) XCloseDisplay(display_);
        XSetErrorHandler(previous_);
    }
    bool open() const { return display_ != nullptr; }

    // The top-level window titled "ozra" of the process, or 0.
    Window window_of(pid_t pid) { return top_level_window(display_, pid, "ozra"); }

    bool viewable(Window window) {
        XWindowAttributes attributes{};
        return window && XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    std::pair<int, int> size_of(Window window) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display_, window, &attributes)) return {0, 0};
        return {attributes.width, attributes.height};
    }

    // The smallest size the program lets a window manager give the window.
    std::optional<std::pair<int, int>> min_size_of(Window window) {
        XSizeHints hints{};
        long supplied = 0;
        if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize)) return std::nullopt;
        return std::pair{hints.min_width, hints.min_height};
    }

    // What the close button of a window manager sends.
    void ask_to_close(Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    Display* display_;
    XErrorHandler previous_;
};

TEST(DesktopProgram, SecondStartShowsTheFirstAndQuitEndsOnlyAfterTheNode) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    PrivateHome home;
    X11 x;
    ASSERT_TRUE(x.open());
    const auto log = home.path() / "desktop.log";
    const pid_t first = spawn_program({OZRA_DESKTOP_PATH}, log);
    ASSERT_GT(first, 0);
    Window window = 0;
    ASSERT_TRUE(wait_until([&] { return x.viewable(window = x.window_of(first)); }));
    const int node = node_of(first);
    ASSERT_GT(node, 0);

    x.ask_to_close(window);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(window); }));
    EXPECT_FALSE(process_gone(node));

    const pid_t second = spawn_program({OZRA_DESKTOP_PATH}, log);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second), 0);
    EXPECT_TRUE(wait_until([&] { return x.viewable(window); }));
    EXPECT_EQ(node_of(first), node);

    const pid_t quit = spawn_program({"/usr/bin/gdbus", "call", "--session", "--dest", "network.ozra.desktop",
                                      "--object-path", "/network/ozra/desktop", "--method",
                                      "org.gtk.Actions.Activate", "quit", "[]", "{}"},
                                     log);
    EXPECT_EQ(wait_exit(quit), 0);
    EXPECT_EQ(wait_exit(first), 0);
    // The desktop reaped its node before it ended: no orphan is left.
    EXPECT_TRUE(process_gone(node));
    std::ifstream in(log);
    const std::string printed(std::istreambuf_iterator<char>(in), {});
    for (std::size_t at = printed.find("ozra desktop"); at != std::string::npos; at = printed.find("ozra desktop", at + 1)) {
        EXPECT_EQ(printed.compare(at, 22, "ozra desktop could not"), 0) << printed;
    }
    EXPECT_EQ(printed.find("operator API"), std::string::npos) << "the node's output is never echoed";
}

// The window opens at 1180 x 820 and tells the window manager not to make it
// smaller than 860 x 640.
TEST(DesktopProgram, WindowOpensAt1180By820WithAMinimumOf860By640) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    PrivateHome home;
    X11 x;
    ASSERT_TRUE(x.open());
    const pid_t desktop = spawn_program({OZRA_DESKTOP_PATH}, home.path() / "desktop.log");
    ASSERT_GT(desktop, 0);
    Window window = 0;
    ASSERT_TRUE(wait_until([&] { return x.viewable(window = x.window_of(desktop)); }));
    EXPECT_EQ(x.size_of(window), std::pair(1180, 820));
    EXPECT_EQ(x.min_size_of(window), std::optional(std::pair(860, 640)));
    ::kill(desktop, SIGTERM);
    EXPECT_EQ(wait_exit(desktop), 0);
}

// Each signal that asks the program to end goes the way of Quit: the node is
// stopped first, and the program ends with status 0 after it, leaving no
// node behind.
TEST(DesktopProgram, TerminationSignalsStopTheNodeBeforeTheProgramEnds) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    X11 x;
    ASSERT_TRUE(x.open());
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        PrivateHome home;
        const pid_t desktop = spawn_program({OZRA_DESKTOP_PATH}, home.path() / "desktop.log");
        ASSERT_GT(desktop, 0);
        ASSERT_TRUE(wait_until([&] { return x.viewable(x.window_of(desktop)); }));
        const int node = node_of(desktop);
        ASSERT_GT(node, 0);
        ASSERT_EQ(::kill(desktop, signal_number), 0);
        EXPECT_EQ(wait_exit(desktop), 0);
        EXPECT_TRUE(process_gone(node));
    }
}

}  // namespace
}  // namespace ozra::desktop
