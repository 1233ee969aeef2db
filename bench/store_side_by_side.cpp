// Two store operations beside the sqlite3 shell doing the same work on the same file,
// each side a process of its own timed from fork to exit:
//
//   cleanup  bulk Review clean-up (cleanup_reviews without a review id) beside the
//            shell running the same selection, removing the same rows set-wise and
//            running VACUUM; each run on a fresh copy of the store
//   startup  start-up maintenance of an up-to-date store beside the shell running
//            integrity_check, foreign_key_check and json_valid over every Review
//
// Stores: N jobs of 5-20 KB under three Profiles (one archived). Every job has a
// Review under the first Profile's evidence, four in five under the second, one in
// ten under the archived one's; three jobs in ten are shortlisted, one in 25 is
// protected, one in 100 has a pending scan and one in five a failed attempt that
// backs no Review. At 10,000 jobs that is 19,000 Reviews of 1-3 KB, about 12,800
// of which bulk clean-up removes. The store has had its first start, like a store
// in use.
//
// With --dispatch PATH, startup also times the command driver from its start to its
// first answer (app_info) on the store, less the same on an up-to-date empty store:
// what a user waits for at start beyond an empty store's start.
//
//   qob_store_side_by_side cleanup|startup [--jobs N[,N...]] [--runs N] [--sqlite3 PATH] [--store DIR]
//                                          [--dispatch PATH]
//   qob_store_side_by_side --run cleanup|startup FOLDER   (one run of our side; what the above starts)
//
// With --store, stores are built in DIR/jobs-N and kept for the next time.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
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

// The store's selection of what bulk clean-up removes, with no review id.
constexpr const char* kShellCleanup =
    "PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON;"
    "BEGIN IMMEDIATE;"
    "CREATE TEMP TABLE k(operation_key TEXT PRIMARY KEY);"
    "INSERT INTO k SELECT r.operation_key FROM job_reviews r LEFT JOIN job_protection p ON p.job_id=r.job_id "
    "WHERE COALESCE(p.protected,0)=0 AND NOT EXISTS(SELECT 1 FROM job_reviews shortlist "
    "WHERE shortlist.job_id=r.job_id AND json_extract(shortlist.result,'$.matchLevel') "
    "IN('strong_match','potential_match')) "
    "AND NOT EXISTS(SELECT 1 FROM scan_operations o WHERE o.job_id=r.job_id AND o.evidence_id=r.evidence_id "
    "AND o.status='pending');"
    "CREATE TEMP TABLE p(job_id,evidence_id,PRIMARY KEY(job_id,evidence_id)) WITHOUT ROWID;"
    "INSERT OR IGNORE INTO p SELECT o.job_id,o.evidence_id FROM k JOIN scan_operations o USING(operation_key);"
    "DELETE FROM job_reviews WHERE operation_key IN (SELECT operation_key FROM k);"
    "DELETE FROM scan_operations WHERE status<>'pending' AND (job_id,evidence_id) IN (SELECT job_id,evidence_id "
    "FROM p) AND operation_key NOT IN (SELECT operation_key FROM job_reviews);"
    "COMMIT;"
    "VACUUM;";

constexpr const char* kShellChecks =
    "PRAGMA integrity_check; PRAGMA foreign_key_check;"
    "SELECT count(*) FROM job_reviews WHERE json_valid(result);";

struct Options {
  std::string mode;
  std::vector<int> jobs;
  int runs = 3;
  std::string sqlite3 = "sqlite3";
  std::string store;
  std::string dispatch;
};

[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

Options parse_options(int argc, char** argv) {
  Options options;
  if (argc < 2) die("usage: qob_store_side_by_side cleanup|startup [--jobs N,...] [--runs N] [--sqlite3 PATH]");
  options.mode = argv[1];
  if (options.mode != "cleanup" && options.mode != "startup") die("unknown mode: " + options.mode);
  options.jobs = options.mode == "cleanup" ? std::vector<int>{1000, 10000, 50000} : std::vector<int>{10000};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    std::string value = argv[i + 1];
    if (key == "--jobs") {
      options.jobs = parse_list(value);
    } else if (key == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (key == "--sqlite3") {
      options.sqlite3 = value;
    } else if (key == "--store") {
      options.store = value;
    } else if (key == "--dispatch") {
      options.dispatch = value;
    } else {
      die("unknown option: " + key);
    }
  }
  return options;
}

void build_store(const fs::path& folder, int jobs) {
  // The first start contracts the empty file, the second finds it current.
  for (int i = 0; i < 2; ++i) {
    if (!store::coordinate_startup_migrations(folder)) die("could not start the store");
  }
  bench::fill_store(folder, jobs, 17, [](int i, store::CollectedJob& job) {
    job.external_id = std::to_string(50000000 + i);
    job.canonical_url = "https://www.seek.com.au/job/" + *job.external_id;
    job.title = "Data Engineer " + std::to_string(i);
    job.company = "Southern Analytics";
  });
  auto db = store::open_store(folder);
  if (!db) die(db.error());
  if (!db->exec("BEGIN IMMEDIATE")) die("begin");
  store::testing::add_evidence(*db, 1, "CV of the first Profile", "Notes");
  store::testing::add_evidence(*db, 2, "CV of the second Profile");
  store::testing::add_evidence(*db, 3, "CV of an archived Profile");
  store::testing::add_profile(*db, 1, 1);
  store::testing::add_profile(*db, 2, 2);
  store::testing::add_profile(*db, 3, 3, /*archived=*/true);
  std::mt19937 random(23);
  std::uniform_int_distribution<std::size_t> padding(1000, 3000);
  std::int64_t review_id = 0;
  for (std::int64_t job = 1; job <= jobs; ++job) {
    const int shape = static_cast<int>(job % 10);
    const auto review = [&](std::int64_t evidence, int score) {
      ++review_id;
      store::testing::add_review(*db, review_id, job, evidence,
                                 store::testing::review_result(score, "job " + std::to_string(job), padding(random)));
    };
    review(1, shape == 0 ? 85 : 35);
    if (job % 5 != 0) review(2, shape == 1 || shape == 2 ? 72 : 30);
    if (shape == 3) review(3, 20);
    if (job % 25 == 0) store::testing::protect(*db, job, true);
    if (job % 100 == 7) store::testing::add_operation(*db, "pending-" + std::to_string(job), job, 2, "pending");
    if (job % 5 == 1) store::testing::add_operation(*db, "failed-" + std::to_string(job), job, 1, "failed");
  }
  if (!db->exec("COMMIT")) die("commit");
}

// Runs argv as a child with its output sent to `output`; seconds from fork to exit.
double time_process(const std::vector<std::string>& argv, const fs::path& output) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);  // or the child would write what is still buffered here
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    if (std::freopen(output.c_str(), "w", stdout) == nullptr) ::_exit(126);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + std::string(" failed"));
  return took.count();
}

// Seconds from starting the command driver, with `data_home` as its XDG_DATA_HOME,
// to its answer to one app_info request (its first line on standard output).
double time_first_answer(const std::string& dispatch, const fs::path& data_home) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) die("pipe failed");
  std::fflush(stdout);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    ::execl(dispatch.c_str(), dispatch.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string request = "{\"id\":1,\"cmd\":\"app_info\"}\n";
  if (::write(to_child[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) die("write failed");
  std::string line;
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  ::close(to_child[1]);
  ::close(from_child[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (line.find("\"ok\"") == std::string::npos) die("the driver did not answer: " + line);
  return took.count();
}

std::string read_text(const fs::path& file) {
  std::string text;
  if (std::FILE* in = std::fopen(file.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

// "<Reviews> Reviews, <operations> operations" of a store file.
std::string counts(const fs::path& database) {
  auto db = sqlite::Connection::open(database.string());
  if (!db) die("could not open " + database.string());
  auto reviews = db->query_i64("SELECT count(*) FROM job_reviews");
  auto operations = db->query_i64("SELECT count(*) FROM scan_operations");
  if (!reviews || !operations) die("could not count the rows");
  return std::to_string(*reviews) + " Reviews, " + std::to_string(*operations) + " operations";
}

void copy_store(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int run_one(const std::string& mode, const fs::path& folder) {
  if (mode == "cleanup") {
    auto cleaned = store::cleanup_reviews(folder, std::nullopt);
    if (!cleaned) die(cleaned.error());
    std::printf("removed %llu\n", static_cast<unsigned long long>(cleaned->removed));
    return 0;
  }
  auto outcome = store::coordinate_startup_migrations(folder);
  if (!outcome || *outcome != store::MaintenanceOutcome::UpToDate) die("the store was not found up to date");
  std::printf("UpToDate\n");
  return 0;
}

void compare(const Options& options, const fs::path& self, const fs::path& root) {
  std::printf("%-8s %9s %12s %12s %7s  %s\n", "jobs", "Reviews", "ours s", "sqlite3 s", "ratio", "outcome");
  for (int jobs : options.jobs) {
    const fs::path kept = options.store.empty() ? fs::path() : fs::path(options.store) / ("jobs-" + std::to_string(jobs));
    const fs::path fixture = kept.empty() ? root / ("jobs-" + std::to_string(jobs)) : kept;
    if (!fs::exists(fixture / "qob.sqlite3")) {
      std::fprintf(stderr, "building a store of %d jobs...\n", jobs);
      build_store(fixture, jobs);
    }
    const std::string before = counts(fixture / "qob.sqlite3");
    const fs::path run = root / "run";
    const fs::path out = root / "out.txt";
    std::vector<double> ours;
    std::vector<double> shell;
    std::string our_after;
    std::string shell_after;
    std::string reply;
    // The startup runs read the same file; a warm-up run of each puts it in the page cache.
    const bool fresh = options.mode == "cleanup";
    if (!fresh) {
      copy_store(fixture, run);
      time_process({self.string(), "--run", options.mode, run.string()}, out);
      time_process({options.sqlite3, (run / "qob.sqlite3").string(), kShellChecks}, out);
    }
    for (int i = 0; i < options.runs; ++i) {
      if (fresh) copy_store(fixture, run);
      ours.push_back(time_process({self.string(), "--run", options.mode, run.string()}, out));
      reply = read_text(out);
      our_after = counts(run / "qob.sqlite3");
      if (fresh) copy_store(fixture, run);
      const char* script = fresh ? kShellCleanup : kShellChecks;
      shell.push_back(time_process({options.sqlite3, (run / "qob.sqlite3").string(), script}, out));
      shell_after = counts(run / "qob.sqlite3");
      if (!fresh && read_text(out).rfind("ok\n", 0) != 0) die("the shell's checks did not pass: " + read_text(out));
    }
    if (our_after != shell_after) die("the two sides differ: " + our_after + " against " + shell_after);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    const double a = median(ours);
    const double b = median(shell);
    std::printf("%-8d %9s %12.3f %12.3f %6.2fx  %s; before %s, after %s\n", jobs,
                before.substr(0, before.find(' ')).c_str(), a, b, a / b, reply.c_str(), before.c_str(),
                our_after.c_str());
    if (!fresh && !options.dispatch.empty()) {
      // The driver reads and checks the store before its first answer.
      const fs::path home = root / "xdg";
      const fs::path empty_home = root / "xdg-empty";
      fs::create_directories(home);
      copy_store(run, home / "com.qob.didaviz");
      // The baseline is an empty store that is up to date, as the full one is: the
      // first start creates the file, contracts it and backs it up, the second removes
      // the backup. A first start would make the baseline dearer and the figure below
      // look better than it is.
      fs::remove_all(empty_home);
      for (int i = 0; i < 2; ++i) time_first_answer(options.dispatch, empty_home);
      std::vector<double> on_store;
      std::vector<double> on_empty;
      for (int i = 0; i < options.runs + 1; ++i) {  // the first of each warms the page cache
        const double empty = time_first_answer(options.dispatch, empty_home);
        const double full = time_first_answer(options.dispatch, home);
        if (i == 0) continue;
        on_empty.push_back(empty);
        on_store.push_back(full);
      }
      const double extra = median(on_store) - median(on_empty);
      std::printf("%-8d %9s %12.3f %12.3f %6.2fx  first answer of qob_dispatch %.3f s, "
                  "on an up-to-date empty store %.3f s\n",
                  jobs, before.substr(0, before.find(' ')).c_str(), extra, b, extra / b, median(on_store),
                  median(on_empty));
    }
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 4 && std::string(argv[1]) == "--run") return run_one(argv[2], argv[3]);
    const Options options = parse_options(argc, argv);
    const fs::path self = fs::canonical("/proc/self/exe");
    bench::BenchFolder root;
    std::printf("%s: medians of %d runs, each side a process timed from fork to exit (aim: ratio 1.5x or less)\n",
                options.mode == "cleanup" ? "bulk Review clean-up + VACUUM beside the sqlite3 shell's set-wise "
                                            "removal + VACUUM"
                                          : "start-up maintenance of a current store beside the sqlite3 shell's "
                                            "integrity_check, foreign_key_check and json_valid of every Review",
                options.runs);
    compare(options, self, root.path());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qob_store_side_by_side: %s\n", error.what());
    return 1;
  }
}
