/*
 * Reads the node's settings from an environment lookup handed in by the caller, and checks them
 * against the listener addresses. The readers share environment_text, so text that is not UTF-8
 * looks unset to each of them.
 */
#include "main/environment.hpp"

#include "adapters/consensus_wallet_store/secret.hpp"
#include "adapters/operator_access/operator_token.hpp"
#include "base/utf8.hpp"

namespace ozra::main {

std::optional<std::string> environment_text(const EnvLookup& env, const char* name) {
    auto value = env(name);
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

Outcome<std::optional<std::string>> read_wallet_password(const EnvLookup& env) {
    auto password = environment_text(env, WALLET_PASSWORD_VARIABLE);
    if (password && password->empty()) return fail("OZRA_WALLET_PASSWORD must not be empty");
    return password;
}

Outcome<std::optional<Hash32>> read_operator_token(const EnvLookup& env, const IpSocketAddress& http) {
    std::optional<std::string> token = environment_text(env, OPERATOR_TOKEN_VARIABLE);
    // Without a token the address is not looked at, so a non-loopback --http fails here only when
    // a token is set.
    if (!token) return std::optional<Hash32>{};
    auto digest = adapters::operator_access::operator_token_hash(*token);
    // The text is not needed once hashed: overwrite it before it is freed.
    adapters::consensus_wallet_store::wipe(token->data(), token->size());
    if (!digest) return Unexpected{std::move(digest).error()};
    if (!is_loopback(http)) return fail("management API requires a loopback --http address");
    return std::optional<Hash32>{*digest};
}

bool read_insecure_switch(const EnvLookup& env) {
    auto value = environment_text(env, INSECURE_OPERATOR_VARIABLE);
    // Values such as "true", "01" or "1 " leave the switch off.
    return value && *value == "1";
}

bool local_browser(const IpSocketAddress& http, bool insecure) { return is_loopback(http) || insecure; }

Status check_wallet_endpoint_ports(const std::optional<IpSocketAddress>& wallet_endpoint,
                                   const IpSocketAddress& http, const IpSocketAddress& p2p_listen) {
    if (!wallet_endpoint) return {};
    if (wallet_endpoint->port == http.port) return fail("wallet endpoint port must differ from the operator HTTP port");
    if (wallet_endpoint->port == p2p_listen.port) {
        return fail("wallet endpoint port must differ from the P2P listener port");
    }
    return {};
}

}  // namespace ozra::main
