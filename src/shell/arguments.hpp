#pragma once
// Reading a command's arguments from the JSON object of its call, one kind at a time.
// Nothing is trimmed, converted or defaulted here; bodies judge limits and meanings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "collection/seek_work_type.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "records/profile_records.hpp"
#include "records/review_language.hpp"

namespace qob::shell {

// The arguments of one call: a parsed JSON payload, or raw bytes that hold no
// readable argument.
class CallArguments {
 public:
  // Text that is not one JSON value counts as a raw-byte payload.
  static CallArguments from_text(std::string_view payload);
  static CallArguments from_bytes() { return CallArguments(); }

  bool is_bytes() const { return !doc_.has_value(); }
  const json::Document& document() const { return *doc_; }
  // The value under `key`, or nullptr when the payload is not an object or lacks it.
  const json::Value* find(std::string_view key) const;

 private:
  std::optional<json::Document> doc_;
};

// The shell's invalid-arguments message: names the key, the command and the reason.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// What the shell, not the JSON, hands to a body.
struct Injected {
  app::App& app;
  app::CollectionSlot& slot;
};

// Argument kinds. Each reads its value for `command` or gives the rejection text.
namespace arg {

struct AppHandle {
  using type = app::App*;
  Result<type> read(const CallArguments&, const Injected& in, std::string_view) const { return &in.app; }
};
struct Slot {
  using type = app::CollectionSlot*;
  Result<type> read(const CallArguments&, const Injected& in, std::string_view) const { return &in.slot; }
};

// A kind read from the JSON value under `key`.
template <typename T, Result<T> (*Reader)(const CallArguments&, const json::Value&)>
struct Keyed {
  using type = T;
  std::string_view key;
  Result<type> read(const CallArguments& args, const Injected&, std::string_view command) const;
};

Result<std::string> read_text(const CallArguments&, const json::Value&);
Result<std::int64_t> read_integer(const CallArguments&, const json::Value&);
Result<std::uint64_t> read_unsigned(const CallArguments&, const json::Value&);
Result<bool> read_boolean(const CallArguments&, const json::Value&);
Result<std::vector<std::string>> read_text_list(const CallArguments&, const json::Value&);
Result<scan::ReviewLanguage> read_language(const CallArguments&, const json::Value&);
Result<collection::SeekWorkType> read_work_type(const CallArguments&, const json::Value&);
Result<scan::ProfileInput> decode_profile_input(const CallArguments&, const json::Value&);
Result<scan::ExpectedContext> decode_expected_context(const CallArguments&, const json::Value&);

using Text = Keyed<std::string, read_text>;
using Integer = Keyed<std::int64_t, read_integer>;
using Unsigned = Keyed<std::uint64_t, read_unsigned>;
using Boolean = Keyed<bool, read_boolean>;
using TextList = Keyed<std::vector<std::string>, read_text_list>;
using Language = Keyed<scan::ReviewLanguage, read_language>;
using WorkType = Keyed<collection::SeekWorkType, read_work_type>;
using Profile = Keyed<scan::ProfileInput, decode_profile_input>;
using Expected = Keyed<scan::ExpectedContext, decode_expected_context>;

// Missing or null: absent; otherwise read as the inner kind.
template <typename Kind>
struct Optional {
  using type = std::optional<typename Kind::type>;
  Kind inner;
  Result<type> read(const CallArguments& args, const Injected& in, std::string_view command) const {
    const json::Value* value = args.find(inner.key);
    if (!args.is_bytes() && (value == nullptr || value->is_null())) return type{};
    auto read = inner.read(args, in, command);
    if (!read) return read.failure();
    return type{std::move(*read)};
  }
};

template <typename T, Result<T> (*Reader)(const CallArguments&, const json::Value&)>
Result<T> Keyed<T, Reader>::read(const CallArguments& args, const Injected&, std::string_view command) const {
  if (args.is_bytes()) {
    return fail(invalid_args(command, key,
                             "expected a value for key `" + std::string(key) +
                                 "` but the call carried a bytes payload"));
  }
  const json::Value* value = args.find(key);
  if (value == nullptr) {
    return fail(invalid_args(command, key,
                             "command " + std::string(command) + " missing required key " + std::string(key)));
  }
  auto read = Reader(args, *value);
  if (!read) return fail(invalid_args(command, key, read.error()));
  return read;
}

}  // namespace arg
}  // namespace qob::shell
