/*
 * Serves the page's requests on the event-loop thread and carries command replies and events back
 * to it. handle checks the page's origin, parses the message as a JSON object and branches on its
 * kind. Most kinds are answered at once through reply_now, while invoke holds the reply and its
 * script context in pending_ under a fresh id. A command's Answer sink only posts the finished
 * envelope to the main queue, where answer returns it and drops both references; events also pass
 * through the queue and reach the page only for names with a listener.
 */
#include "shell/desktop/bridge.hpp"

#include <algorithm>

#include "platform/json.hpp"
#include "shell/desktop/web_assets.hpp"

namespace qob::desktop {
namespace {

// Written around the reply in place: a reply of many megabytes is not copied again.
std::string ok_envelope(std::string value_json) {
  // The reply text must already be JSON: a reply of 42 becomes {"ok":42}.
  value_json.insert(0, "{\"ok\":");
  value_json += '}';
  return value_json;
}
std::string err_envelope(std::string_view message) {
  // The message goes through the JSON writer, so quotes or control characters in it stay inside
  // the string literal.
  return "{\"err\":" + json::dump(json::Ordered(std::string(message))) + "}";
}
std::string json_text(std::string_view text) { return json::dump(json::Ordered(std::string(text))); }

constexpr std::string_view kUnreadableRequest = "QOB could not read a request of the page. Reload QOB and try again.";

}  // namespace

void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  // The signal detail must match the handler name registered next, or on_message is never
  // connected to it.
  g_signal_connect(content, "script-message-with-reply-received::qob", G_CALLBACK(&Bridge::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName, nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
  static_cast<Bridge*>(self)->handle(message, reply);
  // Returning TRUE tells WebKit the handler takes charge of the reply, which lets handle keep it
  // for a later answer.
  return TRUE;
}

void Bridge::reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Left unanswered, the page's request simply never settles: the program is ending.
  if (stopped_) return;
  // Only the program's own page may talk to native code.
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  // A view with no URI yet is refused the same way as a foreign page.
  if (page == nullptr || !is_app_url(page)) {
    reply_now(message, reply, err_envelope("QOB refused a request from a page that is not its own."));
    return;
  }
  std::optional<json::Document> request;
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    // A null string from the script engine is parsed as empty text, which fails and ends as an
    // unreadable request.
    auto parsed = json::parse(text != nullptr ? std::string_view(text) : std::string_view());
    g_free(text);
    if (parsed && parsed->root().is_object()) request.emplace(std::move(*parsed));
  }
  const json::Value* kind = request ? &request->root()["kind"] : nullptr;
  if (kind == nullptr || !kind->is_string()) {
    reply_now(message, reply, err_envelope(kUnreadableRequest));
    return;
  }
  const json::Value& body = request->root();
  const std::string& what = kind->get_ref<const std::string&>();

  if (what == "invoke") {
    invoke(message, reply, body);
    return;
  }
  if (what == "listen") {
    auto event = body.find("event");
    if (event == body.end() || !event->is_string()) {
      reply_now(message, reply, err_envelope(kUnreadableRequest));
      return;
    }
    // Ids start at 1 and only grow, so no two listeners ever share an id.
    std::uint64_t id = next_listener_++;
    listeners_.emplace(id, event->get<std::string>());
    reply_now(message, reply, ok_envelope(std::to_string(id)));
    return;
  }
  if (what == "unlisten") {
    auto id = body.find("id");
    // A negative integer is refused, because reading it as uint64 would wrap it into a huge id; an
    // unknown id erases nothing and is still answered with null.
    if (id == body.end() || !id->is_number_integer() ||
        (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
      reply_now(message, reply, err_envelope(kUnreadableRequest));
      return;
    }
    listeners_.erase(id->get<std::uint64_t>());
    reply_now(message, reply, ok_envelope("null"));
    return;
  }
  if (what == "openUrl") {
    auto url = body.find("url");
    if (url == body.end() || !url->is_string()) {
      reply_now(message, reply, err_envelope(kUnreadableRequest));
      return;
    }
    auto opened = opener_.open(url->get_ref<const std::string&>());
    // The opener's failure text becomes the err message.
    reply_now(message, reply, opened ? ok_envelope("null") : err_envelope(opened.error()));
    return;
  }
  if (what == "credential") {
    // Reached only after the origin check above, like every kind.
    reply_now(message, reply, ok_envelope(json_text(credential_)));
    return;
  }
  reply_now(message, reply, err_envelope(kUnreadableRequest));
}

void Bridge::invoke(JSCValue* message, WebKitScriptMessageReply* reply, const json::Value& body) {
  auto command = body.find("command");
  if (command == body.end() || !command->is_string()) {
    reply_now(message, reply, err_envelope(kUnreadableRequest));
    return;
  }
  auto args = body.find("args");
  // Missing args become an empty object; present args are written back to text so that
  // CallArguments parses a document of its own.
  std::string args_text = args == body.end() ? "{}" : json::dump(*args);

  std::uint64_t id = next_reply_++;
  // Both references are taken so the reply and its context outlive this callback; answer releases
  // them.
  pending_.emplace(id, PendingReply{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))});
  auto channel = std::make_shared<shell::Answer>([this, id](bool ok, std::string text) {
    std::string envelope = ok ? ok_envelope(std::move(text)) : err_envelope(text);
    // The sink may run on a task thread or in Answer's destructor, so it touches no Bridge state
    // and leaves the answer to the main queue.
    queue_.post([this, id, envelope = std::move(envelope)] { answer(id, envelope); });
  });
  shell::CommandCall call{command->get<std::string>(), shell::CallArguments::from_text(args_text),
                          std::move(channel)};
  dispatch_(std::move(call));
}

void Bridge::answer(std::uint64_t id, const std::string& envelope) {
  auto found = pending_.find(id);
  // An id that was already answered, or never held, is ignored.
  if (found == pending_.end()) return;
  // Copied before erase, because erase destroys the stored element.
  PendingReply pending = found->second;
  pending_.erase(found);
  JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
  webkit_script_message_reply_return_value(pending.reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

void Bridge::emit(std::string_view event, std::string payload_json) {
  queue_.post([this, event = std::string(event), payload = std::move(payload_json)] { deliver(event, payload); });
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
  if (view_ == nullptr || stopped_) return;
  // A linear scan over listeners; several listeners for one name still produce a single call into
  // the page.
  bool heard = std::any_of(listeners_.begin(), listeners_.end(), [&](const auto& l) { return l.second == event; });
  if (!heard) return;
  // Both values travel as JSON string literals, so no payload can become script.
  std::string script = "globalThis.__qobEvent?.(" + json_text(event) + "," + json_text(payload_json) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace qob::desktop
