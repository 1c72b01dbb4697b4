#pragma once
// What the file readers' targets share: one scratch directory per process,
// emptied before each input, and the check that ends a run on a wrong answer.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ozra::fuzz {

// A crash the fuzzer reports and keeps, for an answer that is wrong without
// being a fault the sanitizers would see.
inline void expect(bool holds) {
    if (!holds) __builtin_trap();
}

// True when `text` starts with one of the prefixes.
inline bool starts_with_one_of(std::string_view text, std::initializer_list<std::string_view> prefixes) {
    for (std::string_view prefix : prefixes)
        if (text.starts_with(prefix)) return true;
    return false;
}

// A directory of this process, removed when it exits: under TMPDIR when set,
// else in memory (/dev/shm), where the readers' file flushes cost nothing.
class ScratchDir {
public:
    ScratchDir() {
        const char* set = std::getenv("TMPDIR");
        std::error_code ignored;
        const std::string base = set && *set                                  ? set
                                 : std::filesystem::is_directory("/dev/shm", ignored) ? "/dev/shm"
                                                                                      : "/tmp";
        std::string name = base + "/ozra-fuzz-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) __builtin_trap();
        path_ = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Removes everything inside, so that each input starts from an empty directory.
    void clear() const {
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::error_code ignored;
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow,
                                         ignored);
            std::filesystem::remove_all(entry.path());
        }
    }

private:
    std::filesystem::path path_;
};

// The process's scratch directory, emptied.
inline const std::filesystem::path& fresh_scratch() {
    static const ScratchDir dir;
    dir.clear();
    return dir.path();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) __builtin_trap();
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace ozra::fuzz
