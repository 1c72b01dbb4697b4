/*
 * Draws a run's secret from the kernel's random source and wipes the token when its holder is
 * destroyed.
 */
#include "core/operator_token.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/hex.hpp"

namespace ozra::desktop {

Result<std::string, std::string> random_secret() {
    unsigned char bytes[32];
    if (::getentropy(bytes, sizeof bytes) != 0) {
        return unexpected("secure randomness unavailable: " + std::string(std::strerror(errno)));
    }
    std::string token = hex(ByteView(bytes, sizeof bytes));
    // A plain memset of a buffer that is not read again could be optimised away.
    explicit_bzero(bytes, sizeof bytes);
    return token;
}

Credentials::~Credentials() {
    explicit_bzero(token_.data(), token_.size());
}

}  // namespace ozra::desktop
