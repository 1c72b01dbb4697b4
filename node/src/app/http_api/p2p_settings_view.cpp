/*
 * Renders the P2P settings as JSON by setting the saved preference against the address the
 * listener runs on. The saved record is copied out under its lock, the values to show are settled
 * from that copy, and only then is the text written.
 */
#include "app/http_api/p2p_settings_view.hpp"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "json/writer.hpp"

namespace ozra::app::http_api {

bool p2p_listener_is_public(const adapters::consensus_network::IpAddress& running) {
    const adapters::consensus_network::IpAddress plain = running.unmapped();
    if (!plain.v6) return plain.bytes[0] != 127;
    for (std::size_t i = 0; i < 15; ++i)
        if (plain.bytes[i] != 0) return true;
    // Reached with fifteen zero bytes before it: ::1 is not public, while the wildcard :: is.
    return plain.bytes[15] != 1;
}

std::string p2p_settings_view_json(const OperatorContext& state) {
    adapters::consensus_local_state::P2pPreference saved;
    {
        std::shared_lock lock(state.p2p_preference->lock);
        saved = state.p2p_preference->value;
    }
    const adapters::consensus_network::IpSocketAddress& running = state.p2p_runtime_address;
    const bool runtime_public = p2p_listener_is_public(running.ip);
    bool public_enabled = saved.public_enabled;
    std::uint16_t bind_port = saved.bind_port;
    bool restart_required = false;
    // With a command-line override the running listener supplies both values and no restart is
    // asked for, whatever is saved.
    if (state.p2p_command_line_override) {
        public_enabled = runtime_public;
        bind_port = running.port;
    } else {
        // Saved port 9001 against running port 9000 gives true, even when both are public.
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

}  // namespace ozra::app::http_api
