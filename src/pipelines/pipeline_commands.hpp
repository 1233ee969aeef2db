/*
 * Both commands take the shared collection slot and the service credential, and reply with JSON
 * counts or a failure text. collect_and_scan runs the scan pipeline over given URLs under a credit
 * cap, while start_job_scan scans live search results.
 */
#pragma once
// Bodies of the two scan-pipeline commands.
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/command_result.hpp"
#include "records/profile_records.hpp"
#include "records/review_language.hpp"

namespace qob::pipelines {

CommandResult collect_and_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                               std::uint64_t max_credits, const std::vector<std::string>& urls,
                               std::int64_t evidence_id, scan::ReviewLanguage language);
CommandResult start_job_scan(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                             const std::string& keyword, const std::string& location, bool continuous,
                             const scan::ExpectedContext& expected);

}  // namespace qob::pipelines
