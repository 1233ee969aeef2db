// `saved_jobs` through the command driver beside the sqlite3 shell's JSON output of
// the same query on the same file: each run is a separate process whose wall time
// (from fork to exit) and peak memory (ru_maxrss of that child, from wait4) are
// taken, its standard output drained through a pipe and counted.
//
// The store (10,000 jobs with 5-20 KB descriptions by default) is built once; each
// tool runs once untimed to warm the page cache, then the tools take turns for the
// timed runs. Printed: the median wall and processor time and the largest peak of
// each tool, the reply's size, and the two ratios against their aims (wall time at
// most 1.5x the shell's; peak memory at most 1.3x the reply's size).
//
//   qob_saved_jobs_side_by_side [--dispatch PATH] [--sqlite3 PATH] [--jobs N] [--runs N] [--store DIR]
//
// With --store the data folder is DIR/data and is kept: a store already there is
// used as it is (to profile one side alone, or to skip the build next time).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "platform/paths.hpp"
#include "store/didaviz_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qob;

// The statement the store lists saved jobs with, word for word.
constexpr const char* kListQuery =
    "SELECT id, source, source_external_id, canonical_url, title, company, location, employment_type, salary, "
    "posted_at, short_description, description, created_at, updated_at FROM collected_jobs ORDER BY created_at DESC";

constexpr std::string_view kDispatchInput = "{\"id\":1,\"cmd\":\"saved_jobs\",\"args\":{}}\n";
constexpr std::string_view kAnswerPrefix = "{\"id\":1,\"ok\":";
constexpr std::string_view kAnswerSuffix = "}\n";

struct Options {
  std::string dispatch = QOB_DISPATCH_PATH;
  std::string sqlite3 = "sqlite3";
  int jobs = 10000;
  int runs = 5;
  std::string store;  // empty: a temporary folder, removed at the end
};

struct Run {
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  double peak_bytes = 0;
  std::size_t output_bytes = 0;
  std::string head;  // the first bytes of the output, to check what was answered
  std::string tail;  // and the last
};

// Ends the run; main reports it once the scratch folder is gone.
[[noreturn]] void die(const std::string& message) { throw std::runtime_error(message); }

std::string read_text(const fs::path& file) {
  std::string text;
  if (std::FILE* in = std::fopen(file.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) text.append(buffer, n);
    std::fclose(in);
  }
  return text;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string key = argv[i];
    if (i + 1 >= argc) die("missing value for " + key);
    std::string value = argv[++i];
    if (key == "--dispatch") {
      options.dispatch = value;
    } else if (key == "--sqlite3") {
      options.sqlite3 = value;
    } else if (key == "--jobs") {
      options.jobs = std::stoi(value);
    } else if (key == "--runs") {
      options.runs = std::stoi(value);
    } else if (key == "--store") {
      options.store = value;
    } else {
      die("unknown option " + key);
    }
  }
  if (options.jobs < 1 || options.runs < 1) die("--jobs and --runs must be positive");
  return options;
}

// Runs `argv` with `input` on standard input (a file) and standard output on a pipe
// that is read to its end here; standard error goes to `errors`.
Run run_process(const std::vector<std::string>& argv, const fs::path& input, const fs::path& errors,
                const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  ::fcntl(out[0], F_SETPIPE_SZ, 1 << 20);  // the same, larger pipe for both tools: fewer wake-ups
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    int in = ::open(input.c_str(), O_RDONLY);
    int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    const std::string why = "cannot run " + argv[0] + ": " + std::strerror(errno) + "\n";
    (void)!::write(2, why.data(), why.size());
    _exit(127);
  }
  ::close(out[1]);
  Run run;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.head.size() < 64) run.head.append(buffer.data(), std::min<std::size_t>(n, 64 - run.head.size()));
    run.tail.append(buffer.data(), n);
    if (run.tail.size() > 64) run.tail.erase(0, run.tail.size() - 64);
    run.output_bytes += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  run.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;  // KiB on Linux
  run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(argv[0] + " failed (wait status " + std::to_string(status) + "): " + read_text(errors));
  }
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double megabytes(double bytes) { return bytes / 1e6; }

// Jobs as a long search leaves them: most with a listing id, some salaries, titles
// with quotation marks to escape.
void build_store(const fs::path& folder, int jobs) {
  bench::fill_store(folder, jobs, 42, [](int i, store::CollectedJob& job) {
    if (i % 5 != 0) job.external_id = std::to_string(80000000 + i);
    job.canonical_url = "https://www.seek.com.au/job/" + std::to_string(80000000 + i);
    job.title = "Senior Software Engineer \"Platform\" " + std::to_string(i);
    job.company = "Acme Pty Ltd";
    job.location = "Sydney NSW";
    job.employment_type = "Full time";
    if (i % 3 == 0) job.salary = "$150,000 - $170,000 + super";
    job.posted_date = "2024-05-0" + std::to_string(1 + i % 9);
    job.short_description = "Build and run the systems that help job seekers.";
  });
}

int run(const Options& options) {
  bench::BenchFolder work;
  const fs::path data_home = (options.store.empty() ? work.path() : fs::absolute(options.store)) / "data";
  // Where the command driver finds its data folder with XDG_DATA_HOME set to data_home.
  const fs::path store_folder = data_home / kAppIdentifier;
  const fs::path database = store_folder / store::kDatabaseFileName;
  if (fs::exists(database)) {
    std::fprintf(stderr, "using the store in %s as it is\n", store_folder.c_str());
  } else {
    std::fprintf(stderr, "building a store of %d jobs...\n", options.jobs);
    build_store(store_folder, options.jobs);
  }
  const double file_bytes = static_cast<double>(fs::file_size(database));

  const fs::path dispatch_input = work.path() / "dispatch.in";
  const fs::path empty_input = work.path() / "empty.in";
  std::FILE* file = std::fopen(dispatch_input.c_str(), "w");
  if (file == nullptr) die("cannot write " + dispatch_input.string());
  std::fwrite(kDispatchInput.data(), 1, kDispatchInput.size(), file);
  std::fclose(file);
  std::fclose(std::fopen(empty_input.c_str(), "w"));
  const fs::path errors = work.path() / "errors.txt";
  // An empty working folder (no .env above it in a temporary folder) and a data folder of our own.
  const fs::path cwd = work.path();

  auto ours = [&] {
    return run_process({options.dispatch}, dispatch_input, errors, cwd,
                       {{"XDG_DATA_HOME", data_home.string()}, {"QOB_SCAN_CONCURRENCY", ""}});
  };
  auto sqlite_shell = [&] {
    return run_process({options.sqlite3, "-json", "-readonly", database.string(), kListQuery}, empty_input, errors,
                       cwd, {});
  };

  // Untimed: warms the page cache and checks what each tool answers.
  Run first = ours();
  if (!first.head.starts_with(std::string(kAnswerPrefix) + "{\"jobs\":[{\"id\":") ||
      !first.tail.ends_with("]}" + std::string(kAnswerSuffix))) {
    die("the command driver did not answer with the job list: " + first.head + " ... " + first.tail);
  }
  Run shell_first = sqlite_shell();
  if (!shell_first.head.starts_with("[{\"id\":")) {
    die("the sqlite3 shell did not answer with rows: " + shell_first.head);
  }
  const double reply_bytes = static_cast<double>(first.output_bytes - kAnswerPrefix.size() - kAnswerSuffix.size());

  std::vector<double> our_walls, shell_walls, our_cpu, shell_cpu;
  double our_peak = 0, shell_peak = 0;
  for (int i = 0; i < options.runs; ++i) {
    Run a = ours();
    Run b = sqlite_shell();
    if (a.output_bytes != first.output_bytes) die("the command driver's reply changed size between runs");
    our_walls.push_back(a.seconds);
    shell_walls.push_back(b.seconds);
    our_cpu.push_back(a.cpu_seconds);
    shell_cpu.push_back(b.cpu_seconds);
    our_peak = std::max(our_peak, a.peak_bytes);
    shell_peak = std::max(shell_peak, b.peak_bytes);
  }

  const double our_wall = median(our_walls);
  const double shell_wall = median(shell_walls);
  const double time_ratio = our_wall / shell_wall;
  const double memory_ratio = our_peak / reply_bytes;
  std::printf("saved_jobs on %d jobs with 5-20 KB descriptions: store file %.1f MB, reply %.1f MB\n", options.jobs,
              megabytes(file_bytes), megabytes(reply_bytes));
  const std::string wall_heading = "wall (median of " + std::to_string(options.runs) + ")";
  std::printf("%-28s %18s %12s %14s %12s\n", "", wall_heading.c_str(), "cpu (median)", "peak memory", "output");
  std::printf("%-28s %16.3f s %10.3f s %11.1f MB %9.1f MB\n", "saved_jobs via qob_dispatch", our_wall,
              median(our_cpu), megabytes(our_peak), megabytes(static_cast<double>(first.output_bytes)));
  std::printf("%-28s %16.3f s %10.3f s %11.1f MB %9.1f MB\n", "sqlite3 -json, same query", shell_wall,
              median(shell_cpu), megabytes(shell_peak), megabytes(static_cast<double>(shell_first.output_bytes)));
  std::printf("wall time:   %.2fx the shell's      (aim: at most 1.50x) %s\n", time_ratio,
              time_ratio <= 1.5 ? "meets the aim" : "MISSES the aim");
  std::printf("peak memory: %.2fx the reply's size (aim: at most 1.30x) %s\n", memory_ratio,
              memory_ratio <= 1.3 ? "meets the aim" : "MISSES the aim");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Options options = parse_options(argc, argv);
    // The children run in a scratch folder: a path relative to here must not change meaning there.
    for (std::string* tool : {&options.dispatch, &options.sqlite3}) {
      if (tool->find('/') != std::string::npos) *tool = fs::absolute(*tool).string();
    }
    return run(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "qob_saved_jobs_side_by_side: %s\n", error.what());
    return 1;
  }
}
