// The real ozra-desktop program: one instance per session, its window's
// size, icon and class, its status-bar icon, and Quit and the termination
// signals, which end the program only after its node has gone.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

// After GoogleTest: Xlib's macros (None, Bool, Status) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/desktop_settings.hpp"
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

    // The icons the window offers a window manager: size and ARGB pixels of each.
    struct Icon {
        int width = 0;
        int height = 0;
        std::vector<unsigned long> pixels;
    };
    std::vector<Icon> icons_of(Window window) {
        std::vector<Icon> icons;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_ICON", False), 0, 1L << 24, False,
                               XA_CARDINAL, &type, &format, &items, &after, &data) != Success || !data) {
            return icons;
        }
        // Format-32 items come as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        for (unsigned long at = 0; at + 2 <= items;) {
            Icon icon{static_cast<int>(values[at]), static_cast<int>(values[at + 1]), {}};
            const unsigned long count = static_cast<unsigned long>(icon.width) * icon.height;
            if (at + 2 + count > items) break;
            icon.pixels.assign(values + at + 2, values + at + 2 + count);
            icons.push_back(std::move(icon));
            at += 2 + count;
        }
        XFree(data);
        return icons;
    }

    // The instance name of WM_CLASS, which desktops match with an entry's StartupWMClass.
    std::string class_instance_of(Window window) {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint)) return {};
        std::string instance = hint.res_name ? hint.res_name : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return instance;
    }

    // The first window of the tree whose WM_CLASS is (instance, class), or 0.
    Window find_by_class(const char* instance, const char* klass, Window from = 0) {
        if (!from) from = DefaultRootWindow(display_);
        XClassHint hint{};
        if (XGetClassHint(display_, from, &hint)) {
            const bool match = hint.res_name && hint.res_class && std::strcmp(hint.res_name, instance) == 0 &&
                               std::strcmp(hint.res_class, klass) == 0;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
            if (match) return from;
        }
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (XQueryTree(display_, from, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count && !found; ++i) found = find_by_class(instance, klass, children[i]);
        }
        if (children) XFree(children);
        return found;
    }

    // The first window below `parent` of at least `size` pixels each way, or 0.
    Window descendant_at_least(Window parent, int size) {
        Window root = 0, up = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(display_, parent, &root, &up, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
                attributes.width >= size && attributes.height >= size) {
                found = children[i];
            } else {
                found = descendant_at_least(children[i], size);
            }
        }
        if (children) XFree(children);
        return found;
    }

    // What the screen shows where the window is, as 0xRRGGBB pixels, row by row.
    std::vector<std::uint32_t> screen_pixels_of(Window window, int& width, int& height) {
        std::vector<std::uint32_t> pixels;
        XWindowAttributes attributes{};
        Window child = 0;
        int x = 0, y = 0;
        if (!XGetWindowAttributes(display_, window, &attributes) ||
            !XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child)) {
            return pixels;
        }
        width = attributes.width;
        height = attributes.height;
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!image) return pixels;
        for (int row = 0; row < height; ++row) {
            for (int column = 0; column < width; ++column) {
                pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, column, row) & 0xffffff));
            }
        }
        XDestroyImage(image);
        return pixels;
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

// The program started over a private home, once its window shows; a
// desktop of -1 or a window of 0 when either did not come.
struct ShownDesktop {
    pid_t desktop = -1;
    Window window = 0;
};
ShownDesktop start_shown(X11& x, const std::filesystem::path& log) {
    ShownDesktop shown;
    shown.desktop = spawn_program({OZRA_DESKTOP_PATH}, log);
    if (shown.desktop <= 0) return shown;
    Window window = 0;
    if (wait_until([&] { return x.viewable(window = x.window_of(shown.desktop)); })) shown.window = window;
    return shown;
}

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

// The value of a key of the desktop entry's template.
std::string entry_key(const std::string& key) {
    std::ifstream in(OZRA_DESKTOP_ENTRY_TEMPLATE);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
    return {};
}

// The window opens at 1180 x 820 and tells the window manager not to make it
// smaller than 860 x 640. It shows the application's icon, from the icons the
// build renders beside the program, and its class is the one the desktop
// entry names, so that a desktop ties the window to the entry's menu item.
TEST(DesktopProgram, WindowOpensAt1180By820WithAMinimumOf860By640AndTheApplicationIcon) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    PrivateHome home;
    X11 x;
    ASSERT_TRUE(x.open());
    const auto [desktop, window] = start_shown(x, home.path() / "desktop.log");
    ASSERT_GT(desktop, 0);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(x.size_of(window), std::pair(1180, 820));
    EXPECT_EQ(x.min_size_of(window), std::optional(std::pair(860, 640)));

    const auto icons = x.icons_of(window);
    std::vector<std::pair<int, int>> sizes;
    for (const auto& icon : icons) sizes.emplace_back(icon.width, icon.height);
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    for (const auto& icon : icons) {
        if (icon.width != 128) continue;
        // Near the top middle, between the tile's edge and the ring: the tile's
        // opaque orange; in the middle of the ring's top: its light stroke;
        // outside the rounded corner: transparent.
        const auto argb = [&](int px, int py) { return icon.pixels[static_cast<std::size_t>(py) * 128 + px] & 0xffffffffUL; };
        const auto near = [](unsigned long pixel, unsigned long expected) {
            for (int shift : {24, 16, 8, 0}) {
                const long a = static_cast<long>((pixel >> shift) & 0xff), b = static_cast<long>((expected >> shift) & 0xff);
                if (std::labs(a - b) > 12) return false;
            }
            return true;
        };
        EXPECT_TRUE(near(argb(64, 15), 0xffc4381bUL)) << std::hex << argb(64, 15);
        EXPECT_TRUE(near(argb(64, 25), 0xfffbf7eeUL)) << std::hex << argb(64, 25);
        EXPECT_EQ(argb(1, 1) >> 24, 0u) << std::hex << argb(1, 1);
    }
    const std::string wm_class = entry_key("StartupWMClass");
    ASSERT_FALSE(wm_class.empty());
    EXPECT_EQ(x.class_instance_of(window), wm_class);
    ::kill(desktop, SIGTERM);
    EXPECT_EQ(wait_exit(desktop), 0);
}

// The desktop installed under a prefix and started twice from its menu entry,
// as a desktop's menu starts it: the second start shows the first one's
// hidden window and ends, and the first keeps its node.
TEST(DesktopProgram, StartingFromTheMenuEntryAgainShowsTheRunningWindow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    PrivateHome home;
    X11 x;
    ASSERT_TRUE(x.open());
    const auto log = home.path() / "desktop.log";
    const auto prefix = home.path() / "installed";
    const pid_t install = spawn_program({OZRA_CMAKE, "--install", OZRA_BUILD_ROOT, "--prefix", prefix.string()}, log);
    ASSERT_EQ(wait_exit(install), 0);
    const auto entry = prefix / "share" / "applications" / (std::string(APP_ID) + ".desktop");
    const auto installed = std::filesystem::weakly_canonical(prefix / "bin" / "ozra-desktop");

    const pid_t launch = spawn_program({"/usr/bin/gio", "launch", entry.string()}, log);
    ASSERT_EQ(wait_exit(launch), 0);
    // The launcher does not wait for the program: it is found by its executable.
    pid_t first = 0;
    ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(process.path() / "exe", ignored) == installed) {
                first = std::atoi(process.path().filename().c_str());
            }
        }
        return first > 0;
    }));
    Window window = 0;
    ASSERT_TRUE(wait_until([&] { return x.viewable(window = x.window_of(first)); }));
    const int node = node_of(first);
    ASSERT_GT(node, 0);
    x.ask_to_close(window);
    ASSERT_TRUE(wait_until([&] { return !x.viewable(window); }));

    const pid_t again = spawn_program({"/usr/bin/gio", "launch", entry.string()}, log);
    ASSERT_EQ(wait_exit(again), 0);
    EXPECT_TRUE(wait_until([&] { return x.viewable(window); }));
    EXPECT_EQ(node_of(first), node);
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_TRUE(wait_until([&] { return process_gone(first); }));
    EXPECT_TRUE(process_gone(node));
}

// WCAG relative luminance of a 0xRRGGBB colour.
double luminance(std::uint32_t rgb) {
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int channel = 0; channel < 3; ++channel) {
        const double c = static_cast<double>((rgb >> (16 - 8 * channel)) & 0xff) / 255.0;
        sum += weights[channel] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    }
    return sum;
}

double contrast(std::uint32_t a, std::uint32_t b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The status-bar icon in a tray host (trayer, which the indicator falls back
// to over XEmbed) on a light and on a dark panel: on each, a good part of the
// icon stands out from the panel by the contrast that graphics need to be seen
// (3 to 1), and the program keeps running. Screenshots of both panels go
// beside the launcher's screenshot.
TEST(DesktopProgram, TrayIconStandsOutOnLightAndDarkPanels) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run by scripts/test_desktop under xvfb-run)";
    X11 x;
    ASSERT_TRUE(x.open());
    // The tint as trayer draws it; the panel's own colour for the comparison.
    const struct {
        const char* name;
        const char* tint;
        std::uint32_t panel;
    } panels[] = {{"light", "0xf2f2f2", 0xf1f1f1}, {"dark", "0x202020", 0x1f1f1f}};
    for (const auto& look : panels) {
        SCOPED_TRACE(look.name);
        PrivateHome home;
        const auto log = home.path() / "desktop.log";
        const pid_t tray = spawn_program({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--height", "32",
                                          "--widthtype", "request", "--transparent", "true", "--alpha", "0",
                                          "--tint", look.tint},
                                         log);
        ASSERT_GT(tray, 0);
        Window panel = 0;
        ASSERT_TRUE(wait_until([&] { return (panel = x.find_by_class("panel", "trayer")) != 0; }));
        // Whatever reads past the end of the icon theme's folder list (as the
        // indicator's fallback to this tray once did) ends the program.
        const std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        ::setenv("LD_PRELOAD", OZRA_SEARCH_PATH_GUARD, 1);
        ::setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
        const pid_t desktop = spawn_program({OZRA_DESKTOP_PATH}, log);
        ::unsetenv("LD_PRELOAD");
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
        ASSERT_GT(desktop, 0);
        // Its signal handlers are in place once its window shows.
        ASSERT_TRUE(wait_until([&] { return x.viewable(x.window_of(desktop)); }));
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;
        std::size_t standing_out = 0;
        // About a tenth of a 22-pixel icon, far more than edges and noise give.
        const std::size_t enough = 60;
        const auto is_panel = [&](std::uint32_t pixel) { return contrast(pixel, look.panel) < 1.1; };
        // The icon's window in the panel, once the icon is drawn in it: its
        // corners, outside the round mark, then show the panel through.
        wait_until([&] {
            const Window icon = x.descendant_at_least(panel, 16);
            if (!icon) return false;
            pixels = x.screen_pixels_of(icon, width, height);
            if (pixels.empty()) return false;
            const auto at = [&](int column, int row) { return pixels[static_cast<std::size_t>(row) * width + column]; };
            if (!is_panel(at(0, 0)) || !is_panel(at(width - 1, 0)) || !is_panel(at(0, height - 1)) ||
                !is_panel(at(width - 1, height - 1))) {
                return false;
            }
            standing_out = static_cast<std::size_t>(std::count_if(
                pixels.begin(), pixels.end(), [&](std::uint32_t pixel) { return contrast(pixel, look.panel) >= 3.0; }));
            return standing_out >= enough;
        });
        EXPECT_GE(standing_out, enough);
        pixels = x.screen_pixels_of(panel, width, height);
        if (const char* shot = std::getenv("OZRA_DESKTOP_SCREENSHOT"); shot && *shot && !pixels.empty()) {
            GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
            guchar* bytes = gdk_pixbuf_get_pixels(image);
            const int stride = gdk_pixbuf_get_rowstride(image);
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < width; ++column) {
                    const std::uint32_t pixel = pixels[static_cast<std::size_t>(row) * width + column];
                    guchar* out = bytes + row * stride + column * 3;
                    out[0] = static_cast<guchar>(pixel >> 16);
                    out[1] = static_cast<guchar>(pixel >> 8);
                    out[2] = static_cast<guchar>(pixel);
                }
            }
            const auto file = std::filesystem::path(shot).parent_path() / ("tray-" + std::string(look.name) + ".png");
            EXPECT_TRUE(gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr));
            g_object_unref(image);
        }
        ::kill(desktop, SIGTERM);
        EXPECT_EQ(wait_exit(desktop), 0) << std::string(std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {});
        ::kill(tray, SIGTERM);
        wait_exit(tray);
        ASSERT_TRUE(wait_until([&] { return x.find_by_class("panel", "trayer") == 0; }));
    }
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
