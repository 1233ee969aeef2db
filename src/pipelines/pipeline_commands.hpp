#pragma once
// Bodies of the two scan-pipeline commands.
#include <cstdint>
#include <string>
#include <vector>

#include "collection/collection_slot.hpp"
#include "scan/profile_records.hpp"
#include "scan/review_language.hpp"
#include "shell/app.hpp"
#include "shell/command_result.hpp"

namespace qob::pipelines {

using shell::App;
using shell::CommandResult;

// Takes the collection slot from the application handle, not from its arguments.
CommandResult collect_and_scan(App& app, const std::string& credential, std::uint64_t max_credits,
                               const std::vector<std::string>& urls, std::int64_t evidence_id,
                               scan::ReviewLanguage language);
CommandResult start_job_scan(App& app, collection::CollectionSlot& slot, const std::string& credential,
                             const std::string& keyword, const std::string& location, bool continuous,
                             const scan::ExpectedContext& expected);

}  // namespace qob::pipelines
