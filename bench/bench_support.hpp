#pragma once
// What the benchmarks share: a scratch data folder, the process's peak memory, and
// stores filled with jobs of realistic size.
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"

namespace qob::bench {

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qob-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A connection opened as the store opens one on an up-to-date file, with only what
// every open must do: the same flags, busy wait and timeout, foreign keys, the schema
// loaded by one read, secure delete. The floor that the store's opens are measured
// against.
inline sqlite::Connection open_like_the_store(const std::filesystem::path& file) {
  auto opened = sqlite::Connection::open(file.string());
  if (!opened) throw std::runtime_error(opened.error().message);
  bool ok = opened->set_busy_timeout(store::kBusyTimeoutMs) && opened->exec("PRAGMA foreign_keys = ON") &&
            opened->query_i64("SELECT count(*) FROM schema_migrations") && opened->exec("PRAGMA secure_delete = ON");
  if (!ok) throw std::runtime_error("could not open " + file.string() + " as the store does");
  return std::move(*opened);
}

// The process's high-water mark so far: it only grows from one case to the next.
inline double peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB on Linux
}

// A job ad of 5 to 20 KB: sentences of common words, paragraphs, a few non-ASCII characters.
inline std::string description(std::mt19937& random) {
  static const char* const kWords[] = {"experience", "team",   "delivery", "customers", "stakeholders",  "skills",
                                       "Sydney",     "hybrid", "salary",   "benefits",  "communication", "agile",
                                       "café",       "résumé", "develop",  "support",   "senior",        "systems"};
  std::uniform_int_distribution<std::size_t> size(5 * 1024, 20 * 1024);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  const std::size_t target = size(random);
  std::string out;
  out.reserve(target + 32);
  for (std::size_t words = 1; out.size() < target; ++words) {
    out += kWords[word(random)];
    if (words % 14 != 0) {
      out += ' ';
    } else {
      out += words % 70 == 0 ? ".\n\n" : ". ";
    }
  }
  return out;
}

// Stores `count` jobs in one transaction; `shape` fills job i (the description is
// already set).
inline void fill_store(const std::filesystem::path& folder, int count, unsigned seed,
                       const std::function<void(int, store::CollectedJob&)>& shape) {
  auto db = store::open_store(folder);
  if (!db) throw std::runtime_error(db.error());
  std::mt19937 random(seed);
  auto transaction = sqlite::Transaction::begin(*db, sqlite::TransactionMode::immediate);
  if (!transaction) throw std::runtime_error(transaction.error().message);
  for (int i = 0; i < count; ++i) {
    store::CollectedJob job;
    job.source = "seek";
    job.description = description(random);
    shape(i, job);
    auto stored = store::insert_collected_job(*db, job);
    if (!stored || !*stored) throw std::runtime_error("could not store a bench job");
  }
  if (!transaction->commit()) throw std::runtime_error("could not commit bench jobs");
}

}  // namespace qob::bench
