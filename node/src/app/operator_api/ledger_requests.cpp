/*
 * Binds the JSON keys of the ledger routes to the request structs and converts between their
 * hexadecimal texts and 32-byte values. Parsing leaves hashes and keys as plain strings; they are
 * decoded later through decode_hex_32_or_400, so a malformed one is answered with a 400 naming the
 * field.
 */
#include "app/operator_api/ledger_requests.hpp"

#include "adapters/consensus_http/explorer_records/hex_decode.hpp"
#include "base/hex.hpp"

namespace ozra::app::operator_api {

using json::field;
using json::Presence;

// The pointer parameter is unnamed and unread: its type alone selects the overload. The static
// record is built on the first call, which C++ makes thread-safe, and shared by later ones.
const json::Record<LedgerTransactionRequest>& json_record(const LedgerTransactionRequest*) {
    static const json::Record<LedgerTransactionRequest> record(
        "LedgerTransactionRequest",
        {field<&LedgerTransactionRequest::recipient>("recipient"), field<&LedgerTransactionRequest::amount>("amount"),
         field<&LedgerTransactionRequest::fee>("fee")});
    return record;
}

// Serves both directions: it describes the condition nested in HtlcSpendRequest and the one
// lock_htlc writes into its answer.
const json::Record<HtlcConditionJson>& json_record(const HtlcConditionJson*) {
    static const json::Record<HtlcConditionJson> record(
        "HtlcConditionJson",
        {field<&HtlcConditionJson::payment_hash>("payment_hash"), field<&HtlcConditionJson::recipient>("recipient"),
         field<&HtlcConditionJson::refund>("refund"), field<&HtlcConditionJson::timeout_height>("timeout_height")});
    return record;
}

const json::Record<SwapKeyRequest>& json_record(const SwapKeyRequest*) {
    static const json::Record<SwapKeyRequest> record("SwapKeyRequest",
                                                     {field<&SwapKeyRequest::payment_hash>("payment_hash")});
    return record;
}

const json::Record<HtlcLockRequest>& json_record(const HtlcLockRequest*) {
    static const json::Record<HtlcLockRequest> record(
        "HtlcLockRequest",
        {field<&HtlcLockRequest::recipient>("recipient"), field<&HtlcLockRequest::amount>("amount"),
         field<&HtlcLockRequest::payment_hash>("payment_hash"),
         field<&HtlcLockRequest::timeout_height>("timeout_height"), field<&HtlcLockRequest::fee>("fee")});
    return record;
}

// Only the preimage is marked optional, since a refund must come without one; htlc_spend_branch
// decides whether its absence fits the action.
const json::Record<HtlcSpendRequest>& json_record(const HtlcSpendRequest*) {
    static const json::Record<HtlcSpendRequest> record(
        "HtlcSpendRequest",
        {field<&HtlcSpendRequest::transaction_id>("transaction_id"),
         field<&HtlcSpendRequest::output_index>("output_index"), field<&HtlcSpendRequest::condition>("condition"),
         field<&HtlcSpendRequest::fee>("fee"), field<&HtlcSpendRequest::preimage>("preimage", Presence::Optional)});
    return record;
}

const json::Record<MiningTicketRequest>& json_record(const MiningTicketRequest*) {
    static const json::Record<MiningTicketRequest> record(
        "MiningTicketRequest", {field<&MiningTicketRequest::budget>("budget"),
                                field<&MiningTicketRequest::duration>("duration"), field<&MiningTicketRequest::fee>("fee")});
    return record;
}

Answer<Hash32> decode_hex_32_or_400(std::string_view text, std::string_view label) {
    auto decoded = adapters::consensus_http::explorer_records::decode_hex_32(text, label);
    if (!decoded) return refuse(400, decoded.error().message());
    return *decoded;
}

// Decodes in a fixed order and stops at the first failure, so with several bad texts the message
// names the earliest: payment hash, recipient key, then refund key. The timeout is copied
// unchecked.
Answer<consensus::HtlcCondition> HtlcConditionJson::to_condition() const {
    auto hash = decode_hex_32_or_400(payment_hash, "payment hash");
    if (!hash) return Unexpected{std::move(hash).error()};
    auto recipient_key = decode_hex_32_or_400(recipient, "recipient key");
    if (!recipient_key) return Unexpected{std::move(recipient_key).error()};
    auto refund_key = decode_hex_32_or_400(refund, "refund key");
    if (!refund_key) return Unexpected{std::move(refund_key).error()};
    // Both KeyRefs carry 0, just as lock_htlc builds them. The JSON form has no field for that
    // number, so the two places must agree or a returned condition would no longer equal the
    // locked one.
    return consensus::HtlcCondition{*hash, consensus::KeyRef{0, *recipient_key}, consensus::KeyRef{0, *refund_key},
                                    timeout_height};
}

HtlcConditionJson HtlcConditionJson::from_condition(const consensus::HtlcCondition& condition) {
    // Filled by position, so the order must follow the struct's declaration; three of the members
    // are strings, and the compiler would not notice a swap.
    return {hex(condition.payment_hash), hex(condition.recipient.public_key), hex(condition.refund.public_key),
            condition.timeout_height};
}

std::string submission_json(const Hash32& id, std::uint64_t fee) {
    std::string out;
    // The writer appends to `out`, so the text is complete only after end_object.
    json::Writer w(out);
    w.begin_object();
    w.key("id");
    w.string(hex(id));
    w.key("fee");
    w.unsigned_integer(fee);
    w.end_object();
    return out;
}

}  // namespace ozra::app::operator_api
