#pragma once
// The page's bridge to native code: one script-message handler with reply, named
// "qob". Each request is the JSON text of an object with a "kind":
//   {"kind":"invoke","command":name,"args":object}  -> the command's reply
//   {"kind":"listen","event":name}                  -> a listener id
//   {"kind":"unlisten","id":number}                 -> null
//   {"kind":"openUrl","url":text}                   -> null
//   {"kind":"credential"}                           -> the service credential text
// and each reply is the JSON text {"ok":value} or {"err":message}.
// Window events reach the page by calling its __qobEvent(name, payloadText), and
// only for names that have a listener.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app.hpp"
#include "platform/json.hpp"
#include "shell/commands.hpp"
#include "shell/desktop/link_opener.hpp"
#include "shell/desktop/main_queue.hpp"

namespace qob::desktop {

inline constexpr const char* kBridgeHandlerName = "qob";

class Bridge final : public EventSink {
 public:
  // Takes the call over and answers it exactly once.
  using Dispatch = std::function<void(shell::CommandCall&&)>;

  Bridge(MainQueue& queue, const LinkOpener& opener, std::string credential, Dispatch dispatch)
      : queue_(queue), opener_(opener), credential_(std::move(credential)), dispatch_(std::move(dispatch)) {}
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registers the handler on the content manager of `view`. Event-loop thread.
  void attach(WebKitWebView* view, WebKitUserContentManager* content);
  // Requests from now on are not served. Event-loop thread.
  void stop() { stopped_ = true; }
  // A new page ends the listeners of the previous one. Event-loop thread.
  void page_changed() { listeners_.clear(); }

  // Any thread; delivered in order with the replies through the main queue.
  void emit(std::string_view event, std::string payload_json) override;

 private:
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle(JSCValue* message, WebKitScriptMessageReply* reply);
  // An "invoke" request: its command goes to the dispatcher, its reply waits in pending_.
  void invoke(JSCValue* message, WebKitScriptMessageReply* reply, const json::Value& body);
  void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope);
  // Answers a held reply later, on the event-loop thread.
  void answer(std::uint64_t id, const std::string& envelope);
  void deliver(const std::string& event, const std::string& payload_json);

  MainQueue& queue_;
  const LinkOpener& opener_;
  const std::string credential_;
  Dispatch dispatch_;
  WebKitWebView* view_ = nullptr;
  bool stopped_ = false;

  // Event-loop thread only.
  std::uint64_t next_reply_ = 1;
  std::unordered_map<std::uint64_t, PendingReply> pending_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::string> listeners_;
};

}  // namespace qob::desktop
