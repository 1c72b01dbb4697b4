#pragma once
// The P2P settings kept in `p2p.json`: checked, saved, made the shared
// preference and turned into the advertised address at once; the listener
// itself moves only at the next start, which the view reports.

#include <cstdint>
#include <optional>
#include <string>

#include "app/http_api/p2p_settings_view.hpp"
#include "app/http_api/contexts.hpp"
#include "app/operator_api/refusal.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

struct P2pSettingsRequest {
    bool public_enabled = false;
    std::uint16_t bind_port = 0;
    std::optional<std::string> public_address;
};
const json::Record<P2pSettingsRequest>& json_record(const P2pSettingsRequest*);

// 400 for a bad port or address, 500 with the whole chain for a failed save.
Answer<std::string> set_p2p_settings(const http_api::OperatorContext& state, const P2pSettingsRequest& request);

}  // namespace ozra::app::operator_api
