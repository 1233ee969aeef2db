#pragma once
// What a command body gives back: the reply value, or one message string for the page.
#include <string>
#include <string_view>
#include <variant>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob {

// A reply value, or reply text already written as compact JSON (large replies are
// written straight to text rather than held once more as a JSON tree). Moved, never
// copied, on its way to the answer: a reply can be a hundred megabytes.
class Reply {
 public:
  Reply(json::Ordered value) : value_(std::move(value)) {}
  static Reply from_json_text(std::string text) { return Reply(Text{std::move(text)}); }
  Reply(Reply&&) = default;
  Reply& operator=(Reply&&) = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  std::string to_text() && {
    if (auto* text = std::get_if<Text>(&value_)) return std::move(text->json);
    return json::dump(std::get<json::Ordered>(value_));
  }
  // The value as a tree (parses text replies); for tests and callers that inspect replies.
  json::Ordered to_json() const {
    if (auto* text = std::get_if<Text>(&value_)) {
      return json::Ordered::parse(text->json, nullptr, false);
    }
    return std::get<json::Ordered>(value_);
  }

 private:
  struct Text {
    std::string json;
  };
  explicit Reply(Text text) : value_(std::move(text)) {}
  std::variant<json::Ordered, Text> value_;
};

using CommandResult = Result<Reply>;

}  // namespace qob
