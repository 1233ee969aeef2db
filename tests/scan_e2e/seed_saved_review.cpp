// Sets up what a Cover Letter needs and no command of the program can store on its
// own: a saved job and the saved Review of that job by the selected Profile, made by
// the scan service and stored by the Job Scan's own store operations.
//
// Usage: qob_seed_saved_review CREDENTIAL JD_FILE
// The data folder and QOB_API_URL are found as the program finds them. Prints
// {"jobId": N} on success; a failure's text on standard error, with status 1.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/paths.hpp"
#include "scan/job_scan_profiles.hpp"
#include "scan/scan_operations.hpp"
#include "scan/scan_submission.hpp"
#include "store/didaviz_store.hpp"

namespace {

int fail_with(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qob;
  if (argc != 3) return fail_with("usage: qob_seed_saved_review CREDENTIAL JD_FILE");
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) return fail_with("cannot read the job description");
  const std::string description((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

  auto folder = app_data_dir();
  if (!folder) return fail_with("no data folder");
  auto db = store::open_store(*folder);
  if (!db) return fail_with(db.error());
  store::CollectedJob collected;
  collected.source = "seek";
  collected.external_id = "e2e-letters";
  collected.canonical_url = "https://www.seek.com.au/job/e2e-letters";
  collected.title = "Frontend engineer";
  collected.description = description;
  auto job = store::insert_collected_job(*db, collected);
  if (!job) return fail_with(job.error());
  if (!*job) return fail_with("the job is stored already");

  auto profile = scan::load_selected_profile(*db);
  if (!profile) return fail_with(profile.error());
  auto pending = scan::begin_or_resume_scan(*db, **job, *profile);
  if (!pending) return fail_with(pending.error());
  auto api = scan::open_api_connection();
  if (!api) return fail_with(api.error());
  const std::atomic<bool> never_stopped{false};
  auto result = scan::submit_scan(argv[1], pending->operation_key, *api, pending->request, never_stopped);
  if (!result) return fail_with("scan failed: " + result.error().code);
  auto review = scan::store_completed_scan(*db, pending->operation_key, *result);
  if (!review) return fail_with(review.error());
  std::printf("{\"jobId\":%lld}\n", static_cast<long long>((*job)->id));
  return 0;
}
