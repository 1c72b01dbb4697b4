#pragma once
// What one hold of the node made new, published once on a broadcast channel
// after the node mutex is released: admitted transactions, tickets and
// candidates, blocks submitted here that moved the active tip, and the tip
// move itself. Entries that come back to the pools (saved at start-up, or of
// blocks that left the active chain) are not news.
//
// Holds that work on a peer's envelope make no news: the P2P service announces
// what they did itself, in the form the peer protocol asks for.

#include <cstddef>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "app/runtime/broadcast.hpp"
#include "consensus/types.hpp"

namespace ozra::app::consensus_node {

struct TransactionAdmitted {
    consensus::Transaction transaction;
};
struct TicketAdmitted {
    consensus::TicketTransaction ticket;
};
// A new candidate, or one that replaced a pending one.
struct CandidateAdmitted {
    consensus::Sidecar candidate;
};
// A block submitted during the hold that moved the active tip.
struct BlockConnected {
    consensus::HeartbeatBlock block;
};
// The active tip before and after the hold, when they differ.
struct TipChanged {
    Hash32 before{};
    Hash32 after{};
};

using NodeEvent = std::variant<TransactionAdmitted, TicketAdmitted, CandidateAdmitted, BlockConnected, TipChanged>;

struct NodeNews {
    // In the order they happened; admissions of entries that left their pool
    // again before the release are left out.
    std::vector<NodeEvent> events;
};

using SharedNews = std::shared_ptr<const NodeNews>;
using NewsReceiver = runtime::BroadcastReceiver<SharedNews>;

inline constexpr std::size_t news_channel_capacity = 1024;

// The channel, and the order in which holds publish: a hold takes `order`
// before it gives the node mutex up and keeps it until its news is sent, so
// news leaves in the order of the holds.
struct NewsChannel {
    runtime::BroadcastSender<SharedNews> sender{news_channel_capacity};
    std::mutex order;
};

// News taken from a hold, sent once the node mutex is free.
class PendingNews {
public:
    PendingNews() = default;
    PendingNews(std::shared_ptr<NewsChannel> channel, SharedNews news)
        : channel_(std::move(channel)), order_(channel_->order), news_(std::move(news)) {}

    void operator()() noexcept {
        if (!news_) return;
        channel_->sender.send(std::move(news_));
        order_.unlock();
    }

private:
    std::shared_ptr<NewsChannel> channel_;
    std::unique_lock<std::mutex> order_;
    SharedNews news_;
};

}  // namespace ozra::app::consensus_node
