#include "shell/sync_commands.hpp"

#include "collection/seek_collection.hpp"
#include "collection/seek_source.hpp"
#include "letters/cover_letter_store.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/scan_operations.hpp"
#include "store/didaviz_store.hpp"
#include "store/local_storage.hpp"

namespace qob::shell {

namespace {

// Finds the data folder first, opens the store, runs `body` on the connection and
// closes the connection again, on every path.
template <typename Body>
CommandResult on_scan_store(app::App& app, Body&& body) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto connection = store::open_store(*folder);
  if (!connection) return connection.failure();
  return body(*connection);
}

}  // namespace

CommandResult saved_jobs(app::App& app) {
  auto folder = app.local_data_dir();
  if (!folder) return fail("QOB could not find its local data folder. Restart QOB and try again.");
  auto reply = store::saved_job_list_json(*folder);
  if (!reply) return reply.failure();
  return Reply::from_json_text(std::move(*reply));
}

CommandResult job_scan_profiles(app::App& app) {
  return on_scan_store(app, [](sqlite::Connection& db) -> CommandResult {
    auto list = scan::list_profiles(db);
    if (!list) return list.failure();
    return scan::to_json(*list);
  });
}

CommandResult save_job_scan_profile(app::App& app, std::optional<std::int64_t> id, const scan::ProfileInput& input) {
  return on_scan_store(app, [&](sqlite::Connection& db) -> CommandResult {
    auto saved = scan::save_profile(db, id, input);
    if (!saved) return saved.failure();
    return scan::to_json(*saved);
  });
}

CommandResult select_job_scan_profile(app::App& app, std::int64_t id) {
  return on_scan_store(app, [&](sqlite::Connection& db) -> CommandResult {
    if (auto selected = scan::select_profile(db, id); !selected) return selected.failure();
    return json::Ordered(nullptr);
  });
}

CommandResult archive_job_scan_profile(app::App& app, std::int64_t id, bool archived) {
  return on_scan_store(app, [&](sqlite::Connection& db) -> CommandResult {
    if (auto changed = scan::set_profile_archived(db, id, archived); !changed) return changed.failure();
    return json::Ordered(nullptr);
  });
}

CommandResult ai_transfer_consent(app::App& app) {
  return on_scan_store(app, [](sqlite::Connection& db) -> CommandResult {
    auto consent = scan::read_ai_transfer_consent(db);
    if (!consent) return consent.failure();
    return json::Ordered(*consent);
  });
}

CommandResult give_ai_transfer_consent(app::App& app) {
  return on_scan_store(app, [](sqlite::Connection& db) -> CommandResult {
    if (auto granted = scan::grant_ai_transfer_consent(db); !granted) return granted.failure();
    return json::Ordered(nullptr);
  });
}

CommandResult pending_job_scans(app::App& app) {
  return on_scan_store(app, [](sqlite::Connection& db) -> CommandResult {
    auto pending = scan::list_pending_scan_operations(db);
    if (!pending) return pending.failure();
    return scan::to_json(*pending);
  });
}

CommandResult job_review_history(app::App& app, std::int64_t job_id, std::int64_t evidence_id) {
  return on_scan_store(app, [&](sqlite::Connection& db) -> CommandResult {
    // The whole list holds at most one Review per pair, so narrowing it to one job
    // and one evidence id leaves the pair's Review or nothing.
    auto review = scan::find_saved_review(db, job_id, evidence_id);
    if (!review) return review.failure();
    json::Ordered history = json::Ordered::array();
    if (*review) history.push_back(scan::to_json(**review));
    return history;
  });
}

CommandResult local_storage_usage(app::App& app) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto usage = store::measure_local_storage(*folder);
  if (!usage) return usage.failure();
  return store::to_json(*usage);
}

CommandResult protect_job_reviews(app::App& app, std::int64_t job_id, bool is_protected) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto done = store::set_job_protection(*folder, job_id, is_protected);
  if (!done) return done.failure();
  return json::Ordered(nullptr);
}

CommandResult cleanup_local_reviews(app::App& app, app::CollectionSlot& slot, std::optional<std::int64_t> review_id) {
  // The slot first: no scan, pipeline or letter may add Reviews while they are removed.
  // The guard frees it on every path out of this body.
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto cleaned = store::cleanup_reviews(*folder, review_id);
  if (!cleaned) return cleaned.failure();
  return store::to_json(*cleaned);
}

// The listing opens and closes the store itself.
CommandResult saved_cover_letters(app::App& app, std::int64_t job_id) {
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto letters = letters::list_cover_letters(*folder, job_id);
  if (!letters) return letters.failure();
  return scan::to_json(*letters);
}

// Needs neither the data folder nor the store.
CommandResult fixture_search(const std::string& scenario) {
  auto reply = collection::run_fixture_search(scenario);
  if (!reply) return reply.failure();
  return Reply(collection::to_json(*reply));
}

// Unlike collect_seek_jobs, which answers with the row that already holds the job, a
// job that is stored already is a failure here.
CommandResult save_fixture_job(app::App& app, const std::string& scenario) {
  namespace col = collection;
  auto folder = app.local_data_dir();
  if (!folder) return fail(std::string(app::kNoLocalDataFolder));
  auto reply = col::fetch_fixture_detail(scenario);
  if (!reply) return reply.failure();
  auto* complete = std::get_if<col::detail_outcome::Complete>(&reply->outcome);
  // Nothing to store, so the store is not even opened.
  if (!complete) return Reply(col::to_json(col::JobSaveResult{col::job_save::NotSaved{std::move(reply->outcome)}}));

  auto connection = store::open_store(*folder);
  if (!connection) return connection.failure();
  auto inserted = store::insert_collected_job(*connection, complete->job);
  if (!inserted) return inserted.failure();
  if (!*inserted) return fail(std::string(store::kSaveJobError));
  return Reply(col::to_json(col::JobSaveResult{col::job_save::Saved{std::move(**inserted)}}));
}

}  // namespace qob::shell
