#pragma once
// What the updater tests serve and sign with: a test certificate authority
// and a local HTTPS server over a directory, minisign key pairs made by the
// minisign program, and gzip tar archives written with libarchive.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "support/temp_dir.hpp"

namespace ozra::desktop::test {

// Runs a program found on PATH with its output discarded; throws unless it exits 0.
void run_program(const std::vector<std::string>& args);

std::string base64_encode(ozra::ByteView bytes);

// A CA and a server certificate for 127.0.0.1, the HTTPS server on them, and
// a proxy that tunnels every CONNECT to that server.
class ReleaseHost {
public:
    ReleaseHost();
    ~ReleaseHost();
    ReleaseHost(const ReleaseHost&) = delete;
    ReleaseHost& operator=(const ReleaseHost&) = delete;

    // The served directory; a file put here is at url("/" + name).
    const std::filesystem::path& root() const { return root_; }
    std::string url(const std::string& path) const;
    std::uint16_t port() const { return port_; }
    // The plain HTTP proxy whose CONNECT tunnels lead to this host whatever name they ask for.
    std::uint16_t proxy_port() const { return proxy_port_; }
    // The PEM file of the test CA, as the updater's trusted authority.
    std::string ca_file() const { return (dir_.path() / "ca.pem").string(); }
    // The PEM file of the server's certificate.
    std::string server_certificate() const { return (dir_.path() / "server.pem").string(); }

private:
    ozra::test::TempDir dir_;
    std::filesystem::path root_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t proxy_port_ = 0;
};

// A minisign key pair without password.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& dir);
    // The updater's setting: base64 of the public-key file.
    std::string public_key_setting() const;
    // The signature file's text for `file`, with this trusted comment.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy = false) const;

private:
    std::filesystem::path public_file_;
    std::filesystem::path secret_file_;
};

struct ArchiveEntry {
    enum class Kind { file, directory, symlink, hardlink, char_device, fifo };
    std::string name;
    Kind kind = Kind::file;
    std::string data;    // file content
    std::string target;  // link target
    unsigned mode = 0755;
};

inline ArchiveEntry file_entry(std::string name, std::string data, unsigned mode = 0755) {
    return {std::move(name), ArchiveEntry::Kind::file, std::move(data), {}, mode};
}
inline ArchiveEntry dir_entry(std::string name, unsigned mode = 0755) {
    return {std::move(name), ArchiveEntry::Kind::directory, {}, {}, mode};
}
// A symbolic link, or with `kind` a hard link, to `target`.
inline ArchiveEntry link_entry(std::string name, std::string target,
                               ArchiveEntry::Kind kind = ArchiveEntry::Kind::symlink) {
    return {std::move(name), kind, {}, std::move(target), 0777};
}
inline ArchiveEntry special_entry(std::string name, ArchiveEntry::Kind kind) {
    return {std::move(name), kind, {}, {}, 0644};
}

ozra::Bytes make_tar_gz(const std::vector<ArchiveEntry>& entries);

// The two programs as small shell scripts; ozra-desktop leaves `marker_text`
// in the file named by OZRA_TEST_MARKER when it runs.
std::vector<ArchiveEntry> program_entries(const std::string& marker_text);

}  // namespace ozra::desktop::test
