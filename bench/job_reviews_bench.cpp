// The Review history of one (job, evidence) pair, as the command answers it, and
// the saved-Review look-up of one pair, over a store of 10,000 Reviews whose stored
// results are 10 to 20 KB each. Both map every row but decode only the asked pair's
// results. The last case decodes every Review, as the whole list does, for
// comparison.
//
// peak_rss is the process's high-water mark (getrusage ru_maxrss) after the case and
// peak_rss_before the mark when the case began (after the store was filled): the
// mark only grows from one case to the next, so the whole list runs last.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "review_results.hpp"
#include "platform/sqlite.hpp"
#include "scan/saved_reviews.hpp"
#include "records/scan_validation.hpp"
#include "shell/sync_commands.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;
using bench::BenchFolder;
using bench::peak_rss_bytes;
using bench::result_of_size;

constexpr int kJobs = 1'000;
constexpr int kEvidencePerJob = 10;  // 10,000 Reviews, one per pair
// The pair asked for: its Review is the oldest, so every row is passed on the way.
constexpr std::int64_t kAskedJob = 1;
constexpr std::int64_t kAskedEvidence = 1;


// A data folder holding 10,000 stored Reviews, made once.
const fs::path& folder_with_reviews() {
  static std::unique_ptr<BenchFolder> folder;
  if (folder) return folder->path();
  folder = std::make_unique<BenchFolder>();
  bench::fill_store(folder->path(), kJobs, 7, [](int i, store::CollectedJob& job) {
    job.external_id = std::to_string(90000000 + i);
    job.canonical_url = "https://www.example.test/job/" + *job.external_id;
    job.title = "Engineer " + std::to_string(i);
    job.description.resize(2'000);  // descriptions are not read here
  });

  auto db = store::open_store(folder->path());
  if (!db) throw std::runtime_error(db.error());
  auto transaction = sqlite::Transaction::begin(*db, sqlite::TransactionMode::immediate);
  if (!transaction) throw std::runtime_error(transaction.error().message);
  auto run = [&](std::string_view sql, auto... values) {
    auto statement = db->prepare(sql);
    if (!statement || !sqlite::bind_all(*statement, values...) || !statement->run()) {
      throw std::runtime_error("could not fill the bench store");
    }
  };
  for (int e = 1; e <= kEvidencePerJob; ++e) {
    std::string cv = "CV " + std::to_string(e);
    run("INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (?1, ?2, '', ?3)",
        std::int64_t{e}, cv, store::compute_content_hash(cv, ""));
  }
  std::mt19937 random(11);
  std::uniform_int_distribution<std::size_t> size(10 * 1024, 20 * 1024);
  std::int64_t id = 0;
  for (std::int64_t job = 1; job <= kJobs; ++job) {
    for (std::int64_t evidence = 1; evidence <= kEvidencePerJob; ++evidence) {
      std::string key = "op-" + std::to_string(++id);
      run("INSERT INTO scan_operations VALUES (?1, ?2, ?3, '', 'complete', 0, ?4, 'en')", key, job, evidence,
          store::compute_jd_hash(key));
      run("INSERT INTO job_reviews VALUES (?1, ?2, ?3, ?4, ?5)", id, job, evidence, key,
          scan::serialize_scan_result(result_of_size(random, size(random))));
    }
  }
  run("UPDATE review_id_sequence SET last_id = ?1", id);
  if (!transaction->commit()) throw std::runtime_error("could not commit the bench Reviews");
  return folder->path();
}

struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

// The command body: folder, store, look-up, reply text.
void BM_JobReviewHistory(benchmark::State& state) {
  const fs::path& folder = folder_with_reviews();
  NoEvents events;
  app::CollectionSlot slot;
  app::App app(events, [&] { return std::optional<fs::path>(folder); });
  state.counters["peak_rss_before"] = peak_rss_bytes();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = shell::job_review_history(app, kAskedJob, kAskedEvidence);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    std::string text = std::move(*reply).to_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss"] = peak_rss_bytes();
}
BENCHMARK(BM_JobReviewHistory)->Unit(benchmark::kMillisecond);

void BM_FindSavedReview(benchmark::State& state) {
  auto db = store::open_store(folder_with_reviews());
  if (!db) throw std::runtime_error(db.error());
  state.counters["peak_rss_before"] = peak_rss_bytes();
  for (auto _ : state) {
    auto found = scan::find_saved_review(*db, kAskedJob, kAskedEvidence);
    if (!found || !*found) {
      state.SkipWithError("the asked pair's Review was not found");
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["peak_rss"] = peak_rss_bytes();
}
BENCHMARK(BM_FindSavedReview)->Unit(benchmark::kMillisecond);

// Every Review decoded and checked, as the whole list does.
void BM_QuerySavedReviews(benchmark::State& state) {
  auto db = store::open_store(folder_with_reviews());
  if (!db) throw std::runtime_error(db.error());
  state.counters["peak_rss_before"] = peak_rss_bytes();
  for (auto _ : state) {
    auto all = scan::query_saved_reviews(*db);
    if (!all || all->size() != static_cast<std::size_t>(kJobs * kEvidencePerJob)) {
      state.SkipWithError("not every Review was listed");
      break;
    }
    benchmark::DoNotOptimize(all);
  }
  state.counters["peak_rss"] = peak_rss_bytes();
}
BENCHMARK(BM_QuerySavedReviews)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
