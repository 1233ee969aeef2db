// A SEEK collection of 50 job URLs that are all stored already (no helper run, no
// pacing), and the lookup of the stored job an insert clashed with, against stores
// of 1,000 and 10,000 jobs with 5-20 KB descriptions. Both should stay flat as the
// store grows. The last case reads every stored job, as a run that took a snapshot
// of the whole store would, for comparison.
//
// peak_rss is the process's high-water mark (getrusage ru_maxrss) after the case,
// so it only grows from one case to the next: the whole-store read runs last.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "collection/seek_collection.hpp"
#include "bench_support.hpp"
#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;
using bench::BenchFolder;
using bench::peak_rss_bytes;

constexpr int kUrlsPerCollection = 50;

std::string job_url(int i) { return "https://www.seek.com.au/job/" + std::to_string(80000000 + i); }

// A data folder holding `jobs` stored jobs, made once per size. Every third job has
// no external id, so both unique indexes hold rows.
const fs::path& folder_with_jobs(int jobs) {
  static std::map<int, std::unique_ptr<BenchFolder>> folders;
  auto& slot = folders[jobs];
  if (slot) return slot->path();
  slot = std::make_unique<BenchFolder>();
  bench::fill_store(slot->path(), jobs, 7, [](int i, store::CollectedJob& job) {
    if (i % 3 != 0) job.external_id = std::to_string(80000000 + i);
    job.canonical_url = job_url(i);
    job.title = "Data Analyst " + std::to_string(i);
    job.company = "Harbour Analytics";
    job.location = "Sydney NSW";
  });
  return slot->path();
}

// 50 stored URLs spread over the whole store, oldest to newest.
std::vector<std::string> stored_urls(int jobs) {
  std::vector<std::string> urls;
  for (int i = 0; i < kUrlsPerCollection; ++i) urls.push_back(job_url(i * (jobs / kUrlsPerCollection)));
  return urls;
}

class CountingEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string payload) override {
    ++events;
    bytes += payload.size();
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

void BM_CollectStoredUrls(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const fs::path& folder = folder_with_jobs(jobs);
  const auto urls = stored_urls(jobs);
  CountingEvents events;
  const auto stop = app::CollectionStopFlag::create();
  std::size_t helper_runs = 0;
  collection::SeekCollectionSeams seams;
  seams.helper = [&](std::string_view, std::string_view, std::size_t) -> Result<std::string> {
    ++helper_runs;
    return fail("a stored job must not reach the helper");
  };
  for (auto _ : state) {
    auto run = collection::run_seek_collection(folder, urls, stop, events, system_clock(), seams);
    if (!run || run->size() != urls.size() || helper_runs != 0) {
      state.SkipWithError("the collection did not reuse every stored job");
      break;
    }
    benchmark::DoNotOptimize(run);
  }
  state.counters["event_bytes_per_run"] =
      benchmark::Counter(static_cast<double>(events.bytes), benchmark::Counter::kAvgIterations);
  state.counters["peak_rss"] = peak_rss_bytes();
}

// An insert refused because the job is stored: open, insert, find the holder.
void BM_PersistStoredJob(benchmark::State& state) {
  const int jobs = static_cast<int>(state.range(0));
  const fs::path& folder = folder_with_jobs(jobs);
  // One job stored with an external id (found by listing id), one without (by URL).
  std::vector<store::CollectedJob> again;
  for (int i : {jobs - 1, jobs - 2}) {
    store::CollectedJob job;
    job.source = "seek";
    if (i % 3 != 0) job.external_id = std::to_string(80000000 + i);
    job.canonical_url = job_url(i);
    job.title = "Read again";
    job.description = "Read again.";
    again.push_back(job);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto saved = collection::persist_detail_outcome(folder, collection::detail_outcome::Complete{again[i++ % 2]});
    if (!saved || !std::holds_alternative<collection::job_save::Saved>(*saved)) {
      state.SkipWithError("the stored job was not found again");
      break;
    }
    benchmark::DoNotOptimize(saved);
  }
  state.counters["peak_rss"] = peak_rss_bytes();
}

// For comparison: every stored job read into memory once.
void BM_ReadWholeStore(benchmark::State& state) {
  const fs::path& folder = folder_with_jobs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto all = store::list_saved_jobs(folder);
    if (!all) {
      state.SkipWithError(all.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(all);
  }
  state.counters["peak_rss"] = peak_rss_bytes();
}

BENCHMARK(BM_CollectStoredUrls)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PersistStoredJob)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadWholeStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
