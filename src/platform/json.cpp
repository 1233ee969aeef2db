/*
 * Parses JSON text into a Document and reads typed fields out of it, with error messages in a
 * fixed wording. parse feeds nlohmann's SAX parser into DomBuilder, which builds the tree itself
 * so that it can cap nesting at 128 levels and log, for each object's map, the keys that appeared
 * twice. Document::repeated_keys later answers from that log by the map's address. Record::open
 * lays a value, given either as an object or as an array in key order, over a fixed list of key
 * names, and the read_ functions turn one field into a string, bool, sized integer, string list or
 * enumeration name. append_string writes text as a JSON string literal and replaces ill-formed
 * UTF-8, while dump and to_ordered serialise or copy trees.
 */
#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qob::json {

// Returns a shared empty list for anything that is not an object or when nothing repeated. The
// lookup key is the address of the object's map inside this Document, so a copy of the object,
// which has its own map, is never found.
const std::vector<std::string>& Document::repeated_keys(const Value& object) const {
  static const std::vector<std::string> none;
  if (!object.is_object() || repeated_.empty()) return none;
  auto found = repeated_.find(object.get_ptr<const Value::object_t*>());
  return found == repeated_.end() ? none : found->second;
}

namespace {
// Counts containers open at once. The check runs before a new one is pushed, so with 128 already
// open the 129th fails.
constexpr std::size_t kMaxDepth = 128;
}

// Builds the DOM like nlohmann's own SAX DOM parser, but keeps the first value of
// a repeated key and records the repetition instead of silently overwriting.
class DomBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // The builder writes straight into doc's root_, repeated_ and replaced_, and serves one parse
  // only.
  explicit DomBuilder(Document& doc) : doc_(doc) {}

  // Each scalar goes through place(), landing wherever the enclosing array or pending key puts it.
  // Returning true lets the SAX parser go on.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  // The number's source text is ignored; only the parsed double is kept.
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  // The empty object is stored in its parent first and its address pushed, so the members that
  // follow go straight into it. The parser's size hint is unused.
  bool start_object(std::size_t) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value* made = place(Value(Value::value_t::object));
    stack_.push_back(made);
    return true;
  }
  // Called with each member name before its value. slot_ is pointed at that member's entry so that
  // the next place() fills it, and members[k] creates a null entry for a new key.
  bool key(string_t& k) {
    Value* object = stack_.back();
    auto& members = *object->get_ptr<Value::object_t*>();
    auto found = members.find(k);
    if (found != members.end()) {
      // The earlier value is complete by now; the later one replaces it, as a map
      // reader expects, and the repetition is remembered for the record readers.
      doc_.repeated_[&members].push_back(k);
      // Kept, not freed, so no recorded map address can be reused by a later object.
      doc_.replaced_.push_back(std::move(found->second));
      // Reset to null so the later value is built from nothing, even when it is itself an object
      // or array.
      found->second = Value();
      slot_ = &found->second;
      return true;
    }
    slot_ = &members[k];
    return true;
  }
  // Only pops, because the object was already stored in its parent when it started.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Value* made = place(Value(Value::value_t::array));
    stack_.push_back(made);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Keeps a reason already set, so the earliest failure is the one reported. Returning false stops
  // the parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      std::string what = e.what();
      // nlohmann prefixes "[json.exception.parse_error.101] "; keep the reason only.
      auto cut = what.find("] ");
      error_ = cut == std::string::npos ? what : what.substr(cut + 2);
      (void)position;
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  // Stores a value where the grammar says it goes and returns where it now lives.
  Value* place(Value&& v) {
    if (stack_.empty()) {
      doc_.root_ = std::move(v);
      return &doc_.root_;
    }
    // With an empty stack the value becomes the root. Inside an array it is appended and the new
    // last element's address is returned. Inside an object it goes to slot_, set by the key() call
    // just before.
    Value* parent = stack_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  // Only the first reason is kept, so a later failure cannot hide the one that stopped parsing.
  bool fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  Document& doc_;
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

Result<Document> parse(std::string_view text) {
  // nlohmann skips a leading byte-order mark; the grammar allows only white space there.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("expected value at line 1 column 1");
  Document doc;
  DomBuilder builder(doc);
  bool parsed = false;
  try {
    // With strict set, anything but white space after the value is an error, and comments are
    // refused. An exception from the parser becomes a failure carrying its message.
    parsed = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A false result without a recorded reason falls back to a generic text.
  if (!parsed) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return doc;
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`", one gives "`a`" and none an
// empty string.
std::string list_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

Result<Record> Record::open(const Document& doc, const Value& value, std::string_view name,
                            std::span<const std::string_view> keys, UnknownKeys unknown) {
  Record record;
  record.keys_ = keys;
  record.fields_.assign(keys.size(), nullptr);
  // Array form: elements are taken by position, one per key, so the length must match exactly and
  // no slot stays empty.
  if (value.is_array()) {
    record.array_form_ = true;
    if (value.size() != keys.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(name) +
                  " with " + std::to_string(keys.size()) + " elements");
    }
    for (std::size_t i = 0; i < keys.size(); ++i) record.fields_[i] = &value[i];
    return record;
  }
  if (!value.is_object()) return fail(invalid_type(value, "struct " + std::string(name)));

  // Each member is compared with every key. A member that matches none is refused with the full
  // key list, or skipped. Keys with no member keep nullptr and fail only when required() asks for
  // them.
  for (const auto& [key, member] : value.items()) {
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) index = i;
    }
    if (index == keys.size()) {
      if (unknown == UnknownKeys::refuse) {
        return fail("unknown field `" + key + "`, expected " + list_names(keys));
      }
      continue;
    }
    record.fields_[index] = &member;
  }
  // The tree holds only the later value of a repeated key, so repeats are checked against the
  // document's log. A repeated known key always fails; a repeated unknown key fails only in refuse
  // mode.
  for (const auto& repeated : doc.repeated_keys(value)) {
    bool known = false;
    for (auto k : keys) known = known || k == repeated;
    if (known || unknown == UnknownKeys::refuse) return fail("duplicate field `" + repeated + "`");
  }
  return record;
}

// index must be below the number of keys. In array form every slot is set, so this never fails
// there.
Result<const Value*> Record::required(std::size_t index) const {
  if (fields_[index] == nullptr) return fail("missing field `" + std::string(keys_[index]) + "`");
  return fields_[index];
}

std::string describe(const Value& value) {
  // Gives the wording used after "invalid type:": 5 becomes integer `5`, "a" becomes string "a" in
  // JSON form, and arrays and objects become sequence and map.
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Value::value_t::string:
      return "string " + dump(value);
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Value& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

namespace {

// Reads a JSON integer (no fraction, no exponent) into the range [lo, hi].
template <typename T>
Result<T> read_integer(const Value& value, const char* type_name) {
  // A value held as unsigned needs only the upper bound: 300 read as u8 exceeds 255 and fails with
  // the number in the message.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + type_name);
    }
    return static_cast<T>(v);
  }
  // A value held as signed is checked against both bounds. For an unsigned target a negative value
  // fails first, so -1 read as u64 is refused rather than wrapped.
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + type_name);
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + type_name);
      }
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + type_name);
      }
    }
    return static_cast<T>(v);
  }
  // Floats fall through to here, so 1.0 is a wrong type rather than an integer.
  return fail(invalid_type(value, type_name));
}

}  // namespace

Result<std::int64_t> read_i64(const Value& value) { return read_integer<std::int64_t>(value, "i64"); }
Result<std::uint64_t> read_u64(const Value& value) { return read_integer<std::uint64_t>(value, "u64"); }
Result<std::uint32_t> read_u32(const Value& value) { return read_integer<std::uint32_t>(value, "u32"); }
Result<std::uint16_t> read_u16(const Value& value) { return read_integer<std::uint16_t>(value, "u16"); }
Result<std::uint8_t> read_u8(const Value& value) { return read_integer<std::uint8_t>(value, "u8"); }

// Stops at the first item that is not a string, and the message describes that item.
Result<std::vector<std::string>> read_string_list(const Value& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> read_variant(const Value& value, std::span<const std::string_view> variants) {
  const Value* tag = &value;
  // An enumeration may also be given as a one-entry map whose value is null: {"en": null}.
  if (value.is_object()) {
    // The object form must have exactly one key with a null value. Matching is exact and
    // case-sensitive in both forms, and the name is returned as written.
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    auto entry = value.begin();
    const std::string& key = entry.key();
    if (!entry.value().is_null()) return fail(invalid_type(entry.value(), "unit variant"));
    for (auto v : variants) {
      if (v == key) return key;
    }
    return fail("unknown variant `" + key + "`, expected " + list_names(variants));
  }
  if (!tag->is_string()) return fail(invalid_type(value, "variant identifier"));
  const auto& text = value.get_ref<const std::string&>();
  for (auto v : variants) {
    if (v == text) return text;
  }
  return fail("unknown variant `" + text + "`, expected " + list_names(variants));
}

std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Bytes a JSON string holds as they stand: not a control character, the quotation
// mark, the backslash, or the lead of a multi-byte sequence (which is checked).
constexpr std::array<bool, 256> kPlainBytes = [] {
  // Bytes 0x20 to 0x7F, DEL included, are plain except the quotation mark and backslash. Every
  // byte below 0x20 or from 0x80 up stays false.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

struct Utf8Sequence {
  std::size_t length;  // the whole sequence, or the part that one U+FFFD replaces
  bool valid;
};

// The sequence that begins with the byte at `p` (0x80 or above). An ill-formed one
// is replaced by one U+FFFD per maximal subpart: a lead that cannot start a sequence
// alone, a lead with the continuation bytes that fit it so far, or whatever is left
// when the text ends inside a sequence. The byte that broke it starts afresh.
Utf8Sequence utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  std::size_t continuations;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // C0, C1, F5 to FF and any lone continuation byte 80 to BF.
    return {1, false};
  }
  // Only the second byte has the narrowed range; later ones take 0x80 to 0xBF. For example, E0 80
  // gives {1, false}, and 80 is then read alone as a stray byte for a second U+FFFD. E2 82 at the
  // end of the text gives {2, false}, which is one U+FFFD.
  for (std::size_t i = 1; i <= continuations; ++i) {
    if (p + i == end || p[i] < low || p[i] > high) return {i, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuations + 1, true};
}

// Reached only for bytes below 0x80 that kPlainBytes rejects: control bytes, the quotation mark
// and the backslash.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

}  // namespace

// Plain bytes and valid sequences are not copied one by one. run marks where the pending stretch
// starts, and flush appends that stretch just before an escape or replacement is written, after
// which run moves past the offending bytes. For example, a"b appends a, then \", then b at the
// final flush.
void append_string(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* run = p;  // start of the bytes that are copied as they stand
  const auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  out += '"';
  while (p != end) {
    if (kPlainBytes[*p]) {
      ++p;
    } else if (*p >= 0x80) {
      const Utf8Sequence sequence = utf8_sequence(p, end);
      if (sequence.valid) {
        p += sequence.length;
        continue;
      }
      flush();
      out += "\xEF\xBF\xBD";
      run = p += sequence.length;
    } else {
      flush();
      append_escape(out, *p);
      run = ++p;
    }
  }
  flush();
  out += '"';
}

// Deep copy into the ordered type, with keys inserted in the order the source object iterates.
// Binary and any other kind become null.
Ordered to_ordered(const Value& value) {
  switch (value.type()) {
    case Value::value_t::object: {
      Ordered out = Ordered::object();
      for (const auto& [k, v] : value.items()) out[k] = to_ordered(v);
      return out;
    }
    case Value::value_t::array: {
      Ordered out = Ordered::array();
      for (const auto& v : value) out.push_back(to_ordered(v));
      return out;
    }
    case Value::value_t::null:
      return nullptr;
    case Value::value_t::boolean:
      return value.get<bool>();
    case Value::value_t::number_integer:
      return value.get<std::int64_t>();
    case Value::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Value::value_t::number_float:
      return value.get<double>();
    case Value::value_t::string:
      return value.get<std::string>();
    default:
      return nullptr;
  }
}

}  // namespace qob::json
