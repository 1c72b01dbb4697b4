#pragma once
// One budget for the memory of the unfinished lines of all P2P connections.
// A line may take up to 8 MiB; without a bound over all of them, peers
// sending lines that never end could make the node hold a gigabyte. When a
// growth would pass the budget, the connection that holds the most is chosen
// to end, whichever connection grew; among equals, the one whose line has
// been unfinished longest, as an honest line ends soon after it begins.
//
// The count covers memory from before it is taken until after it is given
// back: a chosen connection's bytes stay counted until its task has freed
// them, and a growth that finds no room waits for it. So the lines never hold
// more than the budget, not even in the moment between a choice and the
// chosen task's end.
//
// Growing within the budget costs a few atomic operations; the lock is taken
// only to open or close a share, to choose whom to end and to tell waiting
// growers of room.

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

// What the budget answers a growth.
enum class Grant {
    taken,  // counted: the memory may be taken
    wait,   // no room until connections chosen to end give theirs back; nothing counted
    ended,  // this connection was chosen to end, now or before; nothing counted
};

class LineBudget : public std::enable_shared_from_this<LineBudget> {
public:
    class Share;

    static std::shared_ptr<LineBudget> create(std::size_t limit = unfinished_line_budget);

    // A connection's share. `wake` is called at most once, from whichever
    // thread grew past the budget, when this connection was chosen to end.
    // `room` is called, under the budget's lock, each time bytes come back
    // while this share waits for room. Neither may call back into the budget.
    std::unique_ptr<Share> open(std::function<void()> wake, std::function<void()> room = {});

    std::size_t limit() const { return limit_; }
    // Bytes counted now, those of connections chosen to end included until
    // they are given back.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // How many connections the budget chose to end so far.
    std::uint64_t ended_count() const { return ended_count_.load(std::memory_order_relaxed); }

    explicit LineBudget(std::size_t limit) : limit_(limit) {}

private:
    friend class Share;
    Grant make_room(Share& grower, std::size_t bytes);
    void tell_waiters();

    const std::size_t limit_;
    // Every byte here is already in some share's count (shares count first),
    // so a choice always finds the holders of what is over the limit.
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> waiters_{0};
    std::atomic<std::uint64_t> ended_count_{0};
    std::atomic<std::uint64_t> lines_begun_{0};
    std::mutex lock_;  // guards `shares_`, each choice and the waiting marks
    std::vector<Share*> shares_;
};

class LineBudget::Share {
public:
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();  // gives back what it holds and leaves the budget

    // Counts `bytes` more for this connection when they fit; see Grant. On
    // `wait`, `room` is called once bytes come back, and the growth may be
    // asked for again.
    Grant charge(std::size_t bytes);
    // Gives back everything this connection holds (call it once the memory is
    // freed: growers waiting for room take it at once).
    void release();
    bool ended() const { return ended_.load(std::memory_order_acquire); }
    std::size_t held() const { return mine_.load(std::memory_order_relaxed); }

private:
    friend class LineBudget;
    Share(std::shared_ptr<LineBudget> budget, std::function<void()> wake, std::function<void()> room)
        : budget_(std::move(budget)), wake_(std::move(wake)), room_(std::move(room)) {}
    void add(std::size_t bytes);

    std::shared_ptr<LineBudget> budget_;
    std::function<void()> wake_;  // taken under the budget's lock
    const std::function<void()> room_;
    std::atomic<std::size_t> mine_{0};
    std::atomic<std::uint64_t> line_begun_{0};  // order of the line now held among all lines
    std::atomic<bool> ended_{false};
    bool waiting_ = false;  // under the budget's lock
};

}  // namespace ozra::adapters::consensus_network
