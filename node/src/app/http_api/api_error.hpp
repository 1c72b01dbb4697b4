#pragma once
// The answers handlers give: 200 with compact JSON, or an error pair
// (status, `ApiError`) sent as {"error": message}. Requests that fail before
// a handler runs get the plain-text answers of request.hpp instead.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "adapters/http_server/exchange.hpp"
#include "app/http_api/contexts.hpp"
#include "app/wallet_commands/wallet.hpp"
#include "base/result.hpp"
#include "json/record.hpp"

namespace ozra::app::http_api {

using adapters::http_server::Response;

struct ApiError {
    std::string error;
};
const json::Record<ApiError>& json_record(const ApiError*);

// The error pair of every handler.
struct ApiFailure {
    unsigned status = 500;
    ApiError body;

    // The status, content-type application/json, and {"error": message}.
    Response response() const;
};

ApiFailure api_error(unsigned status, std::string message);

template <class T>
using ApiResult = Result<T, ApiFailure>;

// The answer of the transaction, ticket and HTLC-spend submissions.
struct SubmissionResponse {
    std::string id;
    std::uint64_t fee = 0;
};
const json::Record<SubmissionResponse>& json_record(const SubmissionResponse*);

// 200, content-type application/json, the compact JSON of `value`.
Response json_response(std::string json_text, unsigned status = 200);
template <class T>
Response json_response_of(const T& value) {
    return json_response(json::to_json(value));
}

// A value sent as 200 JSON, or the error pair as its answer.
template <class T>
Response respond(const ApiResult<T>& result) {
    if (!result) return result.error().response();
    return json_response_of(*result);
}

// The unlocked wallet, or (423, "wallet is locked"). A poisoned wallet state
// lock throws: an internal fault that ends the request unanswered.
ApiResult<std::shared_ptr<const wallet_commands::Wallet>> unlocked_wallet(const OperatorContext& state);

}  // namespace ozra::app::http_api
