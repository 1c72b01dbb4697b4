/*
 * Checks a pool request against the wallet and the P2P port and turns it into the preference to be
 * stored, changing nothing itself.
 */
#include "app/operator_api/pool_settings.hpp"

namespace ozra::app::operator_api {

namespace local = adapters::consensus_local_state;

const json::Record<PoolSettingsRequest>& json_record(const PoolSettingsRequest*) {
    static const json::Record<PoolSettingsRequest> record(
        "PoolSettingsRequest",
        {json::field<&PoolSettingsRequest::enabled>("enabled"), json::field<&PoolSettingsRequest::port>("port"),
         json::field<&PoolSettingsRequest::mode>("mode", json::Presence::Defaulted),
         json::field<&PoolSettingsRequest::fee_basis_points>("fee_basis_points")});
    return record;
}

Answer<local::PoolPreference> check_pool_settings(const PoolSettingsRequest& request, bool wallet_exists,
                                                  std::optional<std::uint16_t> p2p_port) {
    // Only enabling needs a wallet, so the pool can be switched off without one. This check comes
    // first: a request failing both gets the 409.
    if (request.enabled && !wallet_exists)
        return refuse(409, "create the node wallet first: the pool's share is paid to it");
    // Without a known P2P port there is nothing to compare; the check applies to a disabled pool
    // too.
    if (p2p_port && request.port == *p2p_port) return refuse(400, "the pool port must differ from the P2P port");
    return local::PoolPreference{request.enabled, request.port, request.mode.value_or(local::PoolMode::solo),
                                 request.fee_basis_points};
}

}  // namespace ozra::app::operator_api
