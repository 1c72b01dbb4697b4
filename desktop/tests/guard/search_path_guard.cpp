// Preloaded into the desktop by a window test: the icon theme's folder list
// is handed out with an unreadable page right after its closing null, so a
// caller that reads past the list's end stops the program at once instead of
// reading whatever memory follows.
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

namespace {

std::mutex guarded_mutex;
std::set<void*> guarded;  // lists handed out here, which g_strfreev must not free

template <typename Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void gtk_icon_theme_get_search_path(GtkIconTheme* theme, gchar*** path, gint* n_elements) {
    using Real = void (*)(GtkIconTheme*, gchar***, gint*);
    static const Real real = next_definition<Real>("gtk_icon_theme_get_search_path");
    gchar** list = nullptr;
    gint count = 0;
    real(theme, &list, &count);
    if (n_elements) *n_elements = count;
    if (!path) {
        g_strfreev(list);
        return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t bytes = (static_cast<std::size_t>(count) + 1) * sizeof(gchar*);
    const std::size_t readable = (bytes + page - 1) / page * page;
    void* block = ::mmap(nullptr, readable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        *path = list;
        return;
    }
    ::mprotect(static_cast<char*>(block) + readable, page, PROT_NONE);
    auto* copy = reinterpret_cast<gchar**>(static_cast<char*>(block) + readable - bytes);
    std::memcpy(copy, list, bytes);
    g_free(list);  // the strings now belong to the copy
    {
        const std::lock_guard lock(guarded_mutex);
        guarded.insert(copy);
    }
    *path = copy;
}

extern "C" void g_strfreev(gchar** list) {
    using Real = void (*)(gchar**);
    static const Real real = next_definition<Real>("g_strfreev");
    {
        const std::lock_guard lock(guarded_mutex);
        if (list && guarded.erase(list)) {
            for (gchar** entry = list; *entry; ++entry) g_free(*entry);
            return;  // the block stays mapped: a small leak in a test run
        }
    }
    real(list);
}
