#include "main/bridge.hpp"

#include <string>

#include "core/bridge_message.hpp"
#include "main/main_thread.hpp"

namespace ozra::desktop::gtk {
namespace {

// The page's `window.ozraDesktop` hands each call to the bridge's world as a
// DOM event on the top window, which a frame of another origin cannot raise.
// The call event is cancelable: the bridge side takes a call by cancelling
// it, so a call that nothing takes fails at once instead of hanging.
constexpr const char* PAGE_SCRIPT = R"js((() => {
  const here = String(window.location.href);
  if (!here.startsWith('ozra-desktop://launcher/') && !here.startsWith('http://127.0.0.1:8080/')) return;
  const pending = new Map();
  let last = 0;
  window.addEventListener('ozra-desktop-reply', (event) => {
    let reply;
    try { reply = JSON.parse(String(event.detail)); } catch (_) { return; }
    const waiting = reply && pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok) waiting.resolve(reply.value); else waiting.reject(String(reply.error));
  });
  const post = (message) => new Promise((resolve, reject) => {
    const id = ++last;
    pending.set(id, { resolve, reject });
    const call = new CustomEvent('ozra-desktop-call', { detail: JSON.stringify({ id, message }), cancelable: true });
    if (window.dispatchEvent(call)) {
      pending.delete(id);
      reject('the desktop bridge is missing');
    }
  });
  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ command: String(command), args: args === undefined ? null : args });
    },
    open(url) {
      return post({ command: 'open_url', args: { url: String(url) } });
    },
  });
  Object.defineProperty(window, 'ozraDesktop', { value: bridge, writable: false, configurable: false });
})();)js";

// Rejections carry the bare text, as the pages expect.
constexpr const char* WORLD_SCRIPT = R"js((() => {
  const here = String(window.location.href);
  if (!here.startsWith('ozra-desktop://launcher/') && !here.startsWith('http://127.0.0.1:8080/')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.ozraDesktop;
  if (!handler) return;
  const answer = (reply) => {
    window.dispatchEvent(new CustomEvent('ozra-desktop-reply', { detail: JSON.stringify(reply) }));
  };
  window.addEventListener('ozra-desktop-call', (event) => {
    let call;
    try { call = JSON.parse(String(event.detail)); } catch (_) { return; }
    if (!call || typeof call.id !== 'number' || !call.message) return;
    event.preventDefault();
    const id = call.id;
    handler.postMessage(call.message).then(
      (value) => answer({ id, ok: true, value }),
      (error) => answer({ id, ok: false,
                          error: (error && typeof error.message === 'string') ? error.message : String(error) }));
  });
})();)js";

struct BridgeTarget {
    WebKitWebView* view;
    Commands* commands;
};

// The message as JSON text (what JSON.stringify gives), or empty when it has none.
std::string message_json(JSCValue* message) {
    char* raw = jsc_value_to_json(message, 0);
    if (!raw) {
        // A value JSON cannot hold (a BigInt, a cycle) leaves its exception on the context.
        jsc_context_clear_exception(jsc_value_get_context(message));
        return {};
    }
    std::string json = raw;
    g_free(raw);
    return json;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto* target = static_cast<BridgeTarget*>(data);
    // Only the top frame's script reaches the handler, so the page that calls is the one the view shows.
    const char* uri = webkit_web_view_get_uri(target->view);
    const Page page = page_of(uri ? uri : "");
    const BridgeCall call = unpack_bridge_message(message_json(message));
    JSCContext* context = jsc_value_get_context(message);
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    target->commands->dispatch(page, call.command, call.args_json, [context, reply](CommandResult result) {
        run_on_main([context, reply, result = std::move(result)] {
            if (!result) {
                webkit_script_message_reply_return_error_message(reply, result.error().c_str());
            } else {
                JSCValue* value = *result ? jsc_value_new_string(context, (*result)->c_str()) : jsc_value_new_null(context);
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    });
    return TRUE;
}

}  // namespace

void install_bridge(WebKitWebView* view, WebKitUserContentManager* manager, Commands& commands) {
    // The handler itself checks the calling page; the scripts only spare other pages a dead object.
    WebKitUserScript* scripts[] = {
        webkit_user_script_new(PAGE_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(WORLD_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, BRIDGE_WORLD, nullptr, nullptr),
    };
    for (WebKitUserScript* script : scripts) {
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, BRIDGE_HANDLER, BRIDGE_WORLD);
    auto* target = new BridgeTarget{view, &commands};
    g_signal_connect_data(manager, "script-message-with-reply-received::ozraDesktop", G_CALLBACK(on_message), target,
                          [](gpointer data, GClosure*) { delete static_cast<BridgeTarget*>(data); },
                          GConnectFlags(0));
}

}  // namespace ozra::desktop::gtk
