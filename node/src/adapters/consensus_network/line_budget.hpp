#pragma once
// One budget for the memory of the unfinished lines of all P2P connections.
// A line may take up to 8 MiB; without a bound over all of them, peers
// sending lines that never end could make the node hold a gigabyte. When a
// growth would pass the budget, the connection that holds the most is chosen
// to end, whichever connection grew; among equals, the one whose line has
// been unfinished longest, as an honest line ends soon after it begins.
//
// Growing within the budget costs two atomic additions (three when a line
// begins); the lock is taken only to open or close a share and to choose whom
// to end.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace ozra::adapters::consensus_network {

inline constexpr std::size_t unfinished_line_budget = std::size_t{256} * 1024 * 1024;

// The error that ends a connection chosen by the budget.
Error line_budget_exceeded();

class LineBudget : public std::enable_shared_from_this<LineBudget> {
public:
    class Share;

    static std::shared_ptr<LineBudget> create(std::size_t limit = unfinished_line_budget);

    // A connection's share. `wake` is called at most once, from whichever
    // thread grew past the budget, when this connection was chosen to end; it
    // must not call back into the budget.
    std::unique_ptr<Share> open(std::function<void()> wake);

    std::size_t limit() const { return limit_; }
    // Bytes held by connections that were not chosen to end.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // How many connections the budget chose to end so far.
    std::uint64_t ended_count() const { return ended_count_.load(std::memory_order_relaxed); }

    explicit LineBudget(std::size_t limit) : limit_(limit) {}

private:
    friend class Share;
    // Chooses connections to end until the count is back within the limit;
    // false when `grower` itself is among them.
    bool make_room(Share& grower);

    const std::size_t limit_;
    std::atomic<std::size_t> held_{0};
    std::atomic<std::uint64_t> ended_count_{0};
    std::atomic<std::uint64_t> lines_begun_{0};
    std::mutex lock_;  // guards `shares_` and each choice
    std::vector<Share*> shares_;
};

class LineBudget::Share {
public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();  // gives back what it holds and leaves the budget

    // Counts `bytes` more for this connection; false when the budget chose
    // this connection to end, now or before (the caller must not grow then).
    bool charge(std::size_t bytes);
    // Gives back everything this connection holds.
    void release();
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    std::size_t held() const { return mine_.load(std::memory_order_relaxed); }

private:
    friend class LineBudget;
    Share(std::shared_ptr<LineBudget> budget, std::function<void()> wake)
        : budget_(std::move(budget)), wake_(std::move(wake)) {}

    std::shared_ptr<LineBudget> budget_;
    std::function<void()> wake_;  // taken under the budget's lock
    std::atomic<std::size_t> mine_{0};
    std::atomic<std::uint64_t> line_begun_{0};  // order of the line now held among all lines
    std::atomic<bool> ended_{false};
};

}  // namespace ozra::adapters::consensus_network
