#include "adapters/consensus_wallet_store/wallet_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/hex.hpp"
#include "base/line_writer.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_wallet_store {

const json::Record<WalletFile>& json_record(const WalletFile*) {
    static const json::Record<WalletFile> record(
        "WalletFile", {json::field<&WalletFile::version>("version"), json::field<&WalletFile::public_key>("public_key"),
                       json::field<&WalletFile::algorithm>("algorithm"), json::field<&WalletFile::kdf>("kdf"),
                       json::field<&WalletFile::kdf_iterations>("kdf_iterations"),
                       json::field<&WalletFile::salt>("salt"), json::field<&WalletFile::nonce>("nonce"),
                       json::field<&WalletFile::ciphertext>("ciphertext")});
    return record;
}

namespace {

Unexpected<Error> os_failure(int error, std::string context) {
    return Unexpected<Error>{os_error(error).context(std::move(context))};
}

Unexpected<Error> os_failure(int error) { return Unexpected<Error>{os_error(error)}; }

// The associated data of the sealed seed: the tag, then the public key.
std::array<std::uint8_t, 53> associated_data(const Hash32& public_key) {
    std::array<std::uint8_t, 53> out{};
    std::copy(WALLET_AAD_TAG.begin(), WALLET_AAD_TAG.end(), out.begin());
    std::copy(public_key.begin(), public_key.end(), out.begin() + WALLET_AAD_TAG.size());
    return out;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now; the error number of a failed close, else 0.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads at most `limit` bytes; the error number on failure.
int read_up_to(int fd, std::string& out, std::size_t limit) {
    out.resize(limit);
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, out.data() + done, limit - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return 0;
}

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

Outcome<WalletFile> read_wallet_file(const std::filesystem::path& path) {
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0) return os_failure(errno, "reading wallet metadata " + path.string());
    if (static_cast<std::uint64_t>(meta.st_size) > WALLET_FILE_LIMIT) return fail("wallet file exceeds size limit");

    std::string text;
    {
        Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) return os_failure(errno, "reading wallet " + path.string());
        // One byte beyond the limit tells a file that grew meanwhile.
        if (const int error = read_up_to(file.get(), text, WALLET_FILE_LIMIT + 1); error != 0)
            return os_failure(error, "reading wallet " + path.string());
    }
    if (text.size() > WALLET_FILE_LIMIT) return fail("wallet file exceeds size limit");

    auto parsed = json::parse<WalletFile>(text);
    if (!parsed) return Unexpected<Error>{Error(parsed.error()).context("decoding wallet file")};
    WalletFile file = std::move(parsed).value();
    if (file.version != WALLET_VERSION) return fail("unsupported wallet version");
    if (file.algorithm != WALLET_ALGORITHM || file.kdf != WALLET_KDF)
        return fail("unsupported wallet encryption parameters");
    if (file.kdf_iterations < WALLET_KDF_MIN_ITERATIONS || file.kdf_iterations > WALLET_KDF_MAX_ITERATIONS)
        return fail("unsupported wallet KDF iteration count");
    return file;
}

Outcome<Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("hex value has odd length");
    auto bytes = from_hex(text);
    if (!bytes) return fail("invalid hex character");
    return std::move(*bytes);
}

Outcome<Hash32> public_key(const std::filesystem::path& path) {
    const WalletFile file = OZRA_TRY(read_wallet_file(path));
    return OZRA_TRY_CONTEXT(decode_array<32>(file.public_key), "invalid wallet public key");
}

Outcome<SealedSeed> sealed_seed(const WalletFile& file) {
    SealedSeed out;
    out.public_key = OZRA_TRY_CONTEXT(decode_array<32>(file.public_key), "invalid wallet public key");
    out.salt = OZRA_TRY_CONTEXT(decode_array<16>(file.salt), "invalid wallet salt");
    out.nonce = OZRA_TRY_CONTEXT(decode_array<12>(file.nonce), "invalid wallet nonce");
    out.sealed = OZRA_TRY_CONTEXT(decode_hex(file.ciphertext), "invalid wallet ciphertext");
    out.kdf_iterations = file.kdf_iterations;
    return out;
}

Outcome<DecryptedSeed> open_seed(const SealedSeed& sealed, const EncryptionKey& key) {
    const auto plain = open_sealed(key, sealed.nonce, associated_data(sealed.public_key), sealed.sealed);
    if (!plain) return fail("invalid wallet password or corrupted wallet");
    if (plain->size() != Seed::size()) return fail("invalid decrypted wallet seed length");
    return DecryptedSeed{Seed(plain->data()), sealed.public_key};
}

Outcome<DecryptedSeed> decrypt_seed(const std::filesystem::path& path, std::string_view password) {
    const WalletFile file = OZRA_TRY(read_wallet_file(path));
    const SealedSeed sealed = OZRA_TRY(sealed_seed(file));
    return open_seed(sealed, encryption_key(password, sealed.salt, sealed.kdf_iterations));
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
