#pragma once
// The operator's pool settings: checked in a fixed order (a wallet to pay
// the pool's share when enabling, a port apart from the running P2P
// listener, then the pool's own range checks and the save of `pool.json`),
// stored through the pool's handle, and answered with the view taken right
// after. Only the P2P port is compared here; a port that clashes with another
// listener of the node shows in the pool's own `error` once it tries to open
// it.

#include <cstdint>
#include <optional>
#include <string>

#include "adapters/consensus_local_state/preferences.hpp"
#include "app/operator_api/refusal.hpp"
#include "json/record.hpp"

namespace ozra::app::operator_api {

struct PoolSettingsRequest {
    bool enabled = false;
    std::uint16_t port = 0;
    std::optional<adapters::consensus_local_state::PoolMode> mode;
    std::uint16_t fee_basis_points = 0;
};
const json::Record<PoolSettingsRequest>& json_record(const PoolSettingsRequest*);

// The checks before the pool's handle is asked.
Answer<adapters::consensus_local_state::PoolPreference> check_pool_settings(const PoolSettingsRequest& request,
                                                                          bool wallet_exists,
                                                                          std::optional<std::uint16_t> p2p_port);

// `Pool` offers set_preference(PoolPreference) -> Status and view_json() -> text.
template <class Pool>
Answer<std::string> set_pool_settings(Pool& pool, const PoolSettingsRequest& request, bool wallet_exists,
                                      std::optional<std::uint16_t> p2p_port) {
    auto preference = check_pool_settings(request, wallet_exists, p2p_port);
    if (!preference) return Unexpected{std::move(preference).error()};
    if (const Status stored = pool.set_preference(*preference); !stored)
        return refuse(400, stored.error().chain());
    return pool.view_json();
}

}  // namespace ozra::app::operator_api
