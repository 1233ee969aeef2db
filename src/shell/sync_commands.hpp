#pragma once
// Bodies of the commands that run on the event-loop thread and belong to the shell:
// the local job store, Profiles, consent, saved Reviews and Cover Letters, and the
// fixture commands.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/command_result.hpp"
#include "records/profile_records.hpp"

namespace qob::shell {

CommandResult saved_jobs(app::App& app);
CommandResult job_review_history(app::App& app, std::int64_t job_id, std::int64_t evidence_id);
CommandResult saved_cover_letters(app::App& app, std::int64_t job_id);
CommandResult select_job_scan_profile(app::App& app, std::int64_t id);
CommandResult give_ai_transfer_consent(app::App& app);
CommandResult job_scan_profiles(app::App& app);
CommandResult pending_job_scans(app::App& app);
CommandResult ai_transfer_consent(app::App& app);
CommandResult local_storage_usage(app::App& app);
CommandResult protect_job_reviews(app::App& app, std::int64_t job_id, bool is_protected);
CommandResult cleanup_local_reviews(app::App& app, app::CollectionSlot& slot, std::optional<std::int64_t> review_id);
CommandResult save_job_scan_profile(app::App& app, std::optional<std::int64_t> id, const scan::ProfileInput& input);
CommandResult archive_job_scan_profile(app::App& app, std::int64_t id, bool archived);
CommandResult fixture_search(const std::string& scenario);
CommandResult save_fixture_job(app::App& app, const std::string& scenario);

}  // namespace qob::shell
