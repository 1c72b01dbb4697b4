/*
 * Derives a key from a password, encrypts and decrypts byte strings with authentication, and fills
 * buffers with system randomness. Sealing and opening share one set-up step, so both must be given
 * the same key, nonce and associated data for the tag to match. Failures inside OpenSSL's set-up
 * and encryption end in internal_fault, whereas input that does not authenticate is an ordinary
 * empty result and a failed random read an ordinary error.
 */
#include "adapters/consensus_wallet_store/crypto.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "base/fatal.hpp"

namespace ozra::adapters::consensus_wallet_store {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Sets up one ChaCha20-Poly1305 operation with its associated data. OpenSSL
// fails here only on allocation, an internal fault.
CipherCtx start(bool encrypt, const EncryptionKey& key, const Nonce& nonce, ByteView associated_data) {
    // The unique_ptr frees the context on each way out, and OpenSSL clears the key state held in
    // it at that point.
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, since the length decides how many nonce bytes are read. The update with a
    // null output buffer feeds the associated data, which is authenticated but produces no output,
    // and has to come before the text.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &length, associated_data.data(),
                         static_cast<int>(associated_data.size())) != 1)
        internal_fault("ChaCha20-Poly1305 set-up failed");
    return ctx;
}

}  // namespace

// The result depends only on the three arguments, so the salt and iteration count must be kept to
// derive the same key again.
EncryptionKey encryption_key(std::string_view password, ByteView salt, std::uint32_t iterations) {
    EncryptionKey key;
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(key.size()), key.data()) != 1)
        internal_fault("PBKDF2 failed");
    return key;
}

// A nonce must not be used twice with one key: two ciphertexts made that way reveal the XOR of
// their plaintexts.
Bytes seal(const EncryptionKey& key, const Nonce& nonce, ByteView associated_data, ByteView plaintext) {
    CipherCtx ctx = start(true, key, nonce, associated_data);
    Bytes out(plaintext.size() + TAG_SIZE);
    int length = 0, final_length = 0;
    // The tag exists only after the final step, so it is fetched last and placed right behind the
    // ciphertext. A 32-byte plaintext gives 48 bytes: 0 to 31 ciphertext, 32 to 47 tag.
    if (EVP_CipherUpdate(ctx.get(), out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &final_length) != 1 ||
        static_cast<std::size_t>(length + final_length) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, TAG_SIZE, out.data() + plaintext.size()) != 1)
        internal_fault("ChaCha20-Poly1305 encryption failed");
    return out;
}

std::optional<SecretBytes> open_sealed(const EncryptionKey& key, const Nonce& nonce, ByteView associated_data,
                                       ByteView sealed) {
    // Without this check the subtraction below would wrap around. Exactly 16 bytes pass and stand
    // for an empty plaintext.
    if (sealed.size() < TAG_SIZE) return std::nullopt;
    const std::size_t size = sealed.size() - TAG_SIZE;
    CipherCtx ctx = start(false, key, nonce, associated_data);
    // One spare byte so that an empty plaintext still has a writable buffer.
    SecretBytes plain(size + 1);
    std::array<std::uint8_t, TAG_SIZE> tag{};
    // OpenSSL takes the tag through a non-const pointer, so it is copied out of the read-only
    // input.
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(size), sealed.end(), tag.begin());
    int length = 0, final_length = 0;
    if (EVP_CipherUpdate(ctx.get(), plain.data(), &length, sealed.data(), static_cast<int>(size)) != 1)
        internal_fault("ChaCha20-Poly1305 decryption failed");
    // The expected tag has to be set before the final step, which is where it is compared.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, TAG_SIZE, tag.data()) != 1)
        internal_fault("ChaCha20-Poly1305 tag set-up failed");
    // A failed final step is the authentication failure; the plaintext
    // written so far is wiped with its buffer.
    if (EVP_CipherFinal_ex(ctx.get(), plain.data() + length, &final_length) != 1) return std::nullopt;
    // Drops the spare byte, so the caller sees the plaintext's true length.
    plain.truncate(size);
    return plain;
}

Status fill_random(std::span<std::uint8_t> out) {
    // getentropy serves at most 256 bytes per call.
    for (std::size_t done = 0; done < out.size();) {
        // A request for 600 bytes is served as 256, 256 and 88; an empty buffer makes no call.
        const std::size_t chunk = std::min<std::size_t>(256, out.size() - done);
        if (::getentropy(out.data() + done, chunk) != 0) {
            // Saved at once, because building the message may change errno.
            const int error = errno;
            return fail("reading system randomness: " + os_error(error).message(), {ErrorCode::Domain::os, error});
        }
        done += chunk;
    }
    return {};
}

}  // namespace ozra::adapters::consensus_wallet_store
