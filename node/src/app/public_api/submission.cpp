#include <optional>
#include <utility>

#include "app/http_api/api_error.hpp"
#include "app/public_api/handlers.hpp"
#include "app/public_api/presubmit.hpp"
#include "app/runtime/blocking.hpp"
#include "base/hex.hpp"
#include "consensus/hashing.hpp"
#include "consensus/json_forms.hpp"

namespace ozra::app::public_api {

boost::asio::awaitable<Response> submit_signed_transaction(Request request) {
    auto decoded = request.json_body<consensus::Transaction>();
    if (!decoded) co_return std::move(decoded.error());
    auto transaction = std::make_shared<const consensus::Transaction>(std::move(*decoded));
    const std::uint64_t size = transaction->canonical(true).size();
    const Hash32 id = consensus::transaction_id(*transaction);

    // The signatures are verified first, outside the admission's hold, against
    // the tip's outputs of a short hold of their own.
    std::optional<TipOutputs> tip;
    {
        auto node = co_await request.state.node->lock();
        tip = outputs_for_verification(*node, *transaction, id, size);
    }
    if (tip) {
        auto job = [tip = std::make_shared<const TipOutputs>(std::move(*tip)), transaction] {
            return verify_before_admission(*tip, *transaction);
        };
        try {
            co_await runtime::run_blocking(std::move(job));
        } catch (const runtime::BlockingJobDropped&) {
            // Only a shortcut: admission verifies whatever the cache lacks.
        }
    }

    auto node = co_await request.state.node->lock();
    auto fee = node->submit_transaction(*transaction);
    node.unlock();
    if (!fee) co_return http_api::api_error(400, fee.error().message()).response();
    co_return http_api::json_response_of(http_api::SubmissionResponse{hex(id), *fee});
}

}  // namespace ozra::app::public_api
