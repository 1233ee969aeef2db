// The floor of a collect-and-scan run's local work: what the store rules alone cost a
// job, measured against the program's figures by bench/collect_and_scan_bench.mjs.
//
// Each job takes the five store connections a scanned job takes (the dispatch step's
// saved-Review check, the Job Scan's own check, the connection that records the
// pending operation and the one beside it that reads the job, and the one that stores
// the result), each opened as the store opens one: the same flags, busy wait and
// timeout, foreign keys, the schema loaded by one read, secure delete; and the two
// durable commits with the rows the program writes (the pending operation with its
// request; the Review, the raised Review sequence and the completed operation). The
// service is a sleep of the latency between the two commits. Nothing else is read or
// sent. Jobs are taken in turn by `threads` workers, as a run's workers take them.
//
//   qob_collect_and_scan_floor FOLDER [--jobs N] [--threads N] [--latency-ms N]
//                              [--request-bytes N] [--result-bytes N] [--stored-reviews N]
//
// FOLDER must not hold a store yet; it is made with the program's schema and N jobs
// (and with --stored-reviews N, N older jobs with a Review each). Prints one JSON
// line: {"jobs","threads","latencyMs","seconds","localMsPerJob","cpuMsPerJob"}, where
// the local time is the run's time less its jobs' latency, per job, with one worker
// (null with more), and the CPU time is the process's, every thread, per job.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;

struct Options {
  fs::path folder;
  int jobs = 50;
  int threads = 1;
  int latency_ms = 100;
  // A Job Scan's request and the stand-in service's result, as the benchmark's store
  // holds them.
  std::size_t request_bytes = 400;
  std::size_t result_bytes = 1520;
  int stored_reviews = 0;
};

Options parse_options(int argc, char** argv) {
  if (argc < 2) {
    throw std::runtime_error("usage: qob_collect_and_scan_floor FOLDER [--jobs N] [--threads N] [--latency-ms N] "
                             "[--request-bytes N] [--result-bytes N] [--stored-reviews N]");
  }
  Options options;
  options.folder = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::stoi(argv[i + 1]);
    if (value < 0) throw std::runtime_error("negative value for " + key);
    if (key == "--jobs") {
      options.jobs = value;
    } else if (key == "--threads") {
      options.threads = std::max(1, value);
    } else if (key == "--latency-ms") {
      options.latency_ms = value;
    } else if (key == "--request-bytes") {
      options.request_bytes = static_cast<std::size_t>(value);
    } else if (key == "--result-bytes") {
      options.result_bytes = static_cast<std::size_t>(value);
    } else if (key == "--stored-reviews") {
      options.stored_reviews = value;
    } else {
      throw std::runtime_error("unknown option: " + key);
    }
  }
  return options;
}

void need(const sqlite::SqlStatus& status, const char* what) {
  if (!status) throw std::runtime_error(std::string(what) + ": " + status.error().message);
}

// The store with the program's schema, one piece of evidence and the jobs 1..jobs
// (the older jobs with Reviews after them).
void prepare_store(const Options& options) {
  if (fs::exists(options.folder / store::kDatabaseFileName)) throw std::runtime_error("the folder holds a store");
  auto db = store::open_store(options.folder);
  if (!db) throw std::runtime_error(db.error());
  need(db->exec("BEGIN IMMEDIATE"), "begin");
  store::testing::add_evidence(*db, 1, "Senior software engineer with six years of React and TypeScript.");
  const std::int64_t total = std::int64_t{options.jobs} + options.stored_reviews;
  for (std::int64_t job = 1; job <= total; ++job) {
    store::testing::add_job(*db, job, "We are hiring a frontend engineer.");
    if (job > options.jobs) {
      store::testing::add_review(*db, job - options.jobs, job, 1,
                                 store::testing::review_result(40, "job " + std::to_string(job), 1500));
    }
  }
  need(db->exec("UPDATE review_id_sequence SET last_id=(SELECT COALESCE(max(id),0) FROM job_reviews); COMMIT"),
       "commit");
}

struct Rows {
  std::string request;
  std::string result;
};

void record_pending(sqlite::Connection& db, std::int64_t job, const Rows& rows) {
  need(db.exec("BEGIN IMMEDIATE"), "begin");
  store::testing::run_sql(db,
                          "INSERT INTO scan_operations(operation_key, job_id, evidence_id, request, status, "
                          "created_at, jd_hash, language) VALUES (?1, ?2, 1, ?3, 'pending', unixepoch(), "
                          "'v1:floor', 'en')",
                          "floor-" + std::to_string(job), job, rows.request);
  need(db.exec("COMMIT"), "commit");
}

void store_result(sqlite::Connection& db, std::int64_t job, const Rows& rows) {
  const std::string key = "floor-" + std::to_string(job);
  need(db.exec("BEGIN IMMEDIATE"), "begin");
  need(db.exec("UPDATE review_id_sequence SET last_id=last_id+1 WHERE singleton=1"), "sequence");
  store::testing::run_sql(db,
                          "INSERT INTO job_reviews(id, job_id, evidence_id, operation_key, result) VALUES "
                          "((SELECT last_id FROM review_id_sequence WHERE singleton=1), ?1, 1, ?2, ?3)",
                          job, key, rows.result);
  store::testing::run_sql(db, "UPDATE scan_operations SET status='complete', request='' WHERE operation_key=?1", key);
  need(db.exec("COMMIT"), "commit");
}

void scan_job(const fs::path& file, std::int64_t job, const Options& options, const Rows& rows) {
  { bench::open_like_the_store(file); }  // the dispatch step's saved-Review check
  { bench::open_like_the_store(file); }  // the Job Scan's own check
  {
    auto pending = bench::open_like_the_store(file);
    { bench::open_like_the_store(file); }  // the job read beside it
    record_pending(pending, job, rows);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(options.latency_ms));
  auto stored = bench::open_like_the_store(file);
  store_result(stored, job, rows);
}

// CPU time the process has used so far, every thread, user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
  double seconds = 0;
  double cpu_seconds = 0;
};

Timing run(const Options& options) {
  const fs::path file = options.folder / store::kDatabaseFileName;
  const Rows rows{std::string(options.request_bytes, 'q'), std::string(options.result_bytes, 'r')};
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::string failure;
  std::vector<std::thread> workers;
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < options.threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        while (!failed) {
          const int i = next++;
          if (i >= options.jobs) break;
          scan_job(file, i + 1, options, rows);
        }
      } catch (const std::exception& error) {
        if (!failed.exchange(true)) failure = "worker " + std::to_string(t) + ": " + error.what();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  if (failed) throw std::runtime_error(failure);
  return {took.count(), cpu_seconds() - cpu_before};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    prepare_store(options);
    const Timing timing = run(options);
    // Beyond one worker the jobs' latencies overlap, so the run's time says nothing per job.
    std::string local = "null";
    if (options.threads == 1 && options.jobs > 0) {
      local = std::to_string((timing.seconds * 1000.0 - double(options.jobs) * options.latency_ms) / options.jobs);
    }
    const double cpu_ms = options.jobs > 0 ? timing.cpu_seconds * 1000.0 / options.jobs : 0.0;
    std::printf("{\"jobs\":%d,\"threads\":%d,\"latencyMs\":%d,\"seconds\":%.6f,\"localMsPerJob\":%s,"
                "\"cpuMsPerJob\":%.4f}\n",
                options.jobs, options.threads, options.latency_ms, timing.seconds, local.c_str(), cpu_ms);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qob_collect_and_scan_floor: %s\n", error.what());
    return 1;
  }
}
