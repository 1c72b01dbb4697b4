#pragma once
// A page's call as the bridge's handler receives it: the message the page
// posted, written as JSON text by the web view, unpacked into the command's
// name and its argument object's JSON text.

#include <string>
#include <string_view>

namespace ozra::desktop {

struct BridgeCall {
    // Empty when the message has no "command" text (no command has that name).
    std::string command;
    // The "args" member's JSON text as posted; empty when it is absent or null.
    std::string args_json;
};

// A message that is not one JSON object (or that the web view could not
// write as JSON) unpacks to an empty call, as one without members does.
BridgeCall unpack_bridge_message(std::string_view message_json);

}  // namespace ozra::desktop
