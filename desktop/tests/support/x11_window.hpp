#pragma once
// Finding a program's window on the X display from outside the program, as
// the window tests and the paint probe do. Xlib's macros (None, Bool, Status)
// clash with names in other headers: include it after them, in a file that
// compiles alone.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstring>

namespace ozra::desktop::testing {

// The top-level window of process `pid` titled `title`, or 0.
inline Window top_level_window(Display* display, pid_t pid, const char* title) {
    const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data && items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid)) {
            char* name = nullptr;
            if (XFetchName(display, children[i], &name) && name && std::strcmp(name, title) == 0) found = children[i];
            if (name) XFree(name);
        }
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace ozra::desktop::testing
