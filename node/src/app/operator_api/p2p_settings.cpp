#include "app/operator_api/p2p_settings.hpp"

#include <mutex>
#include <shared_mutex>

#include "json/writer.hpp"

namespace ozra::app::operator_api {

namespace net = adapters::consensus_network;
namespace local = adapters::consensus_local_state;

namespace {

bool is_loopback(const net::IpAddress& ip) {
    const net::IpAddress plain = ip.unmapped();
    if (!plain.v6) return plain.bytes[0] == 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (plain.bytes[i] != 0) return false;
    return plain.bytes[15] == 1;
}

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

std::string p2p_settings_view_json(const http_api::ConsensusHttpState& state) {
    local::P2pPreference saved;
    {
        std::shared_lock lock(state.p2p_preference->lock);
        saved = state.p2p_preference->value;
    }
    const net::IpSocketAddress& running = state.p2p_runtime_address;
    const bool runtime_public = !is_loopback(running.ip);
    bool public_enabled = saved.public_enabled;
    std::uint16_t bind_port = saved.bind_port;
    bool restart_required = false;
    if (state.p2p_command_line_override) {
        public_enabled = runtime_public;
        bind_port = running.port;
    } else {
        restart_required = saved.public_enabled != runtime_public || saved.bind_port != running.port;
    }
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("public_enabled");
    w.boolean(public_enabled);
    w.key("bind_port");
    w.unsigned_integer(bind_port);
    w.key("public_address");
    if (saved.public_address) {
        w.string(*saved.public_address);
    } else {
        w.null();
    }
    w.key("runtime_address");
    w.string(running.to_string());
    w.key("runtime_public");
    w.boolean(runtime_public);
    w.key("restart_required");
    w.boolean(restart_required);
    w.key("command_line_override");
    w.boolean(state.p2p_command_line_override);
    w.end_object();
    return out;
}

Answer<std::string> set_p2p_settings(const http_api::ConsensusHttpState& state, const P2pSettingsRequest& request) {
    if (request.bind_port == 0) return refuse(400, "P2P port must be between 1 and 65535");
    std::optional<std::string> public_address;
    if (request.public_address) {
        const std::string text = trimmed(*request.public_address);
        if (!text.empty()) {
            const auto parsed = net::IpSocketAddress::parse(text);
            if (!parsed) return refuse(400, "public P2P address must be IP:port, for example 203.0.113.10:9444");
            public_address = parsed->to_string();
        }
    }
    local::P2pPreference preference{request.public_enabled, request.bind_port, public_address};
    if (state.p2p_command_line_override) {
        // The form shows the running listener while --p2p holds, so its switch and
        // port would overwrite the operator's saved choice: only the address is taken.
        std::shared_lock lock(state.p2p_preference->lock);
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
    if (!is_loopback(state.p2p_runtime_address.ip) && (request.public_enabled || state.p2p_command_line_override)) {
        const std::string text = public_address ? *public_address
                                                : "0.0.0.0:" + std::to_string(state.p2p_runtime_address.port);
        if (auto parsed = net::PeerAddress::from_str(text)) advertised = std::move(*parsed);
    }
    net::P2pAdvertisement advertisement = state.p2p_advertisement;
    advertisement.set(std::move(advertised));
    return p2p_settings_view_json(state);
}

}  // namespace ozra::app::operator_api
