#pragma once
// The request and answer records of the transfer, HTLC and ticket routes.

#include <cstdint>
#include <optional>
#include <string>

#include "app/operator_api/refusal.hpp"
#include "consensus/types.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

struct LedgerTransactionRequest {
    std::string recipient;
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
};
const json::Record<LedgerTransactionRequest>& json_record(const LedgerTransactionRequest*);

// An HTLC spend condition as hexadecimal texts; both keys are Ed25519.
struct HtlcConditionJson {
    std::string payment_hash;
    std::string recipient;
    std::string refund;
    std::uint64_t timeout_height = 0;

    Answer<consensus::HtlcCondition> to_condition() const;
    static HtlcConditionJson from_condition(const consensus::HtlcCondition& condition);
};
const json::Record<HtlcConditionJson>& json_record(const HtlcConditionJson*);

struct SwapKeyRequest {
    std::string payment_hash;
};
const json::Record<SwapKeyRequest>& json_record(const SwapKeyRequest*);

struct HtlcLockRequest {
    std::string recipient;
    std::uint64_t amount = 0;
    std::string payment_hash;
    std::uint64_t timeout_height = 0;
    std::uint64_t fee = 0;
};
const json::Record<HtlcLockRequest>& json_record(const HtlcLockRequest*);

struct HtlcSpendRequest {
    std::string transaction_id;
    std::uint32_t output_index = 0;
    HtlcConditionJson condition;
    std::uint64_t fee = 0;
    std::optional<std::string> preimage;
};
const json::Record<HtlcSpendRequest>& json_record(const HtlcSpendRequest*);

struct MiningTicketRequest {
    std::uint64_t budget = 0;
    std::uint64_t duration = 0;
    std::uint64_t fee = 0;
};
const json::Record<MiningTicketRequest>& json_record(const MiningTicketRequest*);

// A 32-byte value from a request text, or 400 with the message naming `label`.
Answer<Hash32> decode_hex_32_or_400(std::string_view text, std::string_view label);

// {"id","fee"} of an admitted transaction or ticket.
std::string submission_json(const Hash32& id, std::uint64_t fee);

}  // namespace ozra::app::operator_api
