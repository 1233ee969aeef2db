/*
 * Builds a call's arguments from its text payload and reads single values out of it for the keyed
 * argument kinds. from_text keeps a document only when the text parses, so a failed parse leaves
 * is_bytes true and every keyed read rejects. Each reader passes the value either to a json reader
 * or to a deserializer that also gets the whole document.
 */
#include "shell/arguments.hpp"

namespace qob::shell {

CallArguments CallArguments::from_text(std::string_view payload) {
  CallArguments args;
  // A parse failure is not reported here; the call simply carries no document, and Keyed::read
  // then answers with its bytes-payload message.
  auto parsed = json::parse(payload);
  if (parsed) args.doc_ = std::move(*parsed);
  return args;
}

const json::Value* CallArguments::find(std::string_view key) const {
  // An array or scalar root answers nullptr just like a missing key, so Keyed reports it as a
  // missing required key.
  if (!doc_ || !doc_->root().is_object()) return nullptr;
  auto found = doc_->root().find(key);
  return found == doc_->root().end() ? nullptr : &*found;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace arg {

Result<std::string> read_text(const CallArguments&, const json::Value& v) { return json::read_string(v); }
Result<std::int64_t> read_integer(const CallArguments&, const json::Value& v) { return json::read_i64(v); }
Result<std::uint64_t> read_unsigned(const CallArguments&, const json::Value& v) { return json::read_u64(v); }
Result<bool> read_boolean(const CallArguments&, const json::Value& v) { return json::read_bool(v); }
Result<std::vector<std::string>> read_text_list(const CallArguments&, const json::Value& v) {
  return json::read_string_list(v);
}
Result<scan::ReviewLanguage> read_language(const CallArguments& args, const json::Value& v) {
  return scan::deserialize_review_language(args.document(), v);
}
Result<collection::SeekWorkType> read_work_type(const CallArguments& args, const json::Value& v) {
  return collection::read_seek_work_type(args.document(), v);
}
Result<scan::ProfileInput> decode_profile_input(const CallArguments& args, const json::Value& v) {
  return scan::deserialize_profile_input(args.document(), v);
}
Result<scan::ExpectedContext> decode_expected_context(const CallArguments& args, const json::Value& v) {
  return scan::deserialize_expected_context(args.document(), v);
}

}  // namespace arg
}  // namespace qob::shell
