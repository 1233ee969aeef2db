/*
 * Dumps a payload to JSON text and emits it, swallowing any exception.
 */
#include "platform/event_sink.hpp"

namespace qob {

void emit_event(EventSink& sink, std::string_view event, const json::Ordered& payload) noexcept {
  try {
    sink.emit(event, json::dump(payload));
  } catch (...) {
  }
}

}  // namespace qob
