/*
 * Keeps a failure as a status and message until ApiFailure::response() serialises it, through the
 * same json_response that successful answers take.
 */
#include "app/http_api/api_error.hpp"

namespace ozra::app::http_api {

// The pointer is never read; its type picks the overload. The record is built on the first call
// and shared by later ones.
const json::Record<ApiError>& json_record(const ApiError*) {
    static const json::Record<ApiError> record("ApiError", {json::field<&ApiError::error>("error")});
    return record;
}

const json::Record<SubmissionResponse>& json_record(const SubmissionResponse*) {
    static const json::Record<SubmissionResponse> record(
        "SubmissionResponse",
        {json::field<&SubmissionResponse::id>("id"), json::field<&SubmissionResponse::fee>("fee")});
    return record;
}

Response json_response(std::string json_text, unsigned status) {
    Response response;
    response.status = status;
    response.fields.emplace_back("content-type", "application/json");
    response.body = std::move(json_text);
    return response;
}

Response ApiFailure::response() const { return json_response(json::to_json(body), status); }

ApiFailure api_error(unsigned status, std::string message) { return ApiFailure{status, ApiError{std::move(message)}}; }

// The shared pointer keeps the wallet alive for the caller even if the state lets go of it in the
// meantime.
ApiResult<std::shared_ptr<const wallet_commands::Wallet>> unlocked_wallet(const OperatorContext& state) {
    auto wallet = state.wallet_state->unlocked();
    if (!wallet) return Unexpected<ApiFailure>{api_error(423, "wallet is locked")};
    return wallet;
}

}  // namespace ozra::app::http_api
