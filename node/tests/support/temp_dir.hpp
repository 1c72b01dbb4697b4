#pragma once
// A fresh directory for one test, removed with everything in it when the
// object goes out of scope.

#include <filesystem>
#include <string>

namespace ozra::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The path of an entry inside the directory.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Creates or replaces a file with exactly these bytes.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace ozra::test
