#include "core/bridge_message.hpp"

#include "json/reader.hpp"

namespace ozra::desktop {

BridgeCall unpack_bridge_message(std::string_view message_json) {
    BridgeCall call;
    json::Reader reader(message_json);
    json::Container opened{};
    if (reader.peek_kind() != json::Kind::Object || !reader.open("a message", false, true, opened)) return {};
    bool more = true;
    while (true) {
        std::string_view key;
        if (!reader.next_key(key, more) || (more && !reader.begin_member_value())) return {};
        if (!more) break;
        // A later member of the same name wins, as it does for the page's object.
        if (key == "command") {
            call.command.clear();
            if (reader.peek_kind() == json::Kind::String) {
                if (!reader.read_string(call.command)) return {};
                continue;
            }
        } else if (key == "args") {
            bool is_null = false;
            if (!reader.consume_null(is_null)) return {};
            call.args_json.clear();
            if (is_null) continue;
            // The argument object is handed on as text: the command reads it.
            const std::size_t start = reader.mark().index;
            if (!reader.skip_value()) return {};
            call.args_json.assign(message_json.substr(start, reader.mark().index - start));
            continue;
        }
        if (!reader.skip_value()) return {};
    }
    if (!reader.close(opened) || !reader.finish()) return {};
    return call;
}

}  // namespace ozra::desktop
