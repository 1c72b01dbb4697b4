/*
 * Unpacks a gzip-compressed tar archive from memory into an existing directory and refuses it at
 * the first entry that breaks a rule. Each header goes through the unpacker, which splits the
 * name, opens the parent directory step by step without following links, and creates a file,
 * directory or link there. The unpacker keeps the running byte total and remembers directories and
 * links for later. Once all entries are in place, the links are resolved on disk, then directory
 * modes are set, and last the release programs are checked.
 */
#include "update/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"

namespace ozra::desktop {
namespace {

// libarchive leaves the message empty (a null pointer) for some failures and
// warnings, such as a header that ends where a number was expected.
std::string error_text(archive* reader) {
    const char* text = archive_error_string(reader);
    return text ? text : "no detail from the archive reader";
}

using Fail = Unexpected<std::string>;
using Components = std::vector<std::string>;

constexpr mode_t KEPT_PERMISSIONS = 0755;  // no set-id, sticky or group/other write bits

Fail refuse(const std::string& name, const std::string& why) {
    return unexpected("update archive entry \"" + name + "\" " + why);
}

// The entry's name as components, or nullopt for the archive root itself.
Result<std::optional<Components>, std::string> components_of(const std::string& name) {
    if (name.empty()) return refuse(name, "has no name");
    if (name.front() == '/') return refuse(name, "is an absolute path");
    std::string_view rest = name;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    while (rest.ends_with("/")) rest.remove_suffix(1);
    // Leading "./" and trailing "/" are gone by now, so "./bin/tool/" is read as "bin/tool" and
    // gives {"bin", "tool"}, while "./" leaves nothing and means the root. Inside the name, "a//b"
    // and "a/./b" are refused rather than tidied.
    if (rest.empty() || rest == ".") return std::optional<Components>{};
    Components parts;
    for (;;) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part == "..") return refuse(name, "leaves the archive through \"..\"");
        if (part.empty() || part == ".") return refuse(name, "has an empty or \".\" path component");
        parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return std::optional<Components>{std::move(parts)};
}

// Whether a link at `parts` with this target resolves inside the root by
// its text; links are never followed while unpacking, and the result is
// checked again on disk once everything is in place.
bool link_stays_inside(const Components& parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts in the link's own directory and walks the target from there. For a link at a/b/l,
    // "../../x" shrinks {a, b} to nothing and then adds x, so it stays inside; "../../../x" needs
    // one more step up from the root and fails.
    std::vector<std::string_view> where;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) where.push_back(parts[i]);
    for (;;) {
        const auto slash = target.find('/');
        const std::string_view part = target.substr(0, slash);
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
        } else if (!part.empty() && part != ".") {
            where.push_back(part);
        }
        if (slash == std::string_view::npos) return true;
        target.remove_prefix(slash + 1);
    }
}

// Opens the directory holding the last component, creating missing ones,
// without following any link on the way.
Result<UniqueFd, std::string> open_parent(int root, const Components& parts, const std::string& name) {
    // A duplicate, because each step of the walk replaces and closes the current descriptor while
    // the caller's root must stay open.
    UniqueFd current(fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return unexpected("could not open the staging directory: " + std::string(std::strerror(errno)));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        // An existing name is accepted here, since earlier entries may have made the directory.
        // The open below then decides: a file or a link in that place fails it.
        if (mkdirat(current.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
            return refuse(name, "cannot be created: " + std::string(std::strerror(errno)));
        }
        UniqueFd next(openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return refuse(name, "lies under something that is not a directory");
        current = std::move(next);
    }
    return current;
}

// A single write may take only part of the data, so this repeats from where the last one stopped
// and retries when a signal interrupts it.
Result<void, std::string> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return unexpected("could not write the update: " + std::string(std::strerror(errno)));
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

struct Unpacker {
    archive* reader;
    int root;
    const ArchiveLimits& limits;
    // Never exceeds limits.max_unpacked_bytes, so the subtractions in file() cannot wrap below
    // zero.
    std::uint64_t unpacked = 0;
    std::vector<std::pair<Components, mode_t>> directories;
    std::vector<Components> links;

    Result<void, std::string> file(int parent, const std::string& leaf, const std::string& name, mode_t mode,
                                   la_int64_t declared) {
        // Compares against what is left instead of adding, which could overflow: with a limit of
        // 100 and 90 already unpacked, a declared size of 20 is more than the remaining 10 and is
        // refused before a file is created.
        if (declared < 0 || static_cast<std::uint64_t>(declared) > limits.max_unpacked_bytes - unpacked) {
            return refuse(name, "is larger than the update may unpack");
        }
        // O_EXCL makes a second entry of the same name fail instead of overwriting the first or
        // writing through a link. The file stays private to its owner until its contents are
        // complete.
        UniqueFd out(openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return refuse(name, "cannot be created: " + std::string(std::strerror(errno)));
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0) return refuse(name, "cannot be read: " + error_text(reader));
            // The limit is applied again to the bytes actually read, so it does not rest on the
            // declared size alone.
            if (static_cast<std::uint64_t>(got) > limits.max_unpacked_bytes - unpacked) {
                return refuse(name, "is larger than the update may unpack");
            }
            unpacked += static_cast<std::uint64_t>(got);
            if (auto written = write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)); !written) {
                return written;
            }
        }
        // fchmod sets the exact mode, which the umask would have reduced at creation, and fsync
        // forces the data to disk so that a late write error shows up here.
        if (fchmod(out.get(), mode & KEPT_PERMISSIONS) != 0 || fsync(out.get()) != 0) {
            return refuse(name, "cannot be written: " + std::string(std::strerror(errno)));
        }
        if (const int error = out.close(); error != 0) return refuse(name, "cannot be written: " + std::string(std::strerror(error)));
        return {};
    }

    Result<void, std::string> directory(int parent, const std::string& leaf, const std::string& name,
                                        const Components& parts, mode_t mode) {
        // A directory that already exists is fine, as an earlier entry may have implied it. The
        // check does not follow links, so a link to a directory does not count as one.
        if (mkdirat(parent, leaf.c_str(), 0700) != 0) {
            struct stat st {};
            if (errno != EEXIST || fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISDIR(st.st_mode)) {
                return refuse(name, "cannot be created as a directory");
            }
        }
        // The owner always keeps full access: 0555 becomes 0755 and 0500 becomes 0700. Directories
        // that are only implied by longer names are not recorded and keep the mode they were
        // created with.
        directories.emplace_back(parts, (mode & KEPT_PERMISSIONS) | 0700);
        return {};
    }

    Result<void, std::string> entry(archive_entry* e) {
        const char* raw_name = archive_entry_pathname(e);
        const std::string name = raw_name ? raw_name : "";
        auto parsed = components_of(name);
        if (!parsed) return unexpected(std::move(parsed).error());
        // Tested before the type, because a hard link entry can also be marked as a regular file.
        if (archive_entry_hardlink(e) != nullptr) return refuse(name, "is a hard link");
        const mode_t type = archive_entry_filetype(e);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            const char* kind = type == AE_IFIFO                         ? "is a FIFO"
                               : (type == AE_IFCHR || type == AE_IFBLK) ? "is a device node"
                               : type == AE_IFSOCK                      ? "is a socket"
                                                                        : "is of an unknown type";
            return refuse(name, kind);
        }
        // An entry for the root itself, such as "./", is accepted only as a directory and changes
        // nothing; its mode is ignored.
        if (!*parsed) {
            if (type != AE_IFDIR) return refuse(name, "names the archive root");
            return {};
        }
        const Components& parts = **parsed;
        auto parent = open_parent(root, parts, name);
        if (!parent) return unexpected(std::move(parent).error());
        const std::string& leaf = parts.back();
        const mode_t mode = archive_entry_perm(e);
        if (type == AE_IFREG) return file(parent->get(), leaf, name, mode, archive_entry_size(e));
        if (type == AE_IFDIR) return directory(parent->get(), leaf, name, parts, mode);
        const char* target = archive_entry_symlink(e);
        if (target == nullptr || !link_stays_inside(parts, target)) return refuse(name, "is a link leading outside");
        if (symlinkat(target, parent->get(), leaf.c_str()) != 0) {
            return refuse(name, "cannot be created as a link: " + std::string(std::strerror(errno)));
        }
        // Remembered for the check on disk, since the text check cannot see whether a component of
        // the target is itself a link.
        links.push_back(parts);
        return {};
    }

    Result<void, std::string> finish_directories() {
        // Last, so that a directory without owner write bits still took its entries.
        for (const auto& [parts, mode] : directories) {
            Components with_leaf = parts;
            // open_parent leaves out the last component, so the added "." makes it open the
            // directory itself: {"a", "b", "."} opens a/b.
            with_leaf.emplace_back(".");
            auto parent = open_parent(root, with_leaf, "");
            if (!parent || fchmod(parent->get(), mode) != 0) {
                return unexpected("could not set the mode of an unpacked directory");
            }
        }
        return {};
    }
};

std::string joined(const Components& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

}  // namespace

// The directory must already exist and not be a link itself. On failure, entries unpacked so far
// stay in it. The reader works on the caller's bytes without copying them, so they must remain
// valid throughout.
Result<void, std::string> unpack_archive(ByteView bytes, const std::filesystem::path& dir,
                                         const ArchiveLimits& limits) {
    UniqueFd root(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return unexpected("could not open the staging directory: " + std::string(std::strerror(errno)));
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
        archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
        return unexpected(std::string("update archive is not a gzip-compressed tar archive"));
    }
    Unpacker unpacker{reader.get(), root.get(), limits, 0, {}, {}};
    std::size_t entries = 0;
    for (;;) {
        archive_entry* e = nullptr;
        const int status = archive_read_next_header(reader.get(), &e);
        if (status == ARCHIVE_EOF) break;
        // Warnings count as failures too; only a fully clean header is unpacked.
        if (status != ARCHIVE_OK) {
            return unexpected("update archive cannot be read: " + error_text(reader.get()));
        }
        // Counts every header, including root entries, and exactly max_entries of them are still
        // allowed.
        if (++entries > limits.max_entries) return unexpected(std::string("update archive has too many entries"));
        if (auto taken = unpacker.entry(e); !taken) return taken;
    }
    // A link may still lead out through another link; the system resolves it now that all are in place.
    std::error_code error;
    const auto root_path = std::filesystem::canonical(dir, error);
    if (error) return unexpected("could not resolve the staging directory: " + error.message());
    for (const auto& parts : unpacker.links) {
        const auto resolved = std::filesystem::canonical(dir / joined(parts), error);
        // With the root at /s, a link resolving to /s/a gives "a" and passes, while one resolving
        // to /t gives "../t" and is refused. A dangling or circular link cannot be resolved and is
        // refused as well.
        const auto relative = error ? std::filesystem::path() : resolved.lexically_relative(root_path);
        if (error || relative.empty() || *relative.begin() == "..") {
            return refuse(joined(parts), "is a link leading outside");
        }
    }
    if (auto modes = unpacker.finish_directories(); !modes) return modes;
    for (const auto program : RELEASE_PROGRAMS) {
        const std::string name(program);
        struct stat st {};
        // Each program must be a regular file directly in the root with the owner's execute bit
        // set; a link under that name does not count, even if it leads to a proper program.
        if (fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            (st.st_mode & S_IXUSR) == 0) {
            return unexpected("update archive does not hold the program " + name);
        }
    }
    return {};
}

}  // namespace ozra::desktop
