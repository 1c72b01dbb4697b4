// The JSON body readers of the management routes and of the public
// submission route, through the one function their handlers call. The first
// byte picks the route's body form, the rest is the body. Beyond "no crash"
// it checks the framework's refusals: a body refused as 400 "Failed to parse
// the request body as JSON: …" is not well-formed JSON (or has a fixed-length
// array too long, "trailing characters"), a well-formed one of the wrong shape
// is 422 "Failed to deserialize the JSON body into the target
// type: …"; and a body that is read is written and read back to the same text.
//
// Coverage: node/src/json/reader.cpp node/src/json/reader_text.cpp node/src/json/record.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/http_api/request_inputs.hpp"
#include "app/operator_api/ledger_requests.hpp"
#include "app/operator_api/mining_switches.hpp"
#include "app/operator_api/p2p_settings.hpp"
#include "app/operator_api/peers.hpp"
#include "app/operator_api/pool_settings.hpp"
#include "app/operator_api/wallet_access.hpp"
#include "consensus/json_forms.hpp"
#include "json/json.hpp"

namespace {

namespace api = ozra::app::http_api;
namespace op = ozra::app::operator_api;

[[noreturn]] void fault() { __builtin_trap(); }

template <class T>
void exercise(std::string_view body) {
    auto decoded = api::decode_json_body<T>(body);
    if (!decoded) {
        const auto& refusal = decoded.error();
        const bool well_formed = ozra::json::parse_value(body).has_value();
        if (refusal.status == 400) {
            if (!refusal.body.starts_with("Failed to parse the request body as JSON: ")) fault();
            // Read straight from the text, a fixed-length byte array with more
            // elements than its length ends there, so the reader meets the
            // next element as trailing characters: well-formed, still a 400.
            if (well_formed && !refusal.body.starts_with("Failed to parse the request body as JSON: trailing characters"))
                fault();
        } else if (refusal.status == 422) {
            // The first fault found wins: a body of the wrong shape may also
            // go wrong as text after the point where its shape failed.
            if (!refusal.body.starts_with("Failed to deserialize the JSON body into the target type: ")) fault();
        } else {
            fault();
        }
        return;
    }
    const std::string written = ozra::json::to_json(*decoded);
    auto again = api::decode_json_body<T>(written);
    if (!again || ozra::json::to_json(*again) != written) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 12) {
        case 0: exercise<op::WalletAccessRequest>(body); break;
        case 1: exercise<op::LedgerTransactionRequest>(body); break;
        case 2: exercise<op::SwapKeyRequest>(body); break;
        case 3: exercise<op::HtlcLockRequest>(body); break;
        case 4: exercise<op::HtlcSpendRequest>(body); break;
        case 5: exercise<op::MiningTicketRequest>(body); break;
        case 6: exercise<op::HeartbeatMiningRequest>(body); break;
        case 7: exercise<op::LedgerMiningRequest>(body); break;
        case 8: exercise<op::PeerChangeRequest>(body); break;
        case 9: exercise<op::P2pSettingsRequest>(body); break;
        case 10: exercise<op::PoolSettingsRequest>(body); break;
        case 11: exercise<ozra::consensus::Transaction>(body); break;
    }
    return 0;
}
