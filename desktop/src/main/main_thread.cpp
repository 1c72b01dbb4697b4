/*
 * Queues a heap copy of the work as an idle source; the main loop calls it once, then removing the
 * source frees it.
 */
#include "main/main_thread.hpp"

#include <glib.h>

namespace ozra::desktop::gtk {
namespace {

gboolean run_once(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)), drop);
}

}  // namespace ozra::desktop::gtk
