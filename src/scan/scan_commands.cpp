#include "scan/scan_commands.hpp"

#include <utility>

#include "platform/text.hpp"
#include "scan/api_health.hpp"
#include "scan/job_scan.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/review_status.hpp"
#include "scan/scan_recovery.hpp"
#include "store/didaviz_store.hpp"

namespace qob::scan {

namespace {

// The current analysis settings, or none: no credential sends no request, and any
// failure of the request only leaves them unknown.
std::optional<AnalysisMetadata> current_settings(const app::App& app, const std::optional<std::string>& credential) {
  if (!credential || text::is_blank(*credential)) return std::nullopt;
  auto api = open_api_connection(app);
  if (!api) return std::nullopt;
  auto fetched = fetch_analysis_settings(*api, *credential);
  if (!fetched) return std::nullopt;
  return std::move(*fetched);
}

// Written one Review at a time, each released once written: a list of thousands is
// never held as one JSON tree, nor whole beside its whole reply text.
std::string reviews_json(std::vector<SavedReview>&& reviews) {
  std::string out = "[";
  for (SavedReview& element : reviews) {
    const SavedReview review = std::move(element);  // freed at the end of this round
    if (out.size() > 1) out += ',';
    out += json::dump(to_json(review));
  }
  out += ']';
  return out;
}

}  // namespace

CommandResult scan_saved_job(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                             std::int64_t job_id, bool scan_again, std::int64_t evidence_id, ReviewLanguage language) {
  // The guard frees the slot on every way out, before the reply is delivered.
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  Result<SelectedProfile> evidence = fail("");
  {
    auto connection = store::open_store(*folder);
    if (!connection) return connection.failure();
    evidence = check_selected_profile(*connection, evidence_id, language);
  }
  if (!evidence) return evidence.failure();
  auto api = open_api_connection(app);
  if (!api) return api.failure();
  auto reply = run_job_scan(*folder, credential, job_id, *api, *evidence, run->flag().value(), scan_again);
  if (!reply) return reply.failure();
  return Reply(to_json(*reply));
}

CommandResult job_scan_usage(app::App& app, const std::string& credential, const std::optional<std::string>& cursor) {
  auto reply = usage_reply(open_api_connection(app), credential, cursor);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}

CommandResult job_scan_quota(app::App& app, const std::string& credential) {
  auto reply = quota_reply(open_api_connection(app), credential);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}

CommandResult saved_job_reviews(app::App& app, std::int64_t evidence_id, const std::optional<std::string>& credential) {
  // The service first, while no store connection is open.
  const std::optional<AnalysisMetadata> settings = current_settings(app, credential);
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto connection = store::open_store(*folder);
  if (!connection) return connection.failure();
  // The page's evidence id is compared as sent; the language is the selected
  // Profile's, "en" when none can be read.
  ReviewLanguage language = ReviewLanguage::en;
  if (auto selected = load_selected_profile(*connection)) language = selected->language;
  auto reviews = list_saved_reviews(*connection, evidence_id, language, settings);
  if (!reviews) return reviews.failure();
  return Reply::from_json_text(reviews_json(std::move(*reviews)));
}

CommandResult recover_pending_job_scans(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                        std::int64_t /*evidence_id: read, not used*/) {
  auto run = app::begin_collection_run(slot);
  if (!run) return run.failure();
  auto folder = app.resolve_local_data_dir();
  if (!folder) return folder.failure();
  auto api = open_api_connection(app);
  if (!api) return api.failure();
  auto report = recover_pending_scans(*folder, credential, *api, run->flag().value());
  if (!report) return report.failure();
  auto reply = recovery_reply(*report);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}

CommandResult api_server_health(app::App& app) { return Reply(to_json(check_api_health(open_api_connection(app)))); }

}  // namespace qob::scan
