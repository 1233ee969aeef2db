#pragma once
// Where window events go. The shell's sink broadcasts to the page; tests capture them.
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace qob {

// Must be safe to call from any thread and keep the order of events and answers sent
// from one thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Writes the payload and hands it on; a lost progress event must never end the run
// that sent it, so a failure to emit is swallowed.
void emit_event(EventSink& sink, std::string_view event, const json::Ordered& payload) noexcept;

}  // namespace qob
