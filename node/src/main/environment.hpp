#pragma once
// The three environment variables of the node and the checks that tie them
// to the listener addresses. A variable that is not valid UTF-8 counts as
// not set.

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "main/options.hpp"

namespace ozra::main {

inline constexpr const char* WALLET_PASSWORD_VARIABLE = "OZRA_WALLET_PASSWORD";
inline constexpr const char* OPERATOR_TOKEN_VARIABLE = "OZRA_OPERATOR_TOKEN";
inline constexpr const char* INSECURE_OPERATOR_VARIABLE = "OZRA_INSECURE_OPERATOR_API";
inline constexpr std::string_view INSECURE_OPERATOR_WARNING =
    "warning: unauthenticated operator API enabled for local development";

// The variable's text, or none when it is unset or not UTF-8.
std::optional<std::string> environment_text(const EnvLookup& env, const char* name);

// None when absent; an empty password fails.
Outcome<std::optional<std::string>> read_wallet_password(const EnvLookup& env);

// The digest of the operator token, none when absent. The token text lives
// only inside this call. A digest needs a loopback operator address.
Outcome<std::optional<Hash32>> read_operator_token(const EnvLookup& env, const IpSocketAddress& http);

// On only for exactly "1".
bool read_insecure_switch(const EnvLookup& env);

// Whether same-origin pages of the operator listener may manage without a token.
bool local_browser(const IpSocketAddress& http, bool insecure);

// The public wallet listener's port against the operator port, then the P2P port.
Status check_wallet_endpoint_ports(const std::optional<IpSocketAddress>& wallet_endpoint,
                                   const IpSocketAddress& http, const IpSocketAddress& p2p_listen);

}  // namespace ozra::main
