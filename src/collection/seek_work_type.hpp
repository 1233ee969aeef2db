#pragma once
// The SEEK work-type filter of a search.
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::collection {

enum class SeekWorkType { full_time, part_time_casual };

std::string_view to_text(SeekWorkType type);
// "fullTime" or "partTimeCasual" exactly (or the map form {"fullTime": null}); `doc`
// holds `value`.
Result<SeekWorkType> read_seek_work_type(const json::Document& doc, const json::Value& value);

}  // namespace qob::collection
