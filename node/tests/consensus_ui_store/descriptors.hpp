#pragma once
// The descriptors this process holds on a store file: how the tests see which
// connections are kept.

#include <filesystem>
#include <string>
#include <system_error>

namespace ozra::adapters::consensus_ui_store::test {

// Open descriptors of this process on `path`, and on files removed from it.
struct Descriptors {
    int live = 0;
    int removed = 0;
};

inline Descriptors descriptors_on(const std::filesystem::path& path) {
    Descriptors found;
    const std::string name = path.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error) continue;
        if (target == name) ++found.live;
        if (target == name + " (deleted)") ++found.removed;
    }
    return found;
}

}  // namespace ozra::adapters::consensus_ui_store::test
