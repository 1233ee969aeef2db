// Prepares and inspects the store of the collect-and-scan end-to-end tests, which
// cannot reach the file any other way: Node.js has no SQLite here.
//
//   qob_pipeline_store_tool seed COUNT [no-consent | reviewed N]
//                                        a selected Profile, consent (unless told not),
//                                        COUNT stored jobs; prints {"evidenceId",
//                                        "language", "urls", "jobIds"}; with reviewed N,
//                                        N more stored jobs, each with a saved Review of
//                                        the Profile (a store in long use; benchmarks)
//   qob_pipeline_store_tool inspect      prints {"integrity", "operations", "reviews"}
//   qob_pipeline_store_tool age SECONDS  moves the creation of every pending scan
//                                        operation SECONDS back
//
// The data folder is the program's own ($XDG_DATA_HOME/com.qob.didaviz). Test support
// only; never installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "platform/sqlite.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan_profiles.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"

namespace {

using namespace qob;

// Writes the message to stderr under the tool's name and exits with status 1 without returning, so
// each need overload can hand back a plain value and every failure anywhere in the tool ends here.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "qob_pipeline_store_tool: %s\n", message.c_str());
  std::exit(1);
}

// Each need overload unwraps a result or ends the tool, prefixing the error with `what` so the
// message names the failed step, e.g. "open: <error text>"; the SqlResult and SqlStatus overloads
// take their text from the error's message field.
template <typename T>
T need(Result<T> result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error());
  return std::move(*result);
}
void need(Result<void> result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error());
}
template <typename T>
T need(sqlite::SqlResult<T> result, std::string_view what) {
  if (!result) die(std::string(what) + ": " + result.error().message);
  return std::move(*result);
}
void need(sqlite::SqlStatus status, std::string_view what) {
  if (!status) die(std::string(what) + ": " + status.error().message);
}

// Opens the store in the folder app_data_dir gives; with no folder the tool stops with "no data
// folder".
sqlite::Connection open() {
  auto folder = app_data_dir();
  if (!folder) die("no data folder");
  return need(store::open_store(*folder), "open");
}

// `count` more jobs, each with a saved Review of `evidence_id`, in one transaction.
void add_reviewed_jobs(sqlite::Connection& connection, long count, std::int64_t evidence_id) {
  // BEGIN IMMEDIATE takes SQLite's write lock before the largest job id is read, so no other
  // writer can add jobs between that read and the inserts that follow it.
  need(connection.exec("BEGIN IMMEDIATE"), "begin");
  auto last = need(connection.query_i64("SELECT COALESCE(max(id),0) FROM collected_jobs"), "jobs");
  // New job ids continue past the largest stored one: with jobs up to 12 and count 3, jobs 13, 14
  // and 15 are added, and their reviews get ids 1, 2 and 3 from the loop counter.
  for (long i = 1; i <= count; ++i) {
    const std::int64_t job = last + i;
    store::testing::add_job(connection, job, "An older job " + std::to_string(job) + ".");
    store::testing::add_review(connection, i, job, evidence_id,
                               store::testing::review_result(40, "job " + std::to_string(job), 1500));
  }
  // Brings review_id_sequence's last_id up to the highest review id and commits in the same exec
  // call, so a failure in either step is reported as "commit".
  need(connection.exec("UPDATE review_id_sequence SET last_id=(SELECT max(id) FROM job_reviews); COMMIT"), "commit");
}

// Seeding runs in this order: profile, selection, consent if asked, the reviewed jobs (which need
// the new profile's evidence id), then `count` fresh jobs; one JSON line is printed at the end.
int seed(long count, bool consent, long reviewed) {
  auto connection = open();
  scan::ProfileInput input{"Engineer",
                           "Senior software engineer with six years of React and TypeScript.\n"
                           "Led a team of four developers. Experienced with AWS and PostgreSQL.",
                           "Holds the AWS Certified Developer certification.", scan::ReviewLanguage::en};
  auto profile = need(scan::save_profile(connection, std::nullopt, input), "profile");
  need(scan::select_profile(connection, profile.id), "select");
  if (consent) need(scan::grant_ai_transfer_consent(connection), "consent");
  if (reviewed > 0) add_reviewed_jobs(connection, reviewed, profile.evidence_id);

  json::Ordered urls = json::Ordered::array();
  json::Ordered ids = json::Ordered::array();
  // Each fresh job is numbered 81000000 plus its index, e.g. index 2 gives external id "81000002"
  // and URL .../job/81000002; seeding twice into one store repeats these numbers, and an empty
  // insert result is taken as an already stored job, which ends the tool.
  for (long i = 0; i < count; ++i) {
    const std::string number = std::to_string(81000000 + i);
    store::CollectedJob job;
    job.source = "seek";
    job.external_id = number;
    job.canonical_url = "https://www.seek.com.au/job/" + number;
    job.title = "Frontend engineer " + number;
    job.company = "Example Pty Ltd";
    job.description = "We are hiring a frontend engineer (" + number +
                      ").\n- 5+ years with React and TypeScript\n- AWS certification preferred\n"
                      "- Mentoring junior developers\n- On-site in Sydney";
    auto saved = need(store::insert_collected_job(connection, job), "insert");
    if (!saved) die("a job was already stored");
    // The URL and id come from the saved row, not from the input job.
    urls.push_back(saved->canonical_url);
    ids.push_back(saved->id);
  }
  json::Ordered out = json::Ordered::object();
  out["evidenceId"] = profile.evidence_id;
  out["language"] = "en";
  out["urls"] = std::move(urls);
  out["jobIds"] = std::move(ids);
  std::puts(json::dump(out).c_str());
  return 0;
}

// Prints one JSON object: the integrity verdict, every scan operation in rowid order and every
// review in id order.
int inspect() {
  auto connection = open();
  json::Ordered out = json::Ordered::object();
  {
    auto check = need(connection.prepare("PRAGMA integrity_check"), "integrity");
    std::string verdict;
    // step yields true while a row is ready; integrity_check can answer with several rows, which
    // are joined with newlines into one verdict.
    while (need(check.step(), "integrity")) {
      if (!verdict.empty()) verdict += '\n';
      verdict += need(check.column_text(0), "integrity");
    }
    out["integrity"] = verdict;
  }
  json::Ordered operations = json::Ordered::array();
  // `request <> ''` gives 1 or 0, which is read as an integer and becomes the boolean hasRequest.
  auto ops = need(connection.prepare("SELECT operation_key, job_id, evidence_id, status, request <> '', created_at "
                                     "FROM scan_operations ORDER BY rowid"),
                  "operations");
  while (need(ops.step(), "operations")) {
    json::Ordered op = json::Ordered::object();
    op["key"] = need(ops.column_text(0), "key");
    op["jobId"] = need(ops.column_i64(1), "job");
    op["evidenceId"] = need(ops.column_i64(2), "evidence");
    op["status"] = need(ops.column_text(3), "status");
    op["hasRequest"] = need(ops.column_i64(4), "request") != 0;
    op["createdAt"] = need(ops.column_i64(5), "created");
    operations.push_back(std::move(op));
  }
  out["operations"] = std::move(operations);
  json::Ordered reviews = json::Ordered::array();
  auto rows = need(connection.prepare("SELECT id, job_id, evidence_id, operation_key FROM job_reviews ORDER BY id"),
                   "reviews");
  while (need(rows.step(), "reviews")) {
    json::Ordered review = json::Ordered::object();
    review["id"] = need(rows.column_i64(0), "id");
    review["jobId"] = need(rows.column_i64(1), "job");
    review["evidenceId"] = need(rows.column_i64(2), "evidence");
    review["operationKey"] = need(rows.column_text(3), "key");
    reviews.push_back(std::move(review));
  }
  out["reviews"] = std::move(reviews);
  std::puts(json::dump(out).c_str());
  return 0;
}

// Only pending operations are moved; the printed number is connection.changes(), e.g. "age 3600"
// with two pending operations takes 3600 off each created_at and prints 2.
int age(long seconds) {
  auto connection = open();
  auto update = need(connection.prepare("UPDATE scan_operations SET created_at = created_at - ?1 WHERE status = 'pending'"),
                     "age");
  need(update.bind(1, static_cast<std::int64_t>(seconds)), "age");
  need(update.run(), "age");
  std::printf("%d\n", connection.changes());
  return 0;
}

// Accepts only a whole non-negative decimal: "12" gives 12, while "", "12x" or "-1" end the tool,
// since the end pointer catches empty input and trailing text.
long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) die(std::string("not a count: ") + text);
  return value;
}

}  // namespace

// A command matches only with its exact argument count, so extra or missing arguments fall through
// to the usage message; seed's third argument picks either no consent or N reviewed jobs.
int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "seed" && argc == 3) return seed(number(argv[2]), true, 0);
  if (command == "seed" && argc == 4 && std::string_view(argv[3]) == "no-consent") {
    return seed(number(argv[2]), false, 0);
  }
  if (command == "seed" && argc == 5 && std::string_view(argv[3]) == "reviewed") {
    return seed(number(argv[2]), true, number(argv[4]));
  }
  if (command == "inspect" && argc == 2) return inspect();
  if (command == "age" && argc == 3) return age(number(argv[2]));
  die("usage: seed COUNT [no-consent | reviewed N] | inspect | age SECONDS");
}
