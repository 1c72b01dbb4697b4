// The writer of wallet.json: the sealed text and its installation in one step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "adapters/consensus_wallet_store/wallet_file_io.hpp"
#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_wallet_store {

namespace {

using namespace wallet_file_io;

// Writes everything and flushes it to the device; the error number on failure.
int write_and_flush(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Steps after the text is ready: refuse an existing target when not replacing,
// write a private temporary file beside it and install that in one step.
Status install_wallet(const std::filesystem::path& path, std::string_view text, bool replace) {
    struct stat existing {};
    if (!replace && ::stat(path.c_str(), &existing) == 0) return fail("refusing to overwrite existing wallet");

    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return os_failure(ec.value());
    }

    std::array<std::uint8_t, 8> random{};
    OZRA_TRY(fill_random(random));
    const std::filesystem::path temporary = temporary_wallet_path(path, random);

    // Exclusive creation: a name that exists, or a planted symbolic link, is
    // never written through.
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return os_failure(errno, "creating temporary wallet " + temporary.string());
    int error = write_and_flush(file.get(), text);
    const int close_error = file.close();
    if (error == 0) error = close_error;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return os_failure(error, "writing temporary wallet");
    }

    if (replace) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
            ::unlink(temporary.c_str());
            return os_failure(error, "replacing wallet");
        }
    } else {
        // A hard link never replaces: of two writers racing for the same new
        // wallet exactly one gets the name.
        if (::link(temporary.c_str(), path.c_str()) != 0) {
            error = errno;
            ::unlink(temporary.c_str());
            return os_failure(error, "installing wallet without overwrite");
        }
        ::unlink(temporary.c_str());
    }

    // The new file is in place and whole; from here on the write has happened.
    // Reporting a failed directory flush as a failure would make the caller
    // believe the old password or no wallet is current, so it is only a warning.
    if (!parent.empty()) {
        Descriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        error = dir.get() < 0 ? errno : (::fsync(dir.get()) == 0 ? 0 : errno);
        if (error != 0)
            print_error_line("warning: flushing wallet directory " + parent.string() + " failed: " +
                             os_error(error).message());
    }
    return {};
}

}  // namespace

std::filesystem::path temporary_wallet_path(const std::filesystem::path& path, const std::array<std::uint8_t, 8>& random) {
    std::filesystem::path out = path;
    out.replace_extension("tmp-" + hex(random));
    return out;
}

std::string wallet_file_text(const Seed& seed, const Hash32& public_key, std::string_view password,
                             const Salt& salt, const Nonce& nonce, std::uint32_t kdf_iterations) {
    const EncryptionKey key = encryption_key(password, salt, kdf_iterations);
    const Bytes sealed = seal(key, nonce, associated_data(public_key), seed.view());
    WalletFile file;
    file.version = WALLET_VERSION;
    file.public_key = hex(public_key);
    file.algorithm = WALLET_ALGORITHM;
    file.kdf = WALLET_KDF;
    file.kdf_iterations = kdf_iterations;
    file.salt = hex(salt);
    file.nonce = hex(nonce);
    file.ciphertext = hex(sealed);
    std::string text = json::to_json(file, json::Style::Pretty);
    text.push_back('\n');
    return text;
}

Status write_wallet(const std::filesystem::path& path, const Seed& seed, const Hash32& public_key,
                    std::string_view password, bool replace, std::uint32_t kdf_iterations) {
    Salt salt{};
    Nonce nonce{};
    OZRA_TRY(fill_random(salt));
    OZRA_TRY(fill_random(nonce));
    const std::string text = wallet_file_text(seed, public_key, password, salt, nonce, kdf_iterations);
    return install_wallet(path, text, replace);
}

}  // namespace ozra::adapters::consensus_wallet_store
