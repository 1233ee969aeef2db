/*
 * Maps the two work types to and from their JSON names; kNames follows the enum's order, so
 * casting a type indexes its name.
 */
#include "collection/seek_work_type.hpp"

#include <array>

namespace qob::collection {

namespace {
constexpr std::array<std::string_view, 2> kNames{"fullTime", "partTimeCasual"};
}

std::string_view to_text(SeekWorkType type) { return kNames[static_cast<std::size_t>(type)]; }

Result<SeekWorkType> read_seek_work_type(const json::Document& doc, const json::Value& value) {
  auto name = json::read_variant(doc, value, kNames);
  if (!name) return name.failure();
  // read_variant yields only a kNames entry, so anything but the first is part-time.
  return *name == kNames[0] ? SeekWorkType::full_time : SeekWorkType::part_time_casual;
}

}  // namespace qob::collection
