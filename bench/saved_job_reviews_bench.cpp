// The saved-Reviews command over stores of 1,000 and 5,000 Reviews, one per job,
// whose jobs have 5 to 20 KB descriptions and whose results are 3 to 6 KB: every
// Review is decoded, checked, compared with its job's current description (read and
// hashed once per job) and written into the reply. No credential, so no service is
// asked and the time is all local.
//
// case_peak_rss is the case's own high-water mark: the kernel's mark is reset to the
// resident size when the case begins (after its store was filled) and read after it;
// start_rss is the resident size at that reset. The list-only case shows how much of
// the time and memory the reply text takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "review_results.hpp"
#include "app/app.hpp"
#include "platform/sqlite.hpp"
#include "scan/review_status.hpp"
#include "records/scan_validation.hpp"
#include "scan/scan_commands.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;
using bench::BenchFolder;
using bench::result_of_size;

// A data folder with `reviews` jobs, each with one Review of the selected Profile's
// evidence, made once per size.
const fs::path& folder_with_reviews(int reviews) {
  static std::map<int, std::unique_ptr<BenchFolder>> folders;
  auto& folder = folders[reviews];
  if (folder) return folder->path();
  folder = std::make_unique<BenchFolder>();
  bench::fill_store(folder->path(), reviews, 13, [](int i, store::CollectedJob& job) {
    job.external_id = std::to_string(70000000 + i);
    job.canonical_url = "https://www.seek.com.au/job/" + *job.external_id;
    job.title = "Data Engineer " + std::to_string(i);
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
  const std::string cv = "Senior data engineer.";
  run("INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, ?1, '', ?2)", cv,
      store::compute_content_hash(cv, ""));
  run("INSERT INTO job_scan_profiles(id, name, evidence_id, language, archived) VALUES (1, 'P', 1, 'en', 0)");
  run("UPDATE selected_job_scan_profile SET profile_id = 1");

  std::mt19937 random(17);
  std::uniform_int_distribution<std::size_t> size(3 * 1024, 6 * 1024);
  auto jobs = store::list_collected_jobs(*db);
  if (!jobs) throw std::runtime_error(jobs.error());
  std::int64_t id = 0;
  for (const auto& job : *jobs) {
    std::string key = "op-" + std::to_string(++id);
    // Every tenth job changed after its Review, so some Reviews carry a reason.
    const std::string scanned = id % 10 == 0 ? job.description + " (edited)" : job.description;
    run("INSERT INTO scan_operations VALUES (?1, ?2, 1, '', 'complete', 0, ?3, 'en')", key, job.id,
        store::compute_jd_hash(scanned));
    run("INSERT INTO job_reviews VALUES (?1, ?2, 1, ?3, ?4)", id, job.id, key,
        scan::serialize_scan_result(result_of_size(random, size(random))));
  }
  run("UPDATE review_id_sequence SET last_id = ?1", id);
  if (!transaction->commit()) throw std::runtime_error("could not commit the bench Reviews");
  return folder->path();
}

// The resident size in bytes from a /proc/self/status line ("VmRSS", "VmHWM").
double status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(std::string(field) + ":")) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  return 0;
}

// Hands free heap back to the system, then sets the kernel's high-water mark back to
// the resident size (Linux 4.0 on), so what the case allocates is what the mark shows.
void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct NoEvents : EventSink {
  void emit(std::string_view, std::string) override {}
};

// The command body: folder, store, Profile language, the compared list, reply text.
void BM_SavedJobReviews(benchmark::State& state) {
  const int reviews = static_cast<int>(state.range(0));
  const fs::path& folder = folder_with_reviews(reviews);
  NoEvents events;
  app::CollectionSlot slot;
  app::App app(events, [&] { return std::optional<fs::path>(folder); });
  reset_peak_rss();
  state.counters["start_rss"] = status_bytes("VmRSS");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = scan::saved_job_reviews(app, 1, std::nullopt);
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    std::string text = std::move(*reply).to_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["case_peak_rss"] = status_bytes("VmHWM");
}
BENCHMARK(BM_SavedJobReviews)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);

// The compared list alone, without the reply text.
void BM_ListSavedReviews(benchmark::State& state) {
  const int reviews = static_cast<int>(state.range(0));
  auto db = store::open_store(folder_with_reviews(reviews));
  if (!db) throw std::runtime_error(db.error());
  reset_peak_rss();
  state.counters["start_rss"] = status_bytes("VmRSS");
  for (auto _ : state) {
    auto listed = scan::list_saved_reviews(*db, 1, scan::ReviewLanguage::en, std::nullopt);
    if (!listed || listed->size() != static_cast<std::size_t>(reviews)) {
      state.SkipWithError("not every Review was listed");
      break;
    }
    benchmark::DoNotOptimize(listed);
  }
  state.counters["case_peak_rss"] = status_bytes("VmHWM");
}
BENCHMARK(BM_ListSavedReviews)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
