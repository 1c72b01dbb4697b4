#pragma once
// Owns one open file descriptor and closes it when the owner goes away, so no
// early return can leak it.

#include <utility>

namespace ozra {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

    // Closes now; the errno value of a failed close, else 0. A writer must
    // look at it, since a delayed write error may only show up here.
    int close();

private:
    void reset() noexcept;

    int fd_ = -1;
};

}  // namespace ozra
