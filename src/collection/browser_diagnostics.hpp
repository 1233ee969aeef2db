#pragma once
// Helper failures as the page sees them: the sentence for a helper error code, the
// sentence wrapped together with the visit's diagnostics, and the kind of failure a
// fixture run counts.
#include <optional>
#include <string>
#include <string_view>

#include "collection/browser_protocol.hpp"
#include "platform/json.hpp"

namespace qob::collection {

enum class CollectionFailureKind {
  navigation_timeout,
  helper_timeout,
  malformed_protocol,
  incompatible_protocol,
  helper_process_failure,
  lightpanda_startup_failure,
  selector_mismatch,
  access_challenge,
  authentication_required,
  oversized_description,
  incomplete,
  sqlite_failure,
};

std::string_view to_text(CollectionFailureKind kind);
inline json::Ordered to_json(CollectionFailureKind kind) { return json::Ordered(to_text(kind)); }

// The sentence for a helper error code (exact bytes; unknown codes get the general one).
std::string helper_failure_message(std::string_view code);

// Without diagnostics the message itself; with them the compact JSON text
// {"diagnostics":{...},"message":"..."} (keys in ascending byte order), which the
// page reads back into its two parts.
std::string attach_diagnostics(std::string message, std::optional<BrowserDiagnostics> diagnostics);

// Sorts a failure text (plain or with diagnostics, searched whole) into one of the
// first seven kinds.
CollectionFailureKind classify_helper_failure(std::string_view failure);

}  // namespace qob::collection
