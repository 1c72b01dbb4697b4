#include <optional>
#include <utility>

#include "app/http_api/api_error.hpp"
#include "app/public_api/handlers.hpp"
#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"

namespace ozra::app::public_api {

boost::asio::awaitable<Response> submit_signed_transaction(Request request) {
    auto decoded = request.json_body<consensus::Transaction>();
    if (!decoded) co_return std::move(decoded.error());
    auto transaction = std::make_shared<const consensus::Transaction>(std::move(*decoded));
    const Hash32 id = consensus::transaction_id(*transaction);

    // The signature work runs outside the admission's hold, on a snapshot of
    // the tip taken in a short hold of its own, once the checks that need no
    // signature have passed.
    std::optional<consensus_node::TipSnapshot> tip;
    {
        auto node = co_await request.state.node->lock();
        if (Status prechecked = node->precheck_transaction(*transaction); !prechecked) {
            node.unlock();
            co_return http_api::api_error(400, prechecked.error().message()).response();
        }
        tip = node->tip_snapshot();
    }
    std::optional<consensus_node::TransactionVerdict> verdict;
    auto job = [tip = std::move(*tip), transaction] { return consensus_node::check_against(tip, *transaction); };
    try {
        verdict = co_await runtime::run_blocking(std::move(job));
    } catch (const runtime::BlockingJobDropped&) {
        // Admission then runs the full check itself.
    }

    auto node = co_await request.state.node->lock();
    if (verdict) node->offer_verdict(std::move(*verdict));
    auto fee = node->submit_transaction(*transaction);
    node.unlock();
    if (!fee) co_return http_api::api_error(400, fee.error().message()).response();
    co_return http_api::json_response_of(http_api::SubmissionResponse{hex(id), *fee});
}

}  // namespace ozra::app::public_api
