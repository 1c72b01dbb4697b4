#include "adapters/consensus_network/line_budget.hpp"

#include <algorithm>
#include <cerrno>

namespace ozra::adapters::consensus_network {

Error line_budget_exceeded() {
    return Error("unfinished P2P lines exceed memory budget", {ErrorCode::Domain::os, EINVAL});
}

std::shared_ptr<LineBudget> LineBudget::create(std::size_t limit) { return std::make_shared<LineBudget>(limit); }

std::unique_ptr<LineBudget::Share> LineBudget::open(std::function<void()> wake) {
    std::lock_guard lock(lock_);
    std::unique_ptr<Share> share(new Share(shared_from_this(), std::move(wake)));
    shares_.push_back(share.get());
    return share;
}

bool LineBudget::make_room(Share& grower) {
    std::vector<std::function<void()>> wakes;
    {
        std::lock_guard lock(lock_);
        while (held_.load(std::memory_order_acquire) > limit_) {
            Share* victim = nullptr;
            std::size_t most = 0;
            std::uint64_t begun = 0;
            for (Share* share : shares_) {
                if (share->ended_.load(std::memory_order_acquire)) continue;
                const std::size_t bytes = share->mine_.load(std::memory_order_acquire);
                if (bytes == 0) continue;
                const std::uint64_t order = share->line_begun_.load(std::memory_order_acquire);
                if (!victim || bytes > most || (bytes == most && order < begun)) {
                    victim = share;
                    most = bytes;
                    begun = order;
                }
            }
            if (!victim) break;  // what is over the limit is still on its way into a share
            victim->ended_.store(true, std::memory_order_release);
            ended_count_.fetch_add(1, std::memory_order_relaxed);
            // Its bytes leave the count now: its task frees them as it ends,
            // and what it adds meanwhile is given back by its last release.
            held_.fetch_sub(victim->mine_.exchange(0, std::memory_order_acq_rel), std::memory_order_acq_rel);
            if (victim != &grower && victim->wake_) wakes.push_back(std::exchange(victim->wake_, {}));
        }
    }
    for (auto& wake : wakes) wake();
    return !grower.ended();
}

bool LineBudget::Share::charge(std::size_t bytes) {
    if (ended()) return false;
    // The total first: it never counts less than the shares hold, so a
    // choice racing with this growth cannot take more from it than it has.
    const std::size_t total = budget_->held_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
    if (mine_.fetch_add(bytes, std::memory_order_acq_rel) == 0)
        line_begun_.store(budget_->lines_begun_.fetch_add(1, std::memory_order_relaxed), std::memory_order_release);
    if (total > budget_->limit_) return budget_->make_room(*this);
    return !ended();
}

void LineBudget::Share::release() {
    const std::size_t bytes = mine_.exchange(0, std::memory_order_acq_rel);
    if (bytes != 0) budget_->held_.fetch_sub(bytes, std::memory_order_acq_rel);
}

LineBudget::Share::~Share() {
    {
        std::lock_guard lock(budget_->lock_);
        std::erase(budget_->shares_, this);
    }
    release();
}

}  // namespace ozra::adapters::consensus_network
