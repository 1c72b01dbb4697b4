#pragma once
// The operator token of one desktop run: made once from system randomness,
// kept only in memory and handed to each node only through its environment.

#include <string>

#include "base/result.hpp"

namespace ozra::desktop {

// 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string, std::string> random_secret();

class Credentials {
public:
    explicit Credentials(std::string token) : token_(std::move(token)) {}
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    const std::string& token() const { return token_; }

private:
    std::string token_;
};

}  // namespace ozra::desktop
