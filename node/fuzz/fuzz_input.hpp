#pragma once
// The fuzzer's bytes read as choices and pieces: numbers little-endian, zero
// once the input runs out, so that every input, however short, is a run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ozra::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    std::size_t left() const { return size_ - std::min(at_, size_); }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(u16() | static_cast<std::uint32_t>(u16()) << 16); }
    // Up to `count` bytes, fewer at the end.
    std::string_view take(std::size_t count) {
        const std::size_t n = std::min(count, left());
        std::string_view out(reinterpret_cast<const char*>(data_) + at_, n);
        at_ += n;
        return out;
    }
    std::string_view rest() { return take(left()); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

}  // namespace ozra::fuzz
