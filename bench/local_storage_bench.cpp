// Local storage and start-up maintenance on a large store: 10,000 jobs of 5-20 KB
// and 10,000 Reviews of 8-16 KB under two Profiles, 500 pairs holding two Reviews.
//
// Every case runs in a process of its own, on a fresh copy of the store, so that its
// peak memory (VmHWM of the child's own image after exec) is its own and not what
// an earlier case or the store's construction left behind. Each case runs three
// times; the figures are the median time and the largest peak.
//
//   qob_local_storage_bench                   builds the stores, runs every case
//   qob_local_storage_bench <case> <folder>   one run of a case (what the above starts)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "store/didaviz_store.hpp"
#include "store/local_migrations.hpp"
#include "store/local_storage.hpp"
#include "store/review_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;

constexpr int kJobs = 10'000;
constexpr std::int64_t kPairs = 9'500;
constexpr std::int64_t kDoubled = 500;  // the first pairs get a second Review: 10,000 in all
constexpr std::int64_t kOneReview = 4'242;
constexpr int kRuns = 3;

// Jobs with an odd id have low-scoring Reviews (bulk clean-up takes them, except
// for the one in 25 that is protected); even ones are shortlisted. Evidence 1 and
// 2 belong to the two Profiles; job i's pair uses evidence 1 + i % 2.
void build_store(const fs::path& folder) {
  bench::fill_store(folder, kJobs, 99, [](int i, store::CollectedJob& job) {
    job.external_id = std::to_string(70000000 + i);
    job.canonical_url = "https://www.seek.com.au/job/" + *job.external_id;
    job.title = "Platform Engineer " + std::to_string(i);
    job.company = "Harbour Systems";
  });
  auto db = store::open_store(folder);
  if (!db) throw std::runtime_error(db.error());
  if (!db->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin");
  store::testing::add_evidence(*db, 1, "CV of the first Profile", "Notes");
  store::testing::add_evidence(*db, 2, "CV of the second Profile");
  store::testing::add_profile(*db, 1, 1);
  store::testing::add_profile(*db, 2, 2);
  std::mt19937 random(5);
  std::uniform_int_distribution<std::size_t> size(8 * 1024, 16 * 1024);
  std::int64_t review_id = 0;
  const auto review = [&](std::int64_t job) {
    const int score = job % 2 == 1 ? 35 : 72;
    store::testing::add_review(*db, ++review_id, job, 1 + job % 2,
                               store::testing::review_result(score, "job " + std::to_string(job), size(random)));
  };
  for (std::int64_t job = 1; job <= kPairs; ++job) {
    review(job);
    if (job % 50 == 1) store::testing::protect(*db, job, true);
  }
  for (std::int64_t job = 1; job <= kDoubled; ++job) review(job);
  if (!db->exec("COMMIT")) throw std::runtime_error("commit");
}

std::string outcome_text(const Result<store::MaintenanceOutcome>& outcome) {
  if (!outcome) throw std::runtime_error(outcome.error());
  switch (*outcome) {
    case store::MaintenanceOutcome::UpToDate:
      return "UpToDate";
    case store::MaintenanceOutcome::Deferred:
      return "Deferred";
    case store::MaintenanceOutcome::ContractApplied:
      return "ContractApplied";
  }
  return "?";
}

std::string cleanup_text(const Result<store::ReviewCleanupResult>& cleaned) {
  if (!cleaned) throw std::runtime_error(cleaned.error());
  return "removed " + std::to_string(cleaned->removed) + ", " + std::to_string(cleaned->usage.bytes) + " bytes after";
}

struct Case {
  const char* name;
  bool contracted;  // runs on the store after its first start, else on the store before it
  std::function<std::string(const fs::path&)> run;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"usage", true,
       [](const fs::path& folder) {
         auto usage = store::measure_local_storage(folder);
         if (!usage) throw std::runtime_error(usage.error());
         return std::to_string(usage->bytes) + " bytes";
       }},
      {"maintenance on a current store", true,
       [](const fs::path& folder) { return outcome_text(store::coordinate_startup_migrations(folder)); }},
      {"first start (backup + contract)", false,
       [](const fs::path& folder) { return outcome_text(store::coordinate_startup_migrations(folder)); }},
      {"bulk clean-up of half + VACUUM", true,
       [](const fs::path& folder) { return cleanup_text(store::cleanup_reviews(folder, std::nullopt)); }},
      {"one-Review clean-up + VACUUM", true,
       [](const fs::path& folder) { return cleanup_text(store::cleanup_reviews(folder, kOneReview)); }},
  };
  return all;
}

// The peak resident memory of this process image in KiB (0 when unknown).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// One run in this process: prints "<milliseconds> <peak KiB> <note>".
int run_one(const std::string& name, const fs::path& folder) {
  for (const auto& c : cases()) {
    if (name != c.name) continue;
    auto start = std::chrono::steady_clock::now();
    std::string note = c.run(folder);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    std::printf("%.1f %ld %s\n", took.count(), peak_kib(), note.c_str());
    return 0;
  }
  std::fprintf(stderr, "unknown case: %s\n", name.c_str());
  return 2;
}

struct Run {
  double ms = 0;
  double peak_mib = 0;
  std::string note;
};

// Starts this program for one run of `name` on `folder`.
Run run_child(const std::string& name, const fs::path& folder) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/proc/self/exe", "qob_local_storage_bench", name.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(std::string(name) + " failed");
  Run run;
  char note[400] = {};
  long kib = 0;
  if (std::sscanf(text.c_str(), "%lf %ld %399[^\n]", &run.ms, &kib, note) < 2) throw std::runtime_error(text);
  run.peak_mib = static_cast<double>(kib) / 1024.0;
  run.note = note;
  return run;
}

void copy_store(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return run_one(argv[1], argv[2]);

  bench::BenchFolder root;
  const fs::path before = root.path() / "before";
  const fs::path current = root.path() / "current";
  std::fprintf(stderr, "building the stores...\n");
  build_store(before);
  copy_store(before, current);
  if (outcome_text(store::coordinate_startup_migrations(current)) != "ContractApplied" ||
      outcome_text(store::coordinate_startup_migrations(current)) != "UpToDate") {
    std::fprintf(stderr, "the current store could not be made\n");
    return 1;
  }
  auto size_before = store::folder_size(before);
  auto size_current = store::folder_size(current);
  std::printf("store before its first start: %.1f MB; current store: %.1f MB\n", *size_before / 1e6,
              *size_current / 1e6);
  std::printf("%-34s %10s %10s  %s\n", "case", "median ms", "peak MiB", "result");
  for (const auto& c : cases()) {
    std::vector<Run> runs;
    for (int i = 0; i < kRuns; ++i) {
      const fs::path copy = root.path() / "run";
      fs::remove_all(copy);
      copy_store(c.contracted ? current : before, copy);
      runs.push_back(run_child(c.name, copy));
    }
    std::vector<double> times;
    double peak = 0;
    for (const auto& run : runs) {
      times.push_back(run.ms);
      peak = std::max(peak, run.peak_mib);
    }
    std::sort(times.begin(), times.end());
    std::printf("%-34s %10.1f %10.1f  %s\n", c.name, times[times.size() / 2], peak, runs.back().note.c_str());
    std::fflush(stdout);
  }
  return 0;
}
