/*
 * Turns the node's events into relayed envelopes, one piece of news at a time. The loop in
 * `relay_news` takes what is ready first, then checks for a stop, then waits for whichever comes
 * first. Each piece goes through `relay_one` into the batches, which join neighbouring admissions
 * of one kind and are emptied before the next piece is taken.
 */
#include "app/network_service/news_relay.hpp"

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/consensus_network/consensus_relay.hpp"
#include "app/network_service/group_abort.hpp"

namespace ozra::app::network_service {

namespace asio = boost::asio;
namespace cn = consensus_node;

namespace {

// Consecutive admissions of one kind, handed on as one list.
class RelayBatches {
public:
    explicit RelayBatches(RelaySender sender) : relay_(std::move(sender)) {}

    // Transactions A and B followed by ticket C and transaction D give three sends: [A, B], [C],
    // [D]. Equal kinds aren't joined across a different one, as that would change the order of
    // events.
    void add(const cn::NodeEvent& event) {
        std::visit(
            [&](const auto& item) {
                using Event = std::decay_t<decltype(item)>;
                if constexpr (std::is_same_v<Event, cn::TransactionAdmitted>) {
                    switch_to(Kind::transactions);
                    transactions_.push_back(item.transaction);
                } else if constexpr (std::is_same_v<Event, cn::TicketAdmitted>) {
                    switch_to(Kind::tickets);
                    tickets_.push_back(item.ticket);
                } else if constexpr (std::is_same_v<Event, cn::CandidateAdmitted>) {
                    switch_to(Kind::candidates);
                    candidates_.push_back(item.candidate);
                } else if constexpr (std::is_same_v<Event, cn::BlockConnected>) {
                    // Admissions collected before the block must leave before it does.
                    flush();
                    relay_.heartbeat(item.block);
                }
                // A tip change of our own block goes out as the block itself.
            },
            event);
    }

    // Only the list named by `kind_` can hold items, so sending that one empties the batches. With
    // no kind set this does nothing, so a repeated call is harmless.
    void flush() {
        switch (kind_) {
        case Kind::transactions:
            // The exchange leaves a fresh empty list behind, ready for the next run of this kind.
            relay_.transactions(std::exchange(transactions_, {}));
            break;
        case Kind::tickets:
            relay_.tickets(std::exchange(tickets_, {}));
            break;
        case Kind::candidates:
            relay_.candidates(std::exchange(candidates_, {}));
            break;
        case Kind::none:
            break;
        }
        kind_ = Kind::none;
    }

private:
    enum class Kind { none, transactions, tickets, candidates };

    void switch_to(Kind kind) {
        // The old run is sent before the kind changes, because `flush` picks its list by the old
        // kind.
        if (kind_ != kind) flush();
        kind_ = kind;
    }

    adapters::consensus_network::ConsensusRelay<RelaySender> relay_;
    Kind kind_ = Kind::none;
    std::vector<consensus::Transaction> transactions_;
    std::vector<consensus::TicketTransaction> tickets_;
    std::vector<consensus::Sidecar> candidates_;
};

// Whether the news ends the relay.
bool relay_one(RelayBatches& batches, runtime::Received<cn::SharedNews> received) {
    // A closed channel can bring no more news, so this is the one result that ends the relay.
    if (std::holds_alternative<runtime::Closed>(received)) return true;
    // A lag loses news as a lagging connection loses envelopes.
    if (const auto* held = std::get_if<cn::SharedNews>(&received); held && *held) {
        for (const cn::NodeEvent& event : (*held)->events) batches.add(event);
        // Sent at the end of each piece, so no admission waits for later news to push it out.
        batches.flush();
    }
    return false;
}

}  // namespace

asio::awaitable<void> relay_news(cn::NewsReceiver news, RelaySender relay, ShutdownReceiver shutdown) {
    RelayBatches batches(std::move(relay));
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // News already sent is relayed first, so what happened before the
        // stop still goes out.
        if (news.ready()) {
            if (relay_one(batches, co_await news.recv())) co_return;
            continue;
        }
        // A dropped sender counts as a stop, even if the flag was never set.
        if (shutdown.closed() || shutdown.current()) co_return;
        // The first branch to finish cancels the other, and the group completes once both have
        // ended.
        auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, shutdown.changed(), asio::deferred),
                                                             asio::co_spawn(executor, news.recv(), asio::deferred));
        auto [order, stop_error, stop_changed, news_error, received] =
            co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        (void)stop_error;
        (void)stop_changed;
        co_await end_if_aborted();
        // If the stop branch won, the receive normally ends with an error and the next round sees
        // the flag. If it had already succeeded, its news is still relayed here.
        if (!news_error && relay_one(batches, std::move(received))) co_return;
    }
}

}  // namespace ozra::app::network_service
