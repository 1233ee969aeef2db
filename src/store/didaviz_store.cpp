#include "store/didaviz_store.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include "store/content_identity.hpp"

namespace qob::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJobColumns =
    "SELECT id, source, source_external_id, canonical_url, title, company, location, employment_type, salary, "
    "posted_at, short_description, description, created_at, updated_at FROM collected_jobs";

constexpr std::string_view kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)";

constexpr std::string_view kScript1 = R"sql(
CREATE TABLE collected_jobs (
  id INTEGER PRIMARY KEY,
  source TEXT NOT NULL,
  source_external_id TEXT,
  canonical_url TEXT NOT NULL,
  title TEXT NOT NULL,
  company TEXT,
  location TEXT,
  employment_type TEXT,
  salary TEXT,
  posted_at TEXT,
  short_description TEXT,
  description TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE UNIQUE INDEX collected_jobs_source_external_id_unique
  ON collected_jobs(source, source_external_id) WHERE source_external_id IS NOT NULL;
CREATE UNIQUE INDEX collected_jobs_canonical_url_fallback_unique
  ON collected_jobs(canonical_url) WHERE source_external_id IS NULL;
INSERT INTO schema_migrations VALUES(2,datetime('now'));
)sql";

constexpr std::string_view kScript2 =
    "CREATE UNIQUE INDEX collected_jobs_canonical_url_fallback_unique "
    "ON collected_jobs(canonical_url) WHERE source_external_id IS NULL";

constexpr std::string_view kScript4 = R"sql(
CREATE TABLE IF NOT EXISTS candidate_evidence (
  id INTEGER PRIMARY KEY,
  cv TEXT NOT NULL,
  supplemental TEXT NOT NULL,
  UNIQUE(cv, supplemental)
);
CREATE TABLE IF NOT EXISTS job_scan_profiles (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id),
  language TEXT NOT NULL CHECK(language IN ('en', 'zh-TW')),
  archived INTEGER NOT NULL DEFAULT 0 CHECK(archived IN (0, 1))
);
CREATE TABLE IF NOT EXISTS selected_job_scan_profile (
  singleton INTEGER PRIMARY KEY CHECK(singleton = 1),
  profile_id INTEGER REFERENCES job_scan_profiles(id)
);
INSERT OR IGNORE INTO selected_job_scan_profile(singleton, profile_id) VALUES(1, NULL);
INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES(4, datetime('now'));
)sql";

constexpr std::string_view kScript5 = R"sql(
CREATE TABLE IF NOT EXISTS ai_transfer_consent(singleton INTEGER PRIMARY KEY CHECK(singleton = 1), consent INTEGER NOT NULL DEFAULT 0);
INSERT OR IGNORE INTO ai_transfer_consent VALUES(1, 0);
CREATE TABLE IF NOT EXISTS scan_operations(operation_key TEXT PRIMARY KEY, job_id INTEGER NOT NULL REFERENCES collected_jobs(id), evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id), request TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS pending_scan_unique ON scan_operations(job_id, evidence_id) WHERE status = 'pending';
CREATE TABLE IF NOT EXISTS job_reviews(id INTEGER PRIMARY KEY, job_id INTEGER NOT NULL REFERENCES collected_jobs(id), evidence_id INTEGER NOT NULL REFERENCES candidate_evidence(id), operation_key TEXT NOT NULL UNIQUE REFERENCES scan_operations(operation_key), result TEXT NOT NULL);
INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES(5, datetime('now'));
)sql";

// Outside any transaction: each statement commits by itself.
constexpr std::string_view kScript12 = R"sql(
CREATE TABLE IF NOT EXISTS cover_letter_operations(operation_key TEXT PRIMARY KEY,job_id INTEGER NOT NULL REFERENCES collected_jobs(id),candidate_hash TEXT NOT NULL,request TEXT,status TEXT NOT NULL,created_at INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS pending_letter_unique ON cover_letter_operations(job_id) WHERE status='pending';
INSERT OR IGNORE INTO schema_migrations(version, applied_at) VALUES(12, datetime('now'));
CREATE TABLE IF NOT EXISTS cover_letters(id INTEGER PRIMARY KEY,job_id INTEGER NOT NULL REFERENCES collected_jobs(id),candidate_hash TEXT NOT NULL,operation_key TEXT NOT NULL UNIQUE REFERENCES cover_letter_operations(operation_key),result TEXT NOT NULL);
UPDATE cover_letter_operations SET request=NULL WHERE created_at<=unixepoch()-1800;
)sql";

// Creates `folder` and each missing parent with mode 0700 (less the umask). A
// folder that is already there keeps its mode.
bool create_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !create_private_folder(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  // Another process may have made it meanwhile.
  return errno == EEXIST && fs::is_directory(folder, ec);
}

// The database holds CVs: a new file is made readable by its owner alone, whatever
// the umask, before SQLite opens it (its journal and WAL files take the database
// file's mode). A file that is already there, or a name that is taken by anything
// else, is left as it is for SQLite to judge.
bool create_private_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST;
  ::close(fd);
  return true;
}

sqlite::SqlResult<bool> version_recorded(sqlite::Connection& connection, std::int64_t version) {
  auto query = connection.prepare("SELECT 1 FROM schema_migrations WHERE version = ?1");
  if (!query) return query.error();
  if (auto bound = query->bind(1, version); !bound) return bound.error();
  auto row = query->step();
  if (!row) return row.error();
  return *row;
}

// Steps 6 to 10 of an open: the first schema transaction's contents.
sqlite::SqlStatus run_schema_steps(sqlite::Connection& connection) {
  if (auto made = connection.exec(kCreateSchemaMigrations); !made) return made;

  auto has1 = version_recorded(connection, 1);
  if (!has1) return has1.error();
  if (!*has1) {
    if (auto ran = connection.exec(kScript1); !ran) return ran;
    if (auto recorded = record_schema_version(connection, 1); !recorded) return recorded;
  }

  auto has2 = version_recorded(connection, 2);
  if (!has2) return has2.error();
  if (!*has2) {
    if (auto ran = connection.exec(kScript2); !ran) return ran;
    if (auto recorded = record_schema_version(connection, 2); !recorded) return recorded;
  }

  if (auto ran = connection.exec(kScript4); !ran) return ran;
  return connection.exec(kScript5);
}

// The versions an open records, and the objects its IF NOT EXISTS statements make.
// The up-to-date check reads the two small tables that list them whole and compares
// here: written as IN lists, the same conditions had SQLite build a temporary b-tree
// for each list at every open, which cost several times the rest of the open.
constexpr std::int64_t kOpenVersions[] = {1, 2, 4, 5, 6, 9, 10, 12};
struct SchemaObject {
  std::string_view type;
  std::string_view name;
};
constexpr SchemaObject kOpenObjects[] = {
    {"table", "candidate_evidence"},  {"table", "job_scan_profiles"},  {"table", "selected_job_scan_profile"},
    {"table", "ai_transfer_consent"}, {"table", "scan_operations"},    {"index", "pending_scan_unique"},
    {"table", "job_reviews"},         {"table", "review_id_sequence"}, {"table", "cover_letter_operations"},
    {"index", "pending_letter_unique"}, {"table", "cover_letters"},
};

// The version check in SQL, with the IN list the fast path avoids: one row for each
// version of kOpenVersions, as SQL compares the stored values with those numbers.
bool open_versions_recorded_in_sql(sqlite::Connection& connection) {
  std::string sql = "SELECT count(*) FROM schema_migrations WHERE version IN (";
  for (std::int64_t version : kOpenVersions) {
    if (version != kOpenVersions[0]) sql += ',';
    sql += std::to_string(version);
  }
  sql += ')';
  auto count = connection.query_i64(sql);
  return count && *count == static_cast<std::int64_t>(std::size(kOpenVersions));
}

// Whether every version of kOpenVersions is recorded: one row for each. Our table
// keys on the version, so it holds integers, and for integers comparing here answers
// as SQL does. A table that another tool made may hold text or real numbers, which
// SQL compares through the column's declared type ('1' equals 1 in a column of text
// but not in one without a type): for such a file SQLite's own comparison decides.
bool open_versions_recorded(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT version FROM schema_migrations");
  if (!query) return false;
  std::size_t found = 0;
  for (;;) {
    auto row = query->step();
    if (!row) return false;
    if (!*row) break;
    auto version = query->column_i64(0);
    if (!version) return open_versions_recorded_in_sql(connection);
    found += static_cast<std::size_t>(std::count(std::begin(kOpenVersions), std::end(kOpenVersions), *version));
  }
  return found == std::size(kOpenVersions);
}

// What sqlite_master holds of interest to the check.
struct SchemaObjects {
  bool open_objects_there = false;  // each of kOpenObjects, with its type
  bool sequence_counter = false;    // SQLite's AUTOINCREMENT table, sqlite_sequence
};

std::optional<SchemaObjects> read_schema_objects(sqlite::Connection& connection) {
  auto query = connection.prepare("SELECT type, name FROM sqlite_master");
  if (!query) return std::nullopt;
  std::size_t found = 0;
  SchemaObjects objects;
  for (;;) {
    auto row = query->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    // A value that is not text equals none of the names, as in SQL.
    auto type = query->column_text_view(0);
    auto name = query->column_text_view(1);
    if (!name) continue;
    if (*name == "sqlite_sequence") objects.sequence_counter = true;
    if (!type) continue;
    found += static_cast<std::size_t>(std::count_if(std::begin(kOpenObjects), std::end(kOpenObjects),
                                                    [&](const SchemaObject& object) {
                                                      return object.type == *type && object.name == *name;
                                                    }));
  }
  objects.open_objects_there = found == std::size(kOpenObjects);
  return objects;
}

// Whether every step of an open would leave the file as it is: each version the
// open records is there, each object its IF NOT EXISTS statements make exists with
// its seed row, the Review sequence is not behind, and no scan operation waits for
// its identity or the expiry of its request, nor a letter request for its removal.
// Reads only, so an up-to-date file is opened without the write lock; any failure
// (a table that is missing, for one) means the steps must run.
bool nothing_to_migrate(sqlite::Connection& connection) {
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::deferred);
  if (!transaction) return false;
  if (!open_versions_recorded(connection)) return false;
  auto objects = read_schema_objects(connection);
  if (!objects || !objects->open_objects_there) return false;
  auto current = connection.query_i64(
      "SELECT EXISTS(SELECT 1 FROM selected_job_scan_profile WHERE singleton=1)"
      " AND EXISTS(SELECT 1 FROM ai_transfer_consent WHERE singleton=1)"
      " AND (SELECT last_id FROM review_id_sequence WHERE singleton=1)>=COALESCE((SELECT max(id) FROM job_reviews),0)"
      " AND NOT EXISTS(SELECT 1 FROM scan_operations WHERE (jd_hash IS NULL OR language IS NULL) AND request<>'')"
      " AND NOT EXISTS(SELECT 1 FROM scan_operations WHERE status='pending' AND request<>'' "
      "AND created_at<=unixepoch()-1800)"
      " AND NOT EXISTS(SELECT 1 FROM cover_letter_operations WHERE request IS NOT NULL "
      "AND created_at<=unixepoch()-1800)");
  if (!current || *current == 0) return false;
  if (objects->sequence_counter) {
    auto behind = connection.query_i64(
        "SELECT (SELECT last_id FROM review_id_sequence WHERE singleton=1)<COALESCE((SELECT seq FROM "
        "sqlite_sequence WHERE name='job_reviews'),0)");
    if (!behind || *behind != 0) return false;
  }
  return static_cast<bool>(transaction->commit());
}

Result<std::optional<SavedJob>> first_job_where(sqlite::Connection& connection, std::string_view where,
                                                const std::string& first,
                                                const std::optional<std::string>& second) {
  auto query = connection.prepare(std::string(kJobColumns) + std::string(where));
  if (!query) return fail(std::string(kReadJobsError));
  if (!query->bind(1, first)) return fail(std::string(kReadJobsError));
  if (second && !query->bind(2, *second)) return fail(std::string(kReadJobsError));
  auto row = query->step();
  if (!row) return fail(std::string(kReadJobsError));
  if (!*row) return std::optional<SavedJob>();
  auto job = map_saved_job_row(*query);
  if (!job) return fail(std::string(kReadJobsError));
  return std::optional<SavedJob>(std::move(*job));
}

}  // namespace

sqlite::SqlStatus record_schema_version(sqlite::Connection& connection, std::int64_t version) {
  auto insert = connection.prepare("INSERT INTO schema_migrations (version, applied_at) VALUES (?1, datetime('now'))");
  if (!insert) return insert.error();
  if (auto bound = insert->bind(1, version); !bound) return bound;
  return insert->run();
}

Result<sqlite::Connection> open_store(const fs::path& folder) {
  std::error_code ec;
  // An absolute path never begins with "file:", so the URI flag cannot turn it into a
  // URI. An empty folder would quietly mean the working directory: refused.
  fs::path absolute = folder.empty() ? fs::path() : fs::absolute(folder, ec);
  if (absolute.empty() || ec || !create_private_folder(absolute)) return fail(std::string(kCreateFolderError));

  const fs::path file = absolute / kDatabaseFileName;
  if (!create_private_file(file)) return fail(std::string(kOpenError));
  auto opened = sqlite::Connection::open(file.string());
  if (!opened) return fail(std::string(kOpenError));
  sqlite::Connection connection = std::move(*opened);

  if (!connection.set_busy_timeout(kBusyTimeoutMs)) return fail(std::string(kBusyTimeoutError));
  if (!connection.exec("PRAGMA foreign_keys = ON")) return fail(std::string(kConfigureError));

  const auto update_error = [] { return fail(std::string(kUpdateError)); };
  if (nothing_to_migrate(connection)) {
    if (!connection.exec("PRAGMA secure_delete = ON")) return update_error();
    return connection;
  }
  {
    auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionMode::immediate);
    if (!transaction) return update_error();
    if (!run_schema_steps(connection)) return update_error();
    if (!transaction->commit()) return update_error();
  }
  if (!connection.exec("PRAGMA secure_delete = ON")) return update_error();
  if (!run_expand_migrations(connection)) return update_error();
  if (!connection.exec(kScript12)) return update_error();
  return connection;
}

sqlite::SqlResult<SavedJob> map_saved_job_row(const sqlite::Statement& row) {
  SavedJob job;
  auto id = row.column_i64(0);
  if (!id) return id.error();
  job.id = *id;

  struct Required {
    int column;
    std::string SavedJob::*field;
  };
  for (auto [column, field] : {Required{1, &SavedJob::source}, Required{3, &SavedJob::canonical_url},
                               Required{4, &SavedJob::title}, Required{11, &SavedJob::description},
                               Required{12, &SavedJob::created_at}, Required{13, &SavedJob::updated_at}}) {
    auto text = row.column_text(column);
    if (!text) return text.error();
    job.*field = std::move(*text);
  }

  struct Optional {
    int column;
    std::optional<std::string> SavedJob::*field;
  };
  for (auto [column, field] :
       {Optional{2, &SavedJob::source_external_id}, Optional{5, &SavedJob::company},
        Optional{6, &SavedJob::location}, Optional{7, &SavedJob::employment_type}, Optional{8, &SavedJob::salary},
        Optional{9, &SavedJob::posted_at}, Optional{10, &SavedJob::short_description}}) {
    auto text = row.column_optional_text(column);
    if (!text) return text.error();
    job.*field = std::move(*text);
  }
  return job;
}

Result<std::optional<SavedJob>> insert_collected_job(sqlite::Connection& connection, const CollectedJob& job) {
  const auto save_error = [] { return fail(std::string(kSaveJobError)); };
  {
    auto insert = connection.prepare(
        "INSERT INTO collected_jobs (source, source_external_id, canonical_url, title, company, location, "
        "employment_type, salary, posted_at, short_description, description, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), "
        "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
    if (!insert) return save_error();
    bool bound = insert->bind(1, job.source) && insert->bind(2, job.external_id) &&
                 insert->bind(3, job.canonical_url) && insert->bind(4, job.title) && insert->bind(5, job.company) &&
                 insert->bind(6, job.location) && insert->bind(7, job.employment_type) &&
                 insert->bind(8, job.salary) && insert->bind(9, job.posted_date) &&
                 insert->bind(10, job.short_description) && insert->bind(11, job.description);
    if (!bound) return save_error();
    if (auto ran = insert->run(); !ran) {
      if (ran.error().is_constraint()) return std::optional<SavedJob>();
      return save_error();
    }
  }
  auto stored = read_collected_job(connection, connection.last_insert_rowid());
  if (!stored) return stored.failure();
  return std::optional<SavedJob>(std::move(*stored));
}

Result<SavedJob> read_collected_job(sqlite::Connection& connection, std::int64_t id) {
  const auto read_error = [] { return fail(std::string(kReadJobError)); };
  auto query = connection.prepare(std::string(kJobColumns) + " WHERE id = ?1");
  if (!query) return read_error();
  if (!query->bind(1, id)) return read_error();
  auto row = query->step();
  if (!row || !*row) return read_error();
  auto job = map_saved_job_row(*query);
  if (!job) return read_error();
  return std::move(*job);
}

Result<std::unordered_map<std::string, SavedJob>> newest_jobs_by_url(sqlite::Connection& connection,
                                                                    const std::vector<std::string>& urls) {
  std::unordered_map<std::string, SavedJob> found;
  std::vector<std::string_view> distinct;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& url : urls) {
      if (seen.insert(url).second) distinct.push_back(url);
    }
  }
  if (distinct.empty()) return found;

  std::string sql = std::string(kJobColumns) + " WHERE canonical_url IN (";
  for (std::size_t i = 0; i < distinct.size(); ++i) sql += (i == 0 ? "?" : ", ?") + std::to_string(i + 1);
  sql += ") ORDER BY created_at DESC";

  const auto read_error = [] { return fail(std::string(kReadJobsError)); };
  auto statement = connection.prepare(sql);
  if (!statement) return read_error();
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (!statement->bind(static_cast<int>(i + 1), distinct[i])) return read_error();
  }
  while (true) {
    auto row = statement->step();
    if (!row) return read_error();
    if (!*row) break;
    auto job = map_saved_job_row(*statement);
    if (!job) return read_error();
    std::string url = job->canonical_url;
    found.try_emplace(std::move(url), std::move(*job));  // the first row met is the newest
  }
  return found;
}

Result<std::vector<SavedJob>> list_collected_jobs(sqlite::Connection& connection) {
  const auto list_error = [] { return fail(std::string(kReadJobsError)); };
  auto query = connection.prepare(std::string(kJobColumns) + " ORDER BY created_at DESC");
  if (!query) return list_error();
  std::vector<SavedJob> jobs;
  for (;;) {
    auto row = query->step();
    if (!row) return list_error();
    if (!*row) break;
    auto job = map_saved_job_row(*query);
    if (!job) return list_error();
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

Result<std::vector<SavedJob>> list_saved_jobs(const fs::path& folder) {
  auto connection = open_store(folder);
  if (!connection) return connection.failure();
  return list_collected_jobs(*connection);
}

namespace {

// What a column of the job SELECTs must hold, and the reply's text before its value.
enum class Held { integer, text, text_or_null };
struct ReplyColumn {
  std::string_view lead;
  Held held;
};
constexpr ReplyColumn kReplyColumns[] = {
    {"{\"id\":", Held::integer},
    {",\"source\":", Held::text},
    {",\"sourceExternalId\":", Held::text_or_null},
    {",\"canonicalUrl\":", Held::text},
    {",\"title\":", Held::text},
    {",\"company\":", Held::text_or_null},
    {",\"location\":", Held::text_or_null},
    {",\"employmentType\":", Held::text_or_null},
    {",\"salary\":", Held::text_or_null},
    {",\"postedAt\":", Held::text_or_null},
    {",\"shortDescription\":", Held::text_or_null},
    {",\"description\":", Held::text},
    {",\"createdAt\":", Held::text},
    {",\"updatedAt\":", Held::text},
};

// A row's keys, quotation marks, separators and id, with room to spare.
constexpr std::size_t kReplyBytesPerRow = 256;

// Room for the whole reply before the first row: a reply of a hundred megabytes that
// grew by doubling would be copied at each step and held twice at the last one. The
// pages in use bound the stored text; escapes and the keys come on top. Reserved
// room that is never written costs address space, not memory.
std::size_t reply_room(sqlite::Connection& connection) {
  auto pages = connection.query_i64("PRAGMA page_count");
  auto page_size = connection.query_i64("PRAGMA page_size");
  auto free_pages = connection.query_i64("PRAGMA freelist_count");
  // Rows are never deleted, so the highest id counts them without reading them; a
  // row takes more than 32 bytes of its page, which bounds an id written by hand.
  auto last_id = connection.query_i64("SELECT coalesce(max(id), 0) FROM collected_jobs");
  if (!pages || !page_size || !free_pages || !last_id) return 0;  // the reply then grows as it goes
  const auto stored = static_cast<std::size_t>((*pages - *free_pages) * *page_size);
  const auto rows = std::min(static_cast<std::size_t>(*last_id), stored / 32);
  return stored + stored / 16 + rows * kReplyBytesPerRow;
}

// Reserves the reply's room; a hint only: without the memory the reply grows as it
// goes. Large room is backed by huge pages where the kernel offers them: touching a
// hundred megabytes for the first time 4 KiB at a time costs more than writing them.
void reserve_reply(std::string& out, std::size_t bytes) {
  try {
    out.reserve(bytes);
  } catch (const std::exception&) {
    return;
  }
  constexpr std::uintptr_t kPage = 4096;
  constexpr std::size_t kHugePage = 2 << 20;
  if (out.capacity() < 2 * kHugePage) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
  const auto first = (begin + kPage - 1) & ~(kPage - 1);
  const auto last = (begin + out.capacity()) & ~(kPage - 1);
  // Advice only: where it is refused, the pages are small.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// One row as to_json(SavedJob) writes it; false when a column does not hold what
// map_saved_job_row accepts.
bool append_saved_job(std::string& out, const sqlite::Statement& row) {
  int column = 0;
  for (const ReplyColumn& reply : kReplyColumns) {
    out += reply.lead;
    if (reply.held == Held::integer) {
      auto id = row.column_i64(column);
      if (!id) return false;
      out += std::to_string(*id);
    } else if (reply.held == Held::text_or_null && row.column_is_null(column)) {
      out += "null";
    } else {
      auto text = row.column_text_view(column);
      if (!text) return false;
      json::append_string(out, *text);
    }
    ++column;
  }
  out += '}';
  return true;
}

}  // namespace

Result<std::string> saved_job_list_json(sqlite::Connection& connection) {
  const auto list_error = [] { return fail(std::string(kReadJobsError)); };
  auto query = connection.prepare(std::string(kJobColumns) + " ORDER BY created_at DESC");
  if (!query) return list_error();
  std::string out;
  reserve_reply(out, reply_room(connection));
  out += "{\"jobs\":[";
  for (bool first = true;; first = false) {
    auto row = query->step();
    if (!row) return list_error();
    if (!*row) break;
    if (!first) out += ',';
    if (!append_saved_job(out, *query)) return list_error();
  }
  out += "]}";
  return Result<std::string>(std::move(out));
}

Result<std::string> saved_job_list_json(const fs::path& folder) {
  auto connection = open_store(folder);
  if (!connection) return connection.failure();
  return saved_job_list_json(*connection);
}

Result<std::optional<SavedJob>> find_conflicting_job(sqlite::Connection& connection, const CollectedJob& job) {
  // Each query matches the WHERE of its unique partial index, so it is one index lookup.
  if (job.external_id) {
    return first_job_where(connection, " WHERE source = ?1 AND source_external_id = ?2", job.source,
                           job.external_id);
  }
  return first_job_where(connection, " WHERE canonical_url = ?1 AND source_external_id IS NULL", job.canonical_url,
                         std::nullopt);
}

Result<std::optional<SavedJob>> find_stored_job_by_identity(sqlite::Connection& connection, std::string_view source,
                                                            const std::optional<std::string>& external_id,
                                                            std::string_view url) {
  // Newest first, as a walk of the full list would meet them.
  if (external_id) {
    return first_job_where(connection,
                           " WHERE source = ?1 AND source_external_id = ?2 ORDER BY created_at DESC, id DESC",
                           std::string(source), external_id);
  }
  return first_job_where(connection, " WHERE source = ?1 AND canonical_url = ?2 ORDER BY created_at DESC, id DESC",
                         std::string(source), std::string(url));
}

json::Ordered to_json(const CollectedJob& job) {
  json::Ordered out = json::Ordered::object();
  out["source"] = job.source;
  out["externalId"] = json::or_null(job.external_id);
  out["canonicalUrl"] = job.canonical_url;
  out["title"] = job.title;
  out["company"] = json::or_null(job.company);
  out["location"] = json::or_null(job.location);
  out["employmentType"] = json::or_null(job.employment_type);
  out["salary"] = json::or_null(job.salary);
  out["postedDate"] = json::or_null(job.posted_date);
  out["shortDescription"] = json::or_null(job.short_description);
  out["description"] = job.description;
  return out;
}

json::Ordered to_json(const SavedJob& job) {
  json::Ordered out = json::Ordered::object();
  out["id"] = job.id;
  out["source"] = job.source;
  out["sourceExternalId"] = json::or_null(job.source_external_id);
  out["canonicalUrl"] = job.canonical_url;
  out["title"] = job.title;
  out["company"] = json::or_null(job.company);
  out["location"] = json::or_null(job.location);
  out["employmentType"] = json::or_null(job.employment_type);
  out["salary"] = json::or_null(job.salary);
  out["postedAt"] = json::or_null(job.posted_at);
  out["shortDescription"] = json::or_null(job.short_description);
  out["description"] = job.description;
  out["createdAt"] = job.created_at;
  out["updatedAt"] = job.updated_at;
  return out;
}

json::Ordered to_json(const SavedJobList& list) {
  json::Ordered jobs = json::Ordered::array();
  for (const auto& job : list.jobs) jobs.push_back(to_json(job));
  json::Ordered out = json::Ordered::object();
  out["jobs"] = std::move(jobs);
  return out;
}

}  // namespace qob::store
