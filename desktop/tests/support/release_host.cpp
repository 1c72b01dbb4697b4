/*
 * Builds what an update is fetched from: certificates made by the openssl program, a Python HTTPS
 * server running as a child process, minisign signatures, and gzip tar archives put together in
 * memory. The ReleaseHost constructor goes step by step from the CA to the server's certificate,
 * the server's start and the ports it prints, each step using files of earlier ones; the
 * destructor ends the server. Outside programs are started through spawn, directly for the
 * long-lived server and through run_program for those that must finish first. A program that fails
 * raises std::runtime_error.
 */
#include "support/release_host.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>

extern char** environ;

namespace ozra::desktop::test {
namespace {

using ozra::test::read_file;
using ozra::test::write_file;

// Finds args[0] on PATH and starts it with standard input and error on /dev/null; a negative
// stdout_fd sends its output there too. The list must not be empty. The caller has to wait for the
// returned pid, or the ended child stays a zombie.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
    // The pointers refer to the strings in args, which outlive the call, and the list has to end
    // with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy made on descriptor 1 does not keep close-on-exec, so a pipe end opened with
    // O_CLOEXEC still reaches the child as its standard output.
    if (stdout_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // The error number is the return value, not errno, and pid counts only when that value is 0.
    const int status = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0) throw std::runtime_error("could not start " + args[0]);
    return pid;
}

}  // namespace

void run_program(const std::vector<std::string>& args) {
    const pid_t pid = spawn(args, -1);
    int status = 0;
    // WEXITSTATUS has a meaning only after WIFEXITED, so a program killed by a signal is caught
    // before its status is read.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        throw std::runtime_error("failed: " + line);
    }
}

std::string base64_encode(ozra::ByteView bytes) {
    // Each started group of 3 bytes becomes 4 characters, and EVP_EncodeBlock adds a NUL, hence
    // the 1. For 5 bytes, (5 + 2) / 3 = 2 groups give 8 characters in a buffer of 9; the returned
    // length 8 then cuts the NUL off. Empty input gives an empty string.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// root_ is formed from dir_, so dir_ must stay declared before it. Keys and certificates lie
// beside www, outside the served directory.
ReleaseHost::ReleaseHost() : root_(dir_.path() / "www") {
    std::filesystem::create_directory(root_);
    const auto p = [&](const char* name) { return (dir_.path() / name).string(); };
    // The self-signed CA comes first because the server's certificate is signed with its key.
    // Without -nodes openssl would ask for a pass phrase, and standard input is /dev/null.
    run_program({"openssl",
                 "req",
                 "-x509",
                 "-newkey",
                 "ec",
                 "-pkeyopt",
                 "ec_paramgen_curve:prime256v1",
                 "-nodes",
                 "-keyout",
                 p("ca.key"),
                 "-out",
                 p("ca.pem"),
                 "-days",
                 "2",
                 "-subj",
                 "/CN=ozra update test CA",
                 "-addext",
                 "basicConstraints=critical,CA:TRUE",
                 "-addext",
                 "keyUsage=critical,keyCertSign"});
    run_program({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"});
    write_file(dir_.path() / "server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Joins the four files made above: the request, the CA's certificate and key, and the
    // extensions.
    run_program({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")});

    int out[2];
    // Close-on-exec keeps the pipe's original ends out of the server, which gets just the copy on
    // its standard output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ =
        spawn({"/usr/bin/python3", OZRA_TEST_HTTPS_SERVER, root_.string(), p("server.pem"), p("server.key")}, out[1]);
    // With this end still open here, a server that died early would give no end of file, and the
    // loop below would wait for its whole 60 seconds.
    close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // One read may bring just part of the line, so pieces are gathered up to the newline. The time
    // left is worked out anew each round, so the bound covers the whole wait.
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{out[0], POLLIN, 0};
        char buffer[256];
        ssize_t got = 0;
        // The time left is tested first because poll takes a negative timeout as no limit. Time
        // running out, end of file and errors all end the start here.
        if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) != 1 ||
            (got = read(out[0], buffer, sizeof buffer)) <= 0) {
            close(out[0]);
            throw std::runtime_error("the test HTTPS server did not start");
        }
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    // "listening PORT PROXY_PORT"
    const auto first = line.find(' ') + 1;
    // For "listening 40123 40124", first is 10 and second is 16. stoi stops at the first character
    // that is not a digit, so the text from 10 onwards gives 40123.
    const auto second = line.find(' ', first) + 1;
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(first)));
    proxy_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(second)));
}

// The check matters because kill with -1 would signal every process it may reach. Waiting here
// means the server has ended before dir_ is destroyed, which happens after this body.
ReleaseHost::~ReleaseHost() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ReleaseHost::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

SigningKey::SigningKey(const std::filesystem::path& dir)
    : public_file_(dir / "minisign.pub"), secret_file_(dir / "minisign.key") {
    // The initialisers above only form the paths; minisign needs the directory to exist. -W makes
    // a key without password, so sign can run with no input.
    std::filesystem::create_directories(dir);
    run_program({"minisign", "-G", "-W", "-f", "-p", public_file_.string(), "-s", secret_file_.string()});
}

// Encodes the whole file, its comment line included, not just the key in it.
std::string SigningKey::public_key_setting() const { return base64_encode(ozra::as_bytes(read_file(public_file_))); }

// Leaves the signature beside the signed file, so r1.tar.gz gets r1.tar.gz.minisig, and returns
// its text. The -l option picks minisign's older format, which signs the content itself rather
// than its hash.
std::string SigningKey::sign(const std::filesystem::path& file, const std::string& trusted_comment, bool legacy) const {
    const auto signature = file.string() + ".minisig";
    std::vector<std::string> args{"minisign", "-S",      "-s", secret_file_.string(), "-m", file.string(),
                                  "-x",       signature, "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run_program(args);
    return read_file(signature);
}

// Writes into a fixed buffer of 8 MiB (8 << 20 = 8388608 bytes); an archive that outgrows it ends
// in an exception. libarchive keeps the count of bytes written in used.
ozra::Bytes make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    std::vector<unsigned char> buffer(8 << 20);
    std::size_t used = 0;
    if (archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open_memory(writer.get(), buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error("could not start an archive");
    }
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // The header states the size ahead of the content, so it must equal the number of
                // bytes written below.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Kind::directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.target.c_str());
                break;
            case ArchiveEntry::Kind::hardlink:
                // A hard link is stored as a regular file entry with a link path, and carries no
                // content of its own.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.target.c_str());
                break;
            case ArchiveEntry::Kind::char_device:
                archive_entry_set_filetype(entry.get(), AE_IFCHR);
                archive_entry_set_rdev(entry.get(), makedev(1, 3));
                break;
            case ArchiveEntry::Kind::fifo:
                archive_entry_set_filetype(entry.get(), AE_IFIFO);
                break;
        }
        // A mere warning from libarchive is also treated as a failure, so no entry is altered
        // unnoticed.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("could not add ") + e.name + ": " +
                                     archive_error_string(writer.get()));
        }
        if (e.kind == ArchiveEntry::Kind::file && !e.data.empty() &&
            archive_write_data(writer.get(), e.data.data(), e.data.size()) != static_cast<la_ssize_t>(e.data.size())) {
            throw std::runtime_error("could not write " + e.name);
        }
    }
    // Closing writes out what the gzip filter still holds and the end of the archive, so used is
    // final only after it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error("could not finish an archive");
    return ozra::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
}

// The marker text lands between single quotes in the script, so it must not contain one. printf
// '%s' writes it without a newline, and file_entry's default mode 0755 makes both scripts
// executable.
std::vector<ArchiveEntry> program_entries(const std::string& marker_text) {
    return {
        file_entry("ozra-desktop", "#!/bin/sh\nprintf '%s' '" + marker_text + "' > \"$OZRA_TEST_MARKER\"\n"),
        file_entry("ozra-sidecar", "#!/bin/sh\nexit 0\n"),
    };
}

}  // namespace ozra::desktop::test
