/*
 * Keeps the bytes of unfinished lines, summed over all connections, within one limit. A charge
 * normally succeeds through atomic counters alone; only when the total is full does it take the
 * lock and look for room. Room is made by ending the shares with the largest lines, whose bytes
 * count until their owners release them, so the grower may have to wait. A release that finds
 * waiters tells them to try again.
 */
#include "adapters/consensus_network/line_budget.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ozra::adapters::consensus_network {

Error line_budget_exceeded() {
    return Error("unfinished P2P lines exceed memory budget", {ErrorCode::Domain::os, EINVAL});
}

std::shared_ptr<LineBudget> LineBudget::create(std::size_t limit) { return std::make_shared<LineBudget>(limit); }

std::unique_ptr<LineBudget::Share> LineBudget::open(std::function<void()> wake, std::function<void()> room) {
    std::lock_guard lock(lock_);
    std::unique_ptr<Share> share(new Share(shared_from_this(), std::move(wake), std::move(room)));
    // The list holds plain pointers; the share's destructor takes its own out under the same lock.
    shares_.push_back(share.get());
    return share;
}

// With a limit of 100, let A hold 60 and B 30. If B asks for 20 it would reach 50, so A is ended
// and B waits for A's 60 to come back. If A asks for 20 it would be the largest at 80, so A itself
// is ended.
Grant LineBudget::make_room(Share& grower, std::size_t bytes) {
    std::vector<std::function<void()>> wakes;
    Grant answer = Grant::wait;
    {
        std::lock_guard lock(lock_);
        for (;;) {
            if (grower.ended()) {
                answer = Grant::ended;
                break;
            }
            grower.add(bytes);
            std::size_t held = held_.load();
            while (held + bytes <= limit_) {
                if (held_.compare_exchange_weak(held, held + bytes)) break;
            }
            if (held + bytes <= limit_) {
                answer = Grant::taken;
                break;
            }
            grower.mine_.fetch_sub(bytes);
            // What connections chosen before still hold is on its way back.
            std::size_t coming = 0;
            for (const Share* share : shares_)
                if (share->ended()) coming += share->mine_.load();
            // The counters are read at different moments, so `coming` can exceed `held`; the
            // minimum keeps the unsigned subtraction from wrapping.
            while (held - std::min(coming, held) + bytes > limit_) {
                Share* victim = nullptr;
                std::size_t most = 0;
                std::uint64_t begun = 0;
                for (Share* share : shares_) {
                    if (share->ended()) continue;
                    const std::size_t mine = share->mine_.load();
                    // The grower as it would be after the growth; a line it
                    // has yet to begin is the newest of all.
                    const std::size_t size = share == &grower ? mine + bytes : mine;
                    if (size == 0) continue;
                    const std::uint64_t order = share == &grower && mine == 0
                                                    ? std::numeric_limits<std::uint64_t>::max()
                                                    : share->line_begun_.load();
                    // Among equal sizes the line begun first is ended.
                    if (!victim || size > most || (size == most && order < begun)) {
                        victim = share;
                        most = size;
                        begun = order;
                    }
                }
                if (!victim) break;  // what is over is a release under way, which tells the waiters
                victim->ended_.store(true);
                ended_count_.fetch_add(1, std::memory_order_relaxed);
                if (victim == &grower) break;
                coming += victim->mine_.load();
                // Moved out so that it runs once, and only after the lock is let go.
                if (victim->wake_) wakes.push_back(std::exchange(victim->wake_, {}));
            }
            if (grower.ended()) continue;
            if (!grower.waiting_) {
                grower.waiting_ = true;
                waiters_.fetch_add(1);
            }
            // A release between the look at the count and the mark told
            // nobody: look again now that the mark is seen.
            if (held_.load() + bytes <= limit_) continue;
            break;
        }
        if (answer != Grant::wait && grower.waiting_) {
            grower.waiting_ = false;
            waiters_.fetch_sub(1);
        }
    }
    for (auto& wake : wakes) wake();
    return answer;
}

void LineBudget::tell_waiters() {
    std::lock_guard lock(lock_);
    for (Share* share : shares_) {
        // Nothing is reserved for a waiter: its mark is cleared and it has to charge again. The
        // callback runs with the lock held, so it must not call back into anything that takes it.
        if (!share->waiting_) continue;
        share->waiting_ = false;
        waiters_.fetch_sub(1);
        if (share->room_) share->room_();
    }
}

void LineBudget::Share::add(std::size_t bytes) {
    // Growing from zero begins a new line and gives it the next order number; further growth keeps
    // it.
    if (mine_.fetch_add(bytes) == 0)
        line_begun_.store(budget_->lines_begun_.fetch_add(1, std::memory_order_relaxed));
}

Grant LineBudget::Share::charge(std::size_t bytes) {
    if (ended()) return Grant::ended;
    LineBudget& budget = *budget_;
    // The share first: the total never counts a byte that no share holds.
    add(bytes);
    std::size_t held = budget.held_.load();
    // Filling the limit exactly is allowed. A failed exchange reloads `held`, so the check is
    // repeated on the current total.
    while (held + bytes <= budget.limit_) {
        if (budget.held_.compare_exchange_weak(held, held + bytes)) return Grant::taken;
    }
    mine_.fetch_sub(bytes);
    return budget.make_room(*this, bytes);
}

void LineBudget::Share::release() {
    // The exchange makes a second release find zero and return. The total is lowered before the
    // waiters are looked at, the reverse of the order in make_room, so one side notices the other.
    const std::size_t bytes = mine_.exchange(0);
    if (bytes == 0) return;
    budget_->held_.fetch_sub(bytes);
    if (budget_->waiters_.load() != 0) budget_->tell_waiters();
}

LineBudget::Share::~Share() {
    {
        // The share leaves the list first, so the release below cannot call back into it. That
        // release has to come after unlocking because telling waiters takes the same lock.
        std::lock_guard lock(budget_->lock_);
        std::erase(budget_->shares_, this);
        if (waiting_) budget_->waiters_.fetch_sub(1);
    }
    release();
}

}  // namespace ozra::adapters::consensus_network
