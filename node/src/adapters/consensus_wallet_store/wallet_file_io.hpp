#pragma once
// What the wallet file's reader and writer share: the failure of a system
// call, the sealed seed's associated data and a descriptor closed once.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "adapters/consensus_wallet_store/wallet_file.hpp"
#include "base/error.hpp"

namespace ozra::adapters::consensus_wallet_store::wallet_file_io {

inline Unexpected<Error> os_failure(int error, std::string context) {
    return Unexpected<Error>{os_error(error).context(std::move(context))};
}

inline Unexpected<Error> os_failure(int error) { return Unexpected<Error>{os_error(error)}; }

// The associated data of the sealed seed: the tag, then the public key.
inline std::array<std::uint8_t, 53> associated_data(const Hash32& public_key) {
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

}  // namespace ozra::adapters::consensus_wallet_store::wallet_file_io
