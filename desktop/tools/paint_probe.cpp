// paint_probe: starts a program on the X display and reports how long its
// window titled "ozra" took to appear, to show anything but one flat colour,
// and to show the launcher page: the page's mark, a block of pixels of its
// accent colour, where the launcher draws it. It reads the screen as the user
// sees it and needs nothing of the program it measures.
//
//   paint_probe PROGRAM [ARGUMENT...]
// prints "window_ms=W content_ms=C paint_ms=P" (-1 for what did not happen
// within 60 s), then ends the program with SIGTERM (SIGKILL after 15 s).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "support/x11_window.hpp"

extern char** environ;

namespace {

// The mark's colour in the light and in the dark appearance.
constexpr unsigned long ACCENTS[] = {0xc4381b, 0xd5f55f};
// Anti-aliased edges aside, the mark's ring alone has hundreds of pixels of it.
constexpr int PAINTED_PIXELS = 200;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What one look at the window found.
struct Look {
    bool viewable = false;
    bool content = false;   // more than one colour: something was drawn
    bool launcher = false;  // the launcher's mark where the launcher draws it
};

// The launcher centres its column both ways; its mark sits above the middle.
bool in_mark_box(int x, int y, int width, int height) {
    return x > width / 2 - 48 && x < width / 2 + 48 && y > height / 2 - 200 && y < height / 2;
}

Look look_at(Display* display, Window window) {
    Look look;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return look;
    look.viewable = true;
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (!image) return look;
    const unsigned long first = XGetPixel(image, 0, 0) & 0xffffff;
    int in_box = 0;
    for (int y = 0; y < image->height; ++y) {
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y) & 0xffffff;
            if (pixel != first) look.content = true;
            if ((pixel == ACCENTS[0] || pixel == ACCENTS[1]) && in_mark_box(x, y, image->width, image->height)) {
                ++in_box;
            }
        }
    }
    look.launcher = in_box >= PAINTED_PIXELS;
    XDestroyImage(image);
    return look;
}

void end(pid_t pid) {
    // The pidfd turns readable when the program ends, so the wait is for that
    // event, bounded at 15 s.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, SIGTERM);
    pollfd ended{pidfd, POLLIN, 0};
    if (pidfd < 0 || poll(&ended, 1, 15'000) != 1) kill(pid, SIGKILL);
    if (pidfd >= 0) close(pidfd);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: paint_probe PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "paint_probe: no X display\n");
        return 2;
    }
    XSetErrorHandler(ignore_x_error);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::fprintf(stderr, "paint_probe: could not start %s\n", argv[1]);
        return 2;
    }
    double window_ms = -1, content_ms = -1, paint_ms = -1;
    Window window = 0;
    while (ms_since(start) < 60'000) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            std::fprintf(stderr, "paint_probe: %s ended before it painted\n", argv[1]);
            pid = -1;
            break;
        }
        if (!window) window = ozra::desktop::testing::top_level_window(display, pid, "ozra");
        if (window) {
            const Look look = look_at(display, window);
            const double now = ms_since(start);
            if (look.viewable && window_ms < 0) window_ms = now;
            if (look.content && content_ms < 0) content_ms = now;
            if (look.launcher) {
                paint_ms = now;
                break;
            }
        }
        // The screen raises no event when it changes: it is looked at every 2 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::printf("window_ms=%.0f content_ms=%.0f paint_ms=%.0f\n", window_ms, content_ms, paint_ms);
    std::fflush(stdout);
    if (pid > 0) end(pid);
    XCloseDisplay(display);
    return paint_ms < 0 ? 1 : 0;
}
