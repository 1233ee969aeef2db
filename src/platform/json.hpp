#pragma once
// Strict JSON reading and declaration-order writing.
//
// Reading goes through nlohmann-json's SAX interface so that we can see what its
// DOM parser hides: a key given twice in one object. The DOM keeps integers
// (number_integer / number_unsigned) apart from numbers written with a fraction
// or an exponent (number_float), which is what the integer readers rely on.
// Nothing here throws on bad input, invalid UTF-8 included.
//
// Failure texts follow one wording throughout ("invalid type: null, expected a
// string", "missing field `name`", ...); callers that show their own sentence
// replace them, the command layer passes them on inside its invalid-arguments text.
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace qob::json {

using Value = nlohmann::json;          // what readers see
using Ordered = nlohmann::ordered_json;  // what writers build: keys stay in insertion order

// One parsed text. A repeated key keeps its last value (as a map reader expects);
// objects that held one are remembered by the address of their member map, which
// stays put for the life of the document, so record readers can refuse them.
class Document {
 public:
  const Value& root() const { return root_; }
  Value& root() { return root_; }
  // The keys that `object` held more than once, in the order their repeats came.
  const std::vector<std::string>& repeated_keys(const Value& object) const;

 private:
  friend class DomBuilder;
  Value root_;
  std::unordered_map<const Value::object_t*, std::vector<std::string>> repeated_;
  std::deque<Value> replaced_;  // earlier values of repeated keys
};

// Exactly one JSON value with optional white space (space, tab, LF, CR) around it.
// Strings must be valid UTF-8. Nesting deeper than 128 levels is refused.
Result<Document> parse(std::string_view text);

// How a record treats keys that are not its own.
enum class UnknownKeys { refuse, skip };

// Reads one record given as a JSON object or as a JSON array of exactly its fields.
// In object form a repeated key of the record fails; a repeated unknown key fails
// only when unknown keys are refused.
class Record {
 public:
  static Result<Record> open(const Document& doc, const Value& value, std::string_view name,
                             std::span<const std::string_view> keys, UnknownKeys unknown);
  // The value of field `index`, or nullptr when its key is absent (object form only).
  const Value* field(std::size_t index) const { return fields_[index]; }
  // The value of a field that must be present.
  Result<const Value*> required(std::size_t index) const;
  bool array_form() const { return array_form_; }

 private:
  std::vector<const Value*> fields_;
  std::span<const std::string_view> keys_;
  bool array_form_ = false;
};

// Describes a value the way the failure texts name it: "null", "boolean `true`",
// "integer `3`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);
std::string invalid_type(const Value& value, std::string_view expected);

Result<std::string> read_string(const Value& value);
Result<bool> read_bool(const Value& value);
Result<std::int64_t> read_i64(const Value& value);
Result<std::uint64_t> read_u64(const Value& value);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint16_t> read_u16(const Value& value);
Result<std::uint8_t> read_u8(const Value& value);
Result<std::vector<std::string>> read_string_list(const Value& value);
// An enumeration: a string that must be one of `variants`, or a one-entry map
// {"variant": null}; other strings fail as an unknown variant.
Result<std::string> read_variant(const Value& value, std::span<const std::string_view> variants);

// "`a`, `b` or `c`" / "one of `a`, `b`, `c`" as the failure texts list names.
std::string list_names(std::span<const std::string_view> names);

// An optional value as the writers write it: the value, or null when absent.
template <typename T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

// Compact text; invalid UTF-8 in a string is written as U+FFFD instead of throwing.
std::string dump(const Ordered& value);
std::string dump(const Value& value);
// Appends `text` as a JSON string exactly as dump writes a string value (the same
// escapes, invalid UTF-8 as U+FFFD), so a large reply can be written straight into
// one text instead of being built as a tree first.
void append_string(std::string& out, std::string_view text);

// Copies a reader's value into writer form (keys then stand in ascending byte order).
Ordered to_ordered(const Value& value);

}  // namespace qob::json
