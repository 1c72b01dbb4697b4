#pragma once
// The bytes of the line a connection is receiving. A large line's memory is
// mapped from the system on its own, so that ending the line hands it
// straight back (a general-purpose heap keeps freed blocks of this size for
// reuse, and a burst of long lines would leave the process that large), and
// is counted in the connection's share of the line budget as it grows.

#include <cstddef>
#include <string_view>

#include "adapters/consensus_network/line_budget.hpp"

namespace ozra::adapters::consensus_network {

// Capacities from here on are mapped pages of their own, counted in the budget.
inline constexpr std::size_t mapped_line_capacity = 64 * 1024;
// A buffer up to this size stays with its connection when a line ends, so
// that a stream of lines of a few hundred KiB does not map and unmap (and
// stop every thread of the process for the unmapping) once per line. Its
// bytes leave the budget all the same: a connection holds at most this much
// uncounted.
inline constexpr std::size_t kept_line_capacity = 256 * 1024;

// The bytes of line buffers mapped in this process now, and the most there
// ever were: what the budget bounds, seen from the mappings themselves.
std::size_t mapped_line_bytes();
std::size_t mapped_line_bytes_peak();
// Starts the peak again from what is mapped now.
void reset_mapped_line_bytes_peak();

class LineBuffer {
public:
    // Without a share nothing is counted.
    explicit LineBuffer(LineBudget::Share* share = nullptr) : share_(share) {}
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { release(); }

    std::string_view view() const { return {data_, size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    // Appends the bytes, or nothing when the budget has no room for the
    // growth they need yet (`wait`) or chose this connection to end.
    Grant append(const char* bytes, std::size_t count);
    // Empties the line and gives its bytes back to the budget, and its memory
    // to the system when it is larger than `kept_line_capacity`.
    void clear();

private:
    void release();

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    LineBudget::Share* share_;
    bool charged_ = false;  // the share holds bytes of this line
};

}  // namespace ozra::adapters::consensus_network
