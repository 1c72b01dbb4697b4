// The reader of wallet.json: the file, its members and the sealed seed; the
// writer is in wallet_file_write.cpp.

#include "adapters/consensus_wallet_store/wallet_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "adapters/consensus_wallet_store/wallet_file_io.hpp"
#include "base/hex.hpp"
#include "json/json.hpp"

namespace ozra::adapters::consensus_wallet_store {

// The pointer only selects the overload and is never read. The record is built on the first call
// and shared by later ones.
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

using namespace wallet_file_io;

// Reads at most `limit` bytes; the error number on failure.
int read_up_to(int fd, std::string& out, std::size_t limit) {
    // The buffer starts at full size so that read can fill it in place; the resize at the end
    // drops the part no byte reached.
    out.resize(limit);
    std::size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::read(fd, out.data() + done, limit - done);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost by trying again.
            if (errno == EINTR) continue;
            return errno;
        }
        // Zero is the end of the file, so a file shorter than the limit is a success.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return 0;
}

}  // namespace

Outcome<WalletFile> read_wallet_file(const std::filesystem::path& path) {
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0) return os_failure(errno, "reading wallet metadata " + path.string());
    // Refuses an oversized file before it is opened or memory is set aside for it.
    if (static_cast<std::uint64_t>(meta.st_size) > WALLET_FILE_LIMIT) return fail("wallet file exceeds size limit");

    std::string text;
    {
        Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0) return os_failure(errno, "reading wallet " + path.string());
        // One byte beyond the limit tells a file that grew meanwhile.
        if (const int error = read_up_to(file.get(), text, WALLET_FILE_LIMIT + 1); error != 0)
            return os_failure(error, "reading wallet " + path.string());
    }
    // The size found earlier may be out of date by now, so the bytes really read decide: 16,384
    // pass, while 16,385, where reading stops, are refused.
    if (text.size() > WALLET_FILE_LIMIT) return fail("wallet file exceeds size limit");

    auto parsed = json::parse<WalletFile>(text);
    if (!parsed) return Unexpected<Error>{Error(parsed.error()).context("decoding wallet file")};
    WalletFile file = std::move(parsed).value();
    if (file.version != WALLET_VERSION) return fail("unsupported wallet version");
    if (file.algorithm != WALLET_ALGORITHM || file.kdf != WALLET_KDF)
        return fail("unsupported wallet encryption parameters");
    // Both bounds are inclusive. The count comes from the file and sets the cost of key
    // stretching, so it is checked before any caller can stretch a key with it. A file written
    // with a count outside the range cannot be read back.
    if (file.kdf_iterations < WALLET_KDF_MIN_ITERATIONS || file.kdf_iterations > WALLET_KDF_MAX_ITERATIONS)
        return fail("unsupported wallet KDF iteration count");
    return file;
}

// Odd length gets its own message: "abc" fails here, "zz" fails in from_hex.
Outcome<Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return fail("hex value has odd length");
    auto bytes = from_hex(text);
    if (!bytes) return fail("invalid hex character");
    return std::move(*bytes);
}

// The key is returned as the file states it. Nothing here shows that it belongs to the sealed
// seed; load makes that comparison.
Outcome<Hash32> public_key(const std::filesystem::path& path) {
    const WalletFile file = OZRA_TRY(read_wallet_file(path));
    return OZRA_TRY_CONTEXT(decode_array<32>(file.public_key), "invalid wallet public key");
}

// The fixed members must have their exact length: 64 hexadecimal digits for the public key, 32 for
// the salt, 24 for the nonce. The ciphertext may have any even length here, since open_seed checks
// the size of what it opens to.
Outcome<SealedSeed> sealed_seed(const WalletFile& file) {
    SealedSeed out;
    out.public_key = OZRA_TRY_CONTEXT(decode_array<32>(file.public_key), "invalid wallet public key");
    out.salt = OZRA_TRY_CONTEXT(decode_array<16>(file.salt), "invalid wallet salt");
    out.nonce = OZRA_TRY_CONTEXT(decode_array<12>(file.nonce), "invalid wallet nonce");
    out.sealed = OZRA_TRY_CONTEXT(decode_hex(file.ciphertext), "invalid wallet ciphertext");
    out.kdf_iterations = file.kdf_iterations;
    return out;
}

// The public key is part of the authenticated data, so a changed key fails just like a wrong
// password or a damaged ciphertext. The cipher cannot tell these apart, hence one message for all.
Outcome<DecryptedSeed> open_seed(const SealedSeed& sealed, const EncryptionKey& key) {
    const auto plain = open_sealed(key, sealed.nonce, associated_data(sealed.public_key), sealed.sealed);
    if (!plain) return fail("invalid wallet password or corrupted wallet");
    // Must come before the Seed is built: its constructor reads 32 bytes from a bare pointer and
    // cannot see the length.
    if (plain->size() != Seed::size()) return fail("invalid decrypted wallet seed length");
    return DecryptedSeed{Seed(plain->data()), sealed.public_key};
}

// Salt and iteration count are taken from the file, not from the current defaults, so files
// written with another accepted count still open. All members are decoded before the slow
// stretching, so a malformed file fails early.
Outcome<DecryptedSeed> decrypt_seed(const std::filesystem::path& path, std::string_view password) {
    const WalletFile file = OZRA_TRY(read_wallet_file(path));
    const SealedSeed sealed = OZRA_TRY(sealed_seed(file));
    return open_seed(sealed, encryption_key(password, sealed.salt, sealed.kdf_iterations));
}

}  // namespace ozra::adapters::consensus_wallet_store
