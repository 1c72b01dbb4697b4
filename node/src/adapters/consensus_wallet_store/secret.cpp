/*
 * Wipes memory through OpenSSL and grows secret text by moving it to a roomier buffer.
 */
#include "adapters/consensus_wallet_store/secret.hpp"

#include <openssl/crypto.h>

namespace ozra::adapters::consensus_wallet_store {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

void SecretText::append(std::string_view more) {
    if (text_.size() + more.size() > text_.capacity()) {
        std::string grown;
        grown.reserve(2 * (text_.size() + more.size()));
        grown = text_;
        // Wiped before the swap, because `grown` then frees the old buffer.
        clear();
        text_.swap(grown);
    }
    text_.append(more);
}

}  // namespace ozra::adapters::consensus_wallet_store
