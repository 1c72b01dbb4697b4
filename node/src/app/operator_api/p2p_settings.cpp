/*
 * Applies new P2P settings in a fixed order: check the request, write the file, replace the shared
 * preference, then set the advertised address. A failed check or save returns before the shared
 * state is touched. The answer is built last, so it shows the values just stored.
 */
#include "app/operator_api/p2p_settings.hpp"

#include <mutex>
#include <shared_mutex>

namespace ozra::app::operator_api {

namespace net = adapters::consensus_network;
namespace local = adapters::consensus_local_state;

namespace {

// Strips ASCII blanks from both ends; a text of blanks alone gives an empty one, which the caller
// treats as no address.
std::string trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

const json::Record<P2pSettingsRequest>& json_record(const P2pSettingsRequest*) {
    static const json::Record<P2pSettingsRequest> record(
        "P2pSettingsRequest",
        {json::field<&P2pSettingsRequest::public_enabled>("public_enabled"),
         json::field<&P2pSettingsRequest::bind_port>("bind_port"),
         json::field<&P2pSettingsRequest::public_address>("public_address", json::Presence::Defaulted)});
    return record;
}

Answer<std::string> set_p2p_settings(const http_api::OperatorContext& state, const P2pSettingsRequest& request) {
    // Zero is the only 16-bit value outside the allowed range.
    if (request.bind_port == 0) return refuse(400, "P2P port must be between 1 and 65535");
    std::optional<std::string> public_address;
    if (request.public_address) {
        const std::string text = trimmed(*request.public_address);
        if (!text.empty()) {
            const auto parsed = net::IpSocketAddress::parse(text);
            if (!parsed) return refuse(400, "public P2P address must be IP:port, for example 203.0.113.10:9444");
            // The parsed form is kept, not the text as typed.
            public_address = parsed->to_string();
        }
    }
    local::P2pPreference preference{request.public_enabled, request.bind_port, public_address};
    if (state.p2p_command_line_override) {
        // The form shows the running listener while --p2p holds, so its switch and
        // port would overwrite the operator's saved choice: only the address is taken.
        std::shared_lock lock(state.p2p_preference->lock);
        // The shared lock ends with this block: it must be gone before the exclusive lock on the
        // same mutex below, which would otherwise wait for it forever.
        preference.public_enabled = state.p2p_preference->value.public_enabled;
        preference.bind_port = state.p2p_preference->value.bind_port;
    }
    if (const Status saved = local::save_p2p(state.p2p_preference_path, preference); !saved)
        return refuse(500, saved.error().chain());
    {
        std::unique_lock lock(state.p2p_preference->lock);
        state.p2p_preference->value = preference;
    }
    std::optional<net::PeerAddress> advertised;
    if (http_api::p2p_listener_is_public(state.p2p_runtime_address.ip) && (request.public_enabled || state.p2p_command_line_override)) {
        const std::string text = public_address ? *public_address
                                                : "0.0.0.0:" + std::to_string(state.p2p_runtime_address.port);
        if (auto parsed = net::PeerAddress::from_str(text)) advertised = std::move(*parsed);
    }
    net::P2pAdvertisement advertisement = state.p2p_advertisement;
    // Also called with an empty value, when the listener is not public or the text does not parse.
    advertisement.set(std::move(advertised));
    return http_api::p2p_settings_view_json(state);
}

}  // namespace ozra::app::operator_api
