/*
 * Declares the command bodies for the scan service and Job Review; each one takes the App and
 * answers a CommandResult.
 */
#pragma once
// Bodies of the scan-service and Job Review commands.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/command_result.hpp"
#include "records/review_language.hpp"

namespace qob::scan {

// Only this command and recover_pending_job_scans also take a CollectionSlot. saved_job_reviews is
// the only one whose credential is optional, and api_server_health takes no credential at all.
CommandResult scan_saved_job(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                             std::int64_t job_id, bool scan_again, std::int64_t evidence_id, ReviewLanguage language);
CommandResult job_scan_usage(app::App& app, const std::string& credential, const std::optional<std::string>& cursor);
CommandResult job_scan_quota(app::App& app, const std::string& credential);
CommandResult saved_job_reviews(app::App& app, std::int64_t evidence_id, const std::optional<std::string>& credential);
CommandResult recover_pending_job_scans(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                        std::int64_t evidence_id);
CommandResult api_server_health(app::App& app);

}  // namespace qob::scan
