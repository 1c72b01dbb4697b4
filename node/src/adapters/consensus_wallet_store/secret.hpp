#pragma once
// Buffers for the wallet's secrets (seeds, keys, recovery phrases). Their
// bytes are overwritten whenever a buffer is released, moved from or
// replaced, so that no copy outlives its use in freed memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace ozra::adapters::consensus_wallet_store {

// Overwrites memory in a way the compiler cannot drop.
void wipe(void* data, std::size_t size) noexcept;

template <std::size_t N>
class SecretArray {
public:
    SecretArray() = default;
    explicit SecretArray(const std::uint8_t* bytes) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
    }
    SecretArray(const SecretArray&) = default;
    SecretArray& operator=(const SecretArray&) = default;
    ~SecretArray() { wipe(bytes_.data(), N); }

    static constexpr std::size_t size() { return N; }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    ByteView view() const { return {bytes_.data(), N}; }

    friend bool operator==(const SecretArray&, const SecretArray&) = default;

private:
    std::array<std::uint8_t, N> bytes_{};
};

// The 32-byte secret key of an Ed25519 key pair; for the root key, the
// wallet's seed.
using Seed = SecretArray<32>;

// A byte string of a length known only at run time.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : bytes_(size) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        std::swap(bytes_, other.bytes_);
        return *this;
    }
    ~SecretBytes() { wipe(bytes_.data(), bytes_.size()); }

    std::size_t size() const { return bytes_.size(); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    ByteView view() const { return bytes_; }
    // Shortens the buffer, wiping the bytes cut off.
    void truncate(std::size_t size) {
        if (size >= bytes_.size()) return;
        wipe(bytes_.data() + size, bytes_.size() - size);
        bytes_.resize(size);
    }

private:
    // Never grown after construction, so no reallocation leaves a copy behind.
    std::vector<std::uint8_t> bytes_;
};

// Text such as a recovery phrase.
class SecretText {
public:
    SecretText() = default;
    // Room for `capacity` characters is taken at once: appending within it
    // never reallocates, so no copy is left behind in freed memory.
    explicit SecretText(std::size_t capacity) { text_.reserve(capacity); }
    SecretText(const SecretText& other) : text_(other.text_) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    SecretText& operator=(SecretText other) noexcept {
        std::swap(text_, other.text_);
        return *this;
    }
    ~SecretText() { clear(); }

    // Appends within the reserved room; text beyond it is a programming error
    // that would leave a copy behind, so the buffer grows only after wiping.
    void append(std::string_view more);
    void clear() noexcept {
        wipe(text_.data(), text_.capacity());
        text_.clear();
    }

    std::string_view view() const { return text_; }
    const std::string& str() const { return text_; }
    friend bool operator==(const SecretText& a, const SecretText& b) { return a.text_ == b.text_; }

private:
    std::string text_;
};

}  // namespace ozra::adapters::consensus_wallet_store
