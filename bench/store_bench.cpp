// Opening the store on an up-to-date file (on the path of every store operation),
// beside the floor of an open, and the saved-jobs reply over realistic job descriptions.
//
// peak_rss is the process's high-water mark (getrusage ru_maxrss) after the case,
// so it only grows from one case to the next: cases run smallest first.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "platform/json.hpp"
#include "bench_support.hpp"
#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;
using bench::BenchFolder;
using bench::peak_rss_bytes;

// A data folder holding `jobs` stored jobs, made once per size.
const fs::path& folder_with_jobs(int jobs) {
  static std::map<int, std::unique_ptr<BenchFolder>> folders;
  auto& slot = folders[jobs];
  if (slot) return slot->path();
  slot = std::make_unique<BenchFolder>();
  bench::fill_store(slot->path(), jobs, 42, [](int i, store::CollectedJob& job) {
    job.external_id = std::to_string(80000000 + i);
    job.canonical_url = "https://www.example.test/job/" + *job.external_id;
    job.title = "Senior Software Engineer " + std::to_string(i);
    job.company = "Acme Pty Ltd";
    job.location = "Sydney NSW";
    job.employment_type = "Full time";
    if (i % 3 == 0) job.salary = "$150,000 - $170,000 + super";
    job.posted_date = "2024-05-0" + std::to_string(1 + i % 9);
    job.short_description = "Build and run the systems that help job seekers.";
  });
  return slot->path();
}

void BM_OpenStoreUpToDate(benchmark::State& state) {
  BenchFolder folder;
  { (void)store::open_store(folder.path()); }
  for (auto _ : state) {
    auto db = store::open_store(folder.path());
    if (!db) state.SkipWithError(db.error().c_str());
    benchmark::DoNotOptimize(db);
  }
  state.counters["peak_rss"] = peak_rss_bytes();
}
BENCHMARK(BM_OpenStoreUpToDate)->Unit(benchmark::kMicrosecond);

// The floor of the case above: only what every open of an up-to-date file must do.
void BM_OpenFloor(benchmark::State& state) {
  BenchFolder folder;
  { (void)store::open_store(folder.path()); }
  for (auto _ : state) {
    auto db = bench::open_like_the_store(folder.path() / store::kDatabaseFileName);
    benchmark::DoNotOptimize(db);
  }
}
BENCHMARK(BM_OpenFloor)->Unit(benchmark::kMicrosecond);

// The saved-jobs reply as the command writes it (straight from the rows), and as the
// list of jobs written as a whole JSON tree, for comparison.
Result<std::string> streamed(const fs::path& folder) { return store::saved_job_list_json(folder); }
Result<std::string> as_tree(const fs::path& folder) {
  auto jobs = store::list_saved_jobs(folder);
  if (!jobs) return jobs.failure();
  return json::dump(store::to_json(store::SavedJobList{std::move(*jobs)}));
}

template <Result<std::string> (*Write)(const fs::path&)>
void BM_SavedJobList(benchmark::State& state) {
  const auto& folder = folder_with_jobs(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = Write(folder);
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss"] = peak_rss_bytes();
}

// Smallest first: peak memory only grows from one case to the next.
BENCHMARK_TEMPLATE(BM_SavedJobList, streamed)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SavedJobList, as_tree)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SavedJobList, streamed)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_SavedJobList, as_tree)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
