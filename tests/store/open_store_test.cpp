#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"
#include "store/legacy_files.hpp"
#include "store/store_support.hpp"
#include "support/held_lock.hpp"

namespace qob::store {
namespace {

using testing::column;
using testing::exec_or_throw;
using qob::testing::HeldLock;
using testing::raw_connection;
using testing::rows;
using testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;


// "name TYPE notnull default pk" for every column of every table.
std::map<std::string, std::vector<std::string>> columns_of(sqlite::Connection& db) {
  // Keyed by table name, so the comparison does not depend on the order tables were created in;
  // columns keep declaration order through cid.
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table :
       column(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'")) {
    // Each row reads name, type, notnull flag, default or '-', and pk position; for example
    // "archived INTEGER 1 0 0" is NOT NULL with default 0 and not in the key.
    out[table] = column(db, "SELECT name||' '||type||' '||\"notnull\"||' '||ifnull(dflt_value,'-')||' '||pk "
                            "FROM pragma_table_info('" + table + "') ORDER BY cid");
  }
  return out;
}

// Fails on any extra or absent table, column, index, partial-index condition or foreign key, so it
// pins the exact schema every upgrade path must reach.
void expect_current_schema(sqlite::Connection& db) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"schema_migrations", {"version INTEGER 0 - 1", "applied_at TEXT 1 - 0"}},
      {"collected_jobs",
       {"id INTEGER 0 - 1", "source TEXT 1 - 0", "source_external_id TEXT 0 - 0", "canonical_url TEXT 1 - 0",
        "title TEXT 1 - 0", "company TEXT 0 - 0", "location TEXT 0 - 0", "employment_type TEXT 0 - 0",
        "salary TEXT 0 - 0", "posted_at TEXT 0 - 0", "short_description TEXT 0 - 0", "description TEXT 1 - 0",
        "created_at TEXT 1 - 0", "updated_at TEXT 1 - 0"}},
      {"candidate_evidence",
       {"id INTEGER 0 - 1", "cv TEXT 1 - 0", "supplemental TEXT 1 - 0", "content_hash TEXT 1 '' 0"}},
      {"job_scan_profiles",
       {"id INTEGER 0 - 1", "name TEXT 1 - 0", "evidence_id INTEGER 1 - 0", "language TEXT 1 - 0",
        "archived INTEGER 1 0 0"}},
      {"selected_job_scan_profile", {"singleton INTEGER 0 - 1", "profile_id INTEGER 0 - 0"}},
      {"ai_transfer_consent", {"singleton INTEGER 0 - 1", "consent INTEGER 1 0 0"}},
      {"scan_operations",
       {"operation_key TEXT 0 - 1", "job_id INTEGER 1 - 0", "evidence_id INTEGER 1 - 0", "request TEXT 1 - 0",
        "status TEXT 1 - 0", "created_at INTEGER 1 - 0", "jd_hash TEXT 0 - 0", "language TEXT 0 - 0"}},
      {"job_reviews",
       {"id INTEGER 0 - 1", "job_id INTEGER 1 - 0", "evidence_id INTEGER 1 - 0", "operation_key TEXT 1 - 0",
        "result TEXT 1 - 0"}},
      {"job_protection", {"job_id INTEGER 0 - 1", "protected INTEGER 1 1 0"}},
      {"review_id_sequence", {"singleton INTEGER 0 - 1", "last_id INTEGER 1 - 0"}},
      {"cover_letter_operations",
       {"operation_key TEXT 0 - 1", "job_id INTEGER 1 - 0", "candidate_hash TEXT 1 - 0", "request TEXT 0 - 0",
        "status TEXT 1 - 0", "created_at INTEGER 1 - 0"}},
      {"cover_letters",
       {"id INTEGER 0 - 1", "job_id INTEGER 1 - 0", "candidate_hash TEXT 1 - 0", "operation_key TEXT 1 - 0",
        "result TEXT 1 - 0"}},
  };
  // Map equality also catches an extra table left behind by an older schema, not just differences
  // in the expected ones.
  EXPECT_EQ(columns_of(db), expected);

  // "table index unique origin partial columns" of every index, automatic ones included.
  EXPECT_EQ(column(db,
                   "SELECT m.name||' '||il.name||' '||il.\"unique\"||' '||il.origin||' '||il.partial||' '||"
                   "(SELECT group_concat(ii.name, ',') FROM pragma_index_info(il.name) ii) "
                   "FROM sqlite_master m, pragma_index_list(m.name) il WHERE m.type='table' ORDER BY il.name"),
            (std::vector<std::string>{
                "candidate_evidence candidate_content_hash 1 c 0 content_hash",
                "collected_jobs collected_jobs_canonical_url_fallback_unique 1 c 1 canonical_url",
                "collected_jobs collected_jobs_source_external_id_unique 1 c 1 source,source_external_id",
                "cover_letter_operations pending_letter_unique 1 c 1 job_id",
                "scan_operations pending_scan_unique 1 c 1 job_id,evidence_id",
                "candidate_evidence sqlite_autoindex_candidate_evidence_1 1 u 0 cv,supplemental",
                "cover_letter_operations sqlite_autoindex_cover_letter_operations_1 1 pk 0 operation_key",
                "cover_letters sqlite_autoindex_cover_letters_1 1 u 0 operation_key",
                "job_reviews sqlite_autoindex_job_reviews_1 1 u 0 operation_key",
                "scan_operations sqlite_autoindex_scan_operations_1 1 pk 0 operation_key",
            }));

  // The WHERE of each partial index, white space collapsed.
  std::map<std::string, std::string> partial;
  // Automatic indexes have NULL sql, so this LIKE picks only the CREATE INDEX statements that
  // carry a WHERE clause.
  for (auto& row : rows(db, "SELECT name, sql FROM sqlite_master WHERE type='index' AND sql LIKE '% WHERE %'")) {
    // Collapsing white space lets a CREATE INDEX written across several lines compare as one line.
    std::string sql = std::regex_replace(row[1], std::regex("\\s+"), " ");
    // The +1 drops the space found before WHERE, so each value starts with "WHERE"; the text is
    // kept as written, which is why the two status conditions differ in spacing.
    partial[row[0]] = sql.substr(sql.find(" WHERE ") + 1);
  }
  EXPECT_EQ(partial, (std::map<std::string, std::string>{
                         {"collected_jobs_canonical_url_fallback_unique", "WHERE source_external_id IS NULL"},
                         {"collected_jobs_source_external_id_unique", "WHERE source_external_id IS NOT NULL"},
                         {"pending_letter_unique", "WHERE status='pending'"},
                         {"pending_scan_unique", "WHERE status = 'pending'"},
                     }));

  // "table.from -> parent.to" of every foreign key.
  EXPECT_EQ(column(db,
                   "SELECT m.name||'.'||fk.\"from\"||' -> '||fk.\"table\"||'.'||fk.\"to\" "
                   "FROM sqlite_master m, pragma_foreign_key_list(m.name) fk WHERE m.type='table' "
                   "ORDER BY 1"),
            (std::vector<std::string>{
                "cover_letter_operations.job_id -> collected_jobs.id",
                "cover_letters.job_id -> collected_jobs.id",
                "cover_letters.operation_key -> cover_letter_operations.operation_key",
                "job_protection.job_id -> collected_jobs.id",
                "job_reviews.evidence_id -> candidate_evidence.id",
                "job_reviews.job_id -> collected_jobs.id",
                "job_reviews.operation_key -> scan_operations.operation_key",
                "job_scan_profiles.evidence_id -> candidate_evidence.id",
                "scan_operations.evidence_id -> candidate_evidence.id",
                "scan_operations.job_id -> collected_jobs.id",
                "selected_job_scan_profile.profile_id -> job_scan_profiles.id",
            }));
}

// Values come back as text; ORDER BY sorts integer versions numerically, so "10" follows "9".
std::vector<std::string> versions(sqlite::Connection& db) {
  return column(db, "SELECT version FROM schema_migrations ORDER BY version");
}

// Eight versions; several checks below count exactly 8 rows in schema_migrations, so adding a
// version means changing them too.
const std::vector<std::string> kCurrentVersions = {"1", "2", "4", "5", "6", "9", "10", "12"};

// Everything an open could change apart from the clean-ups: schema, versions with
// their times, seeded rows.
Rows snapshot(sqlite::Connection& db) {
  // Includes applied_at, so an open that recorded an existing version again with a new time would
  // change the snapshot; operation rows are left out because opens may clean them up.
  Rows out = rows(db, "SELECT type, name, tbl_name, ifnull(sql,'') FROM sqlite_master ORDER BY name");
  for (auto& row : rows(db, "SELECT version, applied_at FROM schema_migrations ORDER BY version")) out.push_back(row);
  for (auto& row : rows(db, "SELECT * FROM selected_job_scan_profile")) out.push_back(row);
  for (auto& row : rows(db, "SELECT * FROM ai_transfer_consent")) out.push_back(row);
  for (auto& row : rows(db, "SELECT * FROM review_id_sequence")) out.push_back(row);
  return out;
}

// A path two levels deep that does not exist yet, so the open has to create both folders and a new
// database.
TEST(OpenStore, FreshFolderGetsThePrivateFolderTheWholeSchemaVersionsAndSeeds) {
  TempFolder temp;
  auto folder = temp.path() / "missing" / "com.qob.didaviz";
  auto db = testing::open_store_or_throw(folder);

  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // 0077 isolates the group and other permission bits; any of them set fails.
  EXPECT_EQ(info.st_mode & 0077, 0u) << "data folder must not be open to group or others";
  ASSERT_EQ(::stat((temp.path() / "missing").c_str(), &info), 0);
  // The intermediate folder the open created must be private as well, not only the data folder.
  EXPECT_EQ(info.st_mode & 0077, 0u);
  EXPECT_TRUE(std::filesystem::is_regular_file(folder / "qob.sqlite3"));

  expect_current_schema(db);
  EXPECT_EQ(versions(db), kCurrentVersions);
  // GLOB checks that all eight versions carry a time in "YYYY-MM-DD HH:MM:SS" form.
  EXPECT_EQ(rows(db, "SELECT count(*) FROM schema_migrations WHERE applied_at GLOB "
                     "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]'"),
            (Rows{{"8"}}));
  // The rows helper renders SQL NULL as the text "NULL", which is how the unselected profile shows
  // here.
  EXPECT_EQ(rows(db, "SELECT singleton, profile_id FROM selected_job_scan_profile"), (Rows{{"1", "NULL"}}));
  EXPECT_EQ(rows(db, "SELECT singleton, consent FROM ai_transfer_consent"), (Rows{{"1", "0"}}));
  EXPECT_EQ(rows(db, "SELECT singleton, last_id FROM review_id_sequence"), (Rows{{"1", "0"}}));
  EXPECT_EQ(rows(db, "PRAGMA foreign_keys"), (Rows{{"1"}}));
  EXPECT_EQ(rows(db, "PRAGMA secure_delete"), (Rows{{"1"}}));
  // Delete journal mode means a write transaction creates a separate -journal file, which the next
  // test checks the mode of.
  EXPECT_EQ(rows(db, "PRAGMA journal_mode"), (Rows{{"delete"}}));
  // The open must not leave a transaction behind on the returned connection.
  EXPECT_FALSE(db.in_transaction());
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back; the mask is process-wide, so
  // it also affects other threads while in scope.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits that
// st_mode also holds.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + path.string());
  return info.st_mode & 07777;
}

// The open must produce 0600 for a new file even under umask 0000, and must not tighten a file
// that already exists.
TEST(OpenStore, NewDatabaseFileIsPrivateWhateverTheUmaskAndAnExistingOneKeepsItsMode) {
  struct Case {
    const char* name;
    mode_t umask;
    std::optional<mode_t> existing;  // the mode of a database file made beforehand
    mode_t want;
  };
  // The umask is set only after any existing file is made, so the 0644 case tests that the open
  // leaves an existing mode alone.
  const Case cases[] = {
      {"new file, permissive umask", 0000, std::nullopt, 0600},
      {"new file, usual umask", 0022, std::nullopt, 0600},
      {"existing file", 0000, 0644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    // A data folder that was already there, open to everyone to read.
    std::filesystem::permissions(temp.path(), static_cast<std::filesystem::perms>(0755));
    if (c.existing) {
      { auto raw = raw_connection(temp.database()); }
      // Set explicitly after creation so the existing file's mode does not depend on whatever
      // umask was in force when it was made.
      std::filesystem::permissions(temp.database(), static_cast<std::filesystem::perms>(*c.existing));
    }
    // Installed after the preparation and before the open, so only files the open creates are
    // subject to it.
    ScopedUmask mask(c.umask);
    auto db = testing::open_store_or_throw(temp.path());
    EXPECT_EQ(mode_of(temp.path()), 0755u);
    EXPECT_EQ(mode_of(temp.database()), c.want);
    // The journal of a write in progress takes the database file's mode.
    exec_or_throw(db, "BEGIN IMMEDIATE; INSERT INTO candidate_evidence(cv, supplemental) VALUES ('cv', '')");
    // The uncommitted insert keeps the rollback journal on disk, so its mode can be read before
    // ROLLBACK.
    EXPECT_EQ(mode_of(temp.path() / "qob.sqlite3-journal"), c.want);
    // Rolling back removes the journal and ends the transaction before the next case's folder is
    // made.
    exec_or_throw(db, "ROLLBACK");
  }
}

// Each statement in the list must fail with a constraint error rather than some other error, which
// shows the rule is enforced by the schema itself.
TEST(OpenStore, TheStoreConnectionEnforcesTheSchemaRules) {
  TempFolder temp;
  auto db = testing::open_store_or_throw(temp.path());
  // Each statement breaks one rule of the schema; foreign keys are on for store connections.
  const char* refused[] = {
      "INSERT INTO scan_operations(operation_key, job_id, evidence_id, request, status, created_at) "
      "VALUES ('k', 99, 99, '', 'pending', 0)",
      "INSERT INTO candidate_evidence(cv, supplemental) VALUES ('cv', ''); "
      "INSERT INTO job_scan_profiles(name, evidence_id, language) VALUES ('p', 1, 'fr')",
      "INSERT INTO job_scan_profiles(name, evidence_id, language, archived) VALUES ('p', 1, 'en', 2)",
      "INSERT INTO ai_transfer_consent VALUES (2, 0)",
      "INSERT INTO review_id_sequence VALUES (2, 0)",
      "INSERT INTO job_protection(job_id, protected) VALUES (1, 1)",
  };
  // The third statement uses language 'en' so that among its values only archived = 2 breaks a
  // rule; the last fails only because job 1 does not exist.
  for (const char* sql : refused) {
    auto ran = db.exec(sql);
    ASSERT_FALSE(ran) << sql;
    // Checking is_constraint keeps a syntax or missing-table error from passing as a refusal.
    EXPECT_TRUE(ran.error().is_constraint()) << sql << ": " << ran.error().message;
  }
}

// Three reopens of one folder: the second must change nothing, and the third must raise
// review_id_sequence to the highest job_reviews id.
TEST(OpenStore, SecondOpenChangesNothingButRaisesTheReviewSequence) {
  TempFolder temp;
  Rows before;
  {
    auto db = testing::open_store_or_throw(temp.path());
    // Taken after the first open, so it records the times and seeds the first open wrote.
    before = snapshot(db);
  }
  {
    auto db = testing::open_store_or_throw(temp.path());
    // Same schema, version times and seeds after a second open: nothing is recorded or seeded
    // again.
    EXPECT_EQ(snapshot(db), before);
    expect_current_schema(db);
    // Reviews with ids above the sequence, as an earlier build could leave them.
    exec_or_throw(db, R"sql(
      INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');
      INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, 'cv', '', 'h');
      INSERT INTO scan_operations VALUES ('k1', 1, 1, '', 'complete', 0, NULL, NULL);
      INSERT INTO scan_operations VALUES ('k2', 1, 1, '', 'complete', 0, NULL, NULL);
      INSERT INTO job_reviews VALUES (4, 1, 1, 'k1', '{}'), (9, 1, 1, 'k2', '{}');
    )sql");
  }
  {
    auto db = testing::open_store_or_throw(temp.path());
    // The job_reviews ids were 4 and 9, so the sequence is raised to the larger, 9.
    EXPECT_EQ(rows(db, "SELECT last_id FROM review_id_sequence"), (Rows{{"9"}}));
    // The sequence is then set below its earlier value with no job_reviews rows left, to see
    // whether the next open recounts it.
    exec_or_throw(db, "DELETE FROM job_reviews; UPDATE review_id_sequence SET last_id = 7");
  }
  {
    // Never lowered, even with fewer Reviews than the sequence has seen.
    auto db = testing::open_store_or_throw(temp.path());
    // It stays 7: the open only raises last_id to the highest job_reviews id and does not set it
    // from the rows present.
    EXPECT_EQ(rows(db, "SELECT last_id FROM review_id_sequence"), (Rows{{"7"}}));
    EXPECT_EQ(versions(db), kCurrentVersions);
  }
}

// A file at version 1 must be brought to the full current schema with all later versions recorded.
TEST(OpenStore, VersionOneFileGetsTheFallbackIndexAndEverythingAfterIt) {
  TempFolder temp;
  testing::write_version1_file(temp.database());
  auto db = testing::open_store_or_throw(temp.path());
  expect_current_schema(db);
  EXPECT_EQ(versions(db), kCurrentVersions);
  // The time already recorded for version 1 survives; only the versions the open applies get new
  // times.
  EXPECT_EQ(rows(db, "SELECT applied_at FROM schema_migrations WHERE version = 1"),
            (Rows{{"2024-01-02 03:04:05"}}));
  // Existing job rows come through the upgrade unchanged.
  EXPECT_EQ(rows(db, "SELECT id, title FROM collected_jobs"), (Rows{{"1", "Old job"}}));
}

// A collected_jobs table with no schema_migrations table is not treated as a new file, so the open
// must not try to build over it.
TEST(OpenStore, FileWithJobsButNoVersionsIsRefusedAndLeftAsItWas) {
  TempFolder temp;
  {
    auto raw = raw_connection(temp.database());
    exec_or_throw(raw, "CREATE TABLE collected_jobs (id INTEGER PRIMARY KEY, title TEXT);"
                       "INSERT INTO collected_jobs VALUES (1, 'kept')");
  }
  // open_store returns a result that is either a connection or an error text compared against the
  // store's constants.
  auto db = open_store(temp.path());
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), kUpdateError);
  auto raw = raw_connection(temp.database());
  // Only the original table remains: the refused open created no schema_migrations or any other
  // object.
  EXPECT_EQ(column(raw, "SELECT name FROM sqlite_master"), (std::vector<std::string>{"collected_jobs"}));
  EXPECT_EQ(rows(raw, "SELECT * FROM collected_jobs"), (Rows{{"1", "kept"}}));
}

// Runs `scenario` until the database clock did not pass a second boundary during it,
// so that "exactly 1,800 seconds ago" means what it says. The scenario answers
// whether the clock held still (and has then made its checks).
template <typename Scenario>
void at_a_steady_second(Scenario scenario) {
  // Up to five attempts; each false return means the database second changed between reading now
  // and the open.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (scenario()) return;
  }
  // Reached only if all five attempts crossed a second boundary.
  FAIL() << "the clock kept crossing second boundaries";
}

// Throws instead of using ASSERT, since gtest ASSERT macros only compile in functions returning
// void and the scenario lambdas return bool.
void require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

TEST(OpenStore, VersionFiveFileGetsContentHashesScanIdentityAndCleanups) {
  // The object form of a stored scan request, with the four keys cv, supplemental, jd and
  // language.
  const std::string good_request = R"({"cv":"c","supplemental":"","jd":"abc","language":"zh-TW"})";
  // The array form of a request; the expected results show the open reads language "en" and a jd
  // identity from it.
  const std::string array_request =
      "[\"c\",\"\",\"Z\xC3\xBCrich \xE8\x81\xB7\xE7\xBC\xBA\",{\"en\":null}]";
  at_a_steady_second([&] {
    TempFolder temp;
    testing::write_version5_file(temp.database());
    // Read from the database clock, since the open's age checks are compared against that clock
    // and not the test process's clock.
    std::int64_t now = 0;
    {
      auto raw = raw_connection(temp.database());
      now = *raw.query_i64("SELECT unixepoch()");
      // Three evidence rows whose cv and supplemental join to the same text; the three distinct
      // hashes expected below show the hash keeps the two fields apart.
      exec_or_throw(raw, R"sql(
        INSERT INTO candidate_evidence VALUES (1, 'abc', ''), (2, 'ab', 'c'), (3, 'a', 'bc');
      )sql");
      struct Op {
        const char* key;
        std::string request;
        const char* status;
        std::int64_t created_at;
      };
      // Requests with trailing text, a second JSON value or an unknown key get no identity; at the
      // same age, one pending request created 1800 s ago is emptied while one created 1799 s ago
      // is kept.
      const Op ops[] = {
          {"good", good_request, "complete", now - 100000},
          {"array", array_request, "failed", now - 100000},
          {"garbage", "not json", "complete", now},
          {"trailing", good_request + " x", "complete", now},
          {"second-value", good_request + " {}", "complete", now},
          {"unknown-key", R"({"cv":"c","supplemental":"","jd":"abc","language":"en","x":1})", "complete", now},
          {"old-pending", good_request, "pending", now - 1800},
          {"recent-pending", good_request, "pending", now - 1799},
          {"emptied", "", "pending", now - 5000},
      };
      // The version 5 table has six columns without jd_hash or language; every row uses evidence
      // 1.
      auto insert = raw.prepare("INSERT INTO scan_operations VALUES (?1, ?2, 1, ?3, ?4, ?5)");
      require(insert.ok(), "prepare");
      std::int64_t job = 0;
      for (const auto& op : ops) {
        // Reset is needed before rebinding so the one prepared statement can run again.
        insert->reset();
        // A job of its own for each, so that the pending index stays out of the way.
        require(insert->bind(1, op.key) && insert->bind(2, ++job) && insert->bind(3, op.request) &&
                    insert->bind(4, op.status) && insert->bind(5, op.created_at) && insert->run(),
                "insert");
      }
    }

    // A fresh TempFolder per attempt, so a retried scenario starts from an untouched version 5
    // file.
    auto db = testing::open_store_or_throw(temp.path());
    // The open's cutoff is only exactly 1800 s if the clock still reads now; otherwise the attempt
    // is retried.
    if (*db.query_i64("SELECT unixepoch()") != now) return false;

    expect_current_schema(db);
    EXPECT_EQ(versions(db), kCurrentVersions);
    // The three expected hashes are distinct, so the hash input keeps cv and supplemental
    // separate.
    EXPECT_EQ(rows(db, "SELECT id, content_hash FROM candidate_evidence ORDER BY id"),
              (Rows{{"1", "v1:e0ac54b0ce6e40dfa08c3e206c9e3ac16be8e4631a2cab7351937bc5de8eb363"},
                    {"2", "v1:6028e3869f016d71b5cd1a9dbaa2fd0c65a13d26d6ef3069f9af83c66d70f8e1"},
                    {"3", "v1:a32d42dd9e1193d5cd999e6812ea789fb598e06cad5795f27776677065d2f31e"}}));
    // The same identity is expected for good, old-pending and recent-pending, whose jd is
    // identical.
    const std::string abc = "v1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string zurich = "v1:6df257b027da0abd83ccd59b49f86873d5b38979fc5b890235fba4404f745934";
    // old-pending keeps its identity yet has an empty request, so the identity is taken from the
    // request before the age cleanup empties it.
    EXPECT_EQ(rows(db, "SELECT operation_key, jd_hash, language, request = '' FROM scan_operations ORDER BY rowid"),
              (Rows{{"good", abc, "zh-TW", "0"},
                    {"array", zurich, "en", "0"},
                    {"garbage", "NULL", "NULL", "0"},
                    {"trailing", "NULL", "NULL", "0"},
                    {"second-value", "NULL", "NULL", "0"},
                    {"unknown-key", "NULL", "NULL", "0"},
                    {"old-pending", abc, "zh-TW", "1"},
                    {"recent-pending", abc, "zh-TW", "0"},
                    {"emptied", "NULL", "NULL", "1"}}));
    // Data the migrations do not own stays as it was.
    EXPECT_EQ(rows(db, "SELECT consent FROM ai_transfer_consent"), (Rows{{"1"}}));
    // Version 5's recorded time is kept, as the version 1 time was in the earlier test.
    EXPECT_EQ(rows(db, "SELECT applied_at FROM schema_migrations WHERE version = 5"),
              (Rows{{"2024-03-02 03:04:05"}}));
    return true;
  });
}

// Shows that each open, not only an upgrade, fills absent scan identity fields and clears cover
// letter requests that have reached the age limit.
TEST(OpenStore, EveryOpenFillsOnlyMissingScanIdentityAndClearsOldLetterRequests) {
  TempFolder temp;
  { testing::open_store_or_throw(temp.path()); }
  // The folder is created once outside the scenario, so a retry reuses the same file.
  at_a_steady_second([&] {
    std::int64_t now = 0;
    {
      auto raw = raw_connection(temp.database());
      // Taken from the database clock, as the open's age checks are.
      now = *raw.query_i64("SELECT unixepoch()");
      // DELETE first and INSERT OR IGNORE keep a retried attempt from failing on rows left by the
      // previous one.
      exec_or_throw(raw, R"sql(
        DELETE FROM scan_operations; DELETE FROM cover_letter_operations;
        INSERT OR IGNORE INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');
        INSERT OR IGNORE INTO collected_jobs VALUES (2, 'seek', '2', 'u2', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');
        INSERT OR IGNORE INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, 'cv', '', 'h');
      )sql");
      // jd_hash is already set and language is NULL; the expected result shows only the absent
      // language filled and the hash kept, not recomputed.
      exec_or_throw(raw, "INSERT INTO scan_operations VALUES ('kept', 1, 1, "
                         "'{\"cv\":\"c\",\"supplemental\":\"\",\"jd\":\"abc\",\"language\":\"en\"}', "
                         "'complete', " + std::to_string(now) + ", 'v1:already', NULL)");
      // Jobs alternate so the two pending letters sit on different jobs and pending_letter_unique
      // allows both; at 1800 s a request is cleared whatever its status, at 1799 s kept.
      for (auto [key, job, status, age] : {std::tuple{"done-old", 1, "complete", 1800},
                                           std::tuple{"failed-old", 2, "failed", 86400},
                                           std::tuple{"pending-old", 1, "pending", 1800},
                                           std::tuple{"pending-recent", 2, "pending", 1799}}) {
        exec_or_throw(raw, "INSERT INTO cover_letter_operations VALUES ('" + std::string(key) + "', " +
                               std::to_string(job) + ", 'h', 'request', '" + status + "', " +
                               std::to_string(now - age) + ")");
      }
    }
    auto db = testing::open_store_or_throw(temp.path());
    // If the second moved, the ages above are off by one and the attempt is retried.
    if (*db.query_i64("SELECT unixepoch()") != now) return false;
    // Language "en" comes from the stored request, while the existing jd_hash stays as it was.
    EXPECT_EQ(rows(db, "SELECT jd_hash, language FROM scan_operations"), (Rows{{"v1:already", "en"}}));
    // ifnull shows cleared requests as "NULL" so they compare as text.
    EXPECT_EQ(rows(db, "SELECT operation_key, ifnull(request, 'NULL') FROM cover_letter_operations ORDER BY 1"),
              (Rows{{"done-old", "NULL"}, {"failed-old", "NULL"}, {"pending-old", "NULL"},
                    {"pending-recent", "request"}}));
    return true;
  });
}

// An up-to-date file is opened with reads alone: another connection's write
// transaction does not hold it up (before, every open waited for the write lock
// and gave up after the busy timeout).
TEST(OpenStoreLocking, CurrentStoreOpensWhileAnotherConnectionWrites) {
  // Opening while another connection holds a write transaction shows that a current file needs no
  // write lock to open.
  TempFolder temp;
  { testing::open_store_or_throw(temp.path()); }
  // A separate connection reads the schema and versions before and after, so any change the open
  // made would show.
  auto before = raw_connection(temp.database());
  const Rows objects = rows(before, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name");
  const Rows versions_then = rows(before, "SELECT * FROM schema_migrations ORDER BY version");

  auto writer = raw_connection(temp.database());
  // BEGIN IMMEDIATE takes the write lock and the insert keeps it until ROLLBACK, for the whole
  // open.
  exec_or_throw(writer, "BEGIN IMMEDIATE; INSERT INTO job_protection VALUES (1, 1)");
  auto opened = open_store(temp.path());
  ASSERT_TRUE(opened) << opened.error();
  // Configured as every open configures it.
  EXPECT_EQ(*opened->query_i64("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*opened->query_i64("PRAGMA secure_delete"), 1);
  // Released only after the open returned, so the open never saw the lock free.
  exec_or_throw(writer, "ROLLBACK");

  // Neither schema objects nor versions changed, so the open wrote nothing.
  EXPECT_EQ(rows(before, "SELECT type, name, ifnull(sql, '') FROM sqlite_master ORDER BY name"), objects);
  EXPECT_EQ(rows(before, "SELECT * FROM schema_migrations ORDER BY version"), versions_then);
}

// What an open still has to do on a file whose versions are all recorded, it does.
TEST(OpenStore, WorkLeftOnACurrentFileIsStillDone) {
  // After a normal open, one thing is spoiled through a raw connection, and the next open must put
  // it right even though all versions are recorded.
  struct Case {
    const char* name;
    const char* spoil;
    const char* check;  // one row, one column, 1 when the open did its work
  };
  // Cases: seed rows reinserted, the dropped index recreated, the sequence raised to 41, and a
  // pending scan 1800 s old emptied; each check returns 1 on success.
  const Case cases[] = {
      {"seed rows removed",
       "DELETE FROM selected_job_scan_profile; DELETE FROM ai_transfer_consent; DELETE FROM review_id_sequence",
       "SELECT (SELECT count(*) FROM selected_job_scan_profile WHERE profile_id IS NULL)"
       "+(SELECT count(*) FROM ai_transfer_consent WHERE consent=0)"
       "+(SELECT count(*) FROM review_id_sequence WHERE last_id=0)=3"},
      {"an index dropped", "DROP INDEX pending_letter_unique",
       "SELECT count(*) FROM sqlite_master WHERE name='pending_letter_unique'"},
      {"a Review above the sequence",
       "INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', "
       "'c'); INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, 'cv', '', 'h');"
       "INSERT INTO scan_operations VALUES ('k', 1, 1, '', 'complete', 0, NULL, NULL);"
       "INSERT INTO job_reviews VALUES (41, 1, 1, 'k', '{}')",
       "SELECT last_id=41 FROM review_id_sequence"},
      {"a pending request past its time",
       "INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', "
       "'c'); INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, 'cv', '', 'h');"
       "INSERT INTO scan_operations VALUES ('k', 1, 1, 'x', 'pending', unixepoch()-1800, 'v1:h', 'en')",
       "SELECT request='' FROM scan_operations"},
  };
  // Each case uses its own folder, so spoils do not add up.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    { testing::open_store_or_throw(temp.path()); }
    {
      auto raw = raw_connection(temp.database());
      exec_or_throw(raw, c.spoil);
    }
    auto db = testing::open_store_or_throw(temp.path());
    // The check yields 1 only when the open did the work its case describes.
    EXPECT_EQ(*db.query_i64(c.check), 1);
  }
}

// What an open of a file with every version recorded makes of it: nothing left to do
// (it reads only, so it opens while another connection holds the write lock), work
// left that it does and commits, or an object in the way that refuses the update.
TEST(OpenStore, AnOpenFindsExactlyTheWorkLeftOnACurrentFile) {
  // A job and an evidence row, for cases whose operation rows need both to satisfy their foreign
  // keys.
  constexpr const char* kJobAndEvidence =
      "INSERT INTO collected_jobs VALUES (1, 'seek', '1', 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', 'c', 'c');"
      "INSERT INTO candidate_evidence(id, cv, supplemental, content_hash) VALUES (1, 'cv', '', 'h');";
  // Already wrapped in SQL quotes so it can be spliced directly into VALUES.
  const std::string request = R"('{"cv":"c","supplemental":"","jd":"abc","language":"en"}')";
  // The versions copied into a table of another declaration, as another tool might
  // have left it: without a key, and holding whatever the column's type makes of them.
  const auto versions_as = [](std::string declaration, std::string value) {
    // Copies the versions into a new schema_migrations of the given declaration; for example
    // "version TEXT" with value version stores '1' as text, and an untyped column with version+0.0
    // stores 1.0 as a real.
    return "CREATE TABLE kept AS SELECT * FROM schema_migrations; DROP TABLE schema_migrations;"
           "CREATE TABLE schema_migrations(" + declaration + ", applied_at TEXT);"
           "INSERT INTO schema_migrations SELECT " + value + ", applied_at FROM kept; DROP TABLE kept;";
  };
  // nothing_to_do: succeeds under another connection's write lock; work_done: succeeds and
  // commits; refused: returns kUpdateError.
  enum class Expect { nothing_to_do, work_done, refused };
  struct Case {
    std::string name;
    std::string spoil;
    Expect expect;
    const char* after;  // one row, one column, 1 when the file is as the open should leave it
  };
  // Only the cases whose versions match as numbers through the column's type count as current;
  // '1.0' text and untyped text do not, so the steps run and are refused.
  const Case cases[] = {
      {"nothing left", "", Expect::nothing_to_do, "SELECT count(*)=8 FROM schema_migrations"},
      {"the start-up contract's versions recorded too",
       "INSERT INTO schema_migrations VALUES (3, datetime('now')), (11, datetime('now'))", Expect::nothing_to_do,
       "SELECT count(*)=10 FROM schema_migrations"},
      {"versions of the open's own steps missing", "DELETE FROM schema_migrations WHERE version IN (4, 10, 12)",
       Expect::work_done, "SELECT count(*)=3 FROM schema_migrations WHERE version IN (4, 10, 12)"},
      {"a table missing", "DROP TABLE cover_letters", Expect::work_done,
       "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='cover_letters'"},
      {"a view in the place of an index",
       "DROP INDEX pending_scan_unique; CREATE VIEW pending_scan_unique AS SELECT 1", Expect::refused,
       "SELECT type='view' FROM sqlite_master WHERE name='pending_scan_unique'"},
      {"a stored scan request without its identity",
       std::string(kJobAndEvidence) + "INSERT INTO scan_operations VALUES ('k', 1, 1, " + request +
           ", 'complete', unixepoch(), NULL, 'en')",
       Expect::work_done, "SELECT jd_hash IS NOT NULL FROM scan_operations"},
      {"a recent pending scan with its request and identity",
       std::string(kJobAndEvidence) + "INSERT INTO scan_operations VALUES ('k', 1, 1, " + request +
           ", 'pending', unixepoch()-100, 'v1:h', 'en')",
       Expect::nothing_to_do, "SELECT request<>'' FROM scan_operations"},
      {"a letter request past its time",
       std::string(kJobAndEvidence) +
           "INSERT INTO cover_letter_operations VALUES ('l', 1, 'h', 'request', 'complete', unixepoch()-1900)",
       Expect::work_done, "SELECT request IS NULL FROM cover_letter_operations"},
      {"a letter request within its time",
       std::string(kJobAndEvidence) +
           "INSERT INTO cover_letter_operations VALUES ('l', 1, 'h', 'request', 'pending', unixepoch()-100)",
       Expect::nothing_to_do, "SELECT request='request' FROM cover_letter_operations"},
      {"an older schema's counter ahead of the sequence",
       "CREATE TABLE older(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO sqlite_sequence VALUES ('job_reviews', 50)",
       Expect::work_done, "SELECT last_id=50 FROM review_id_sequence"},
      // The versions match as a comparison with their numbers does in SQL, through
      // the column's type: '1' in a column of text, 1.0 in any column.
      {"versions kept as text in a column of text", versions_as("version TEXT", "version"), Expect::nothing_to_do,
       "SELECT count(*)=8 AND min(typeof(version))='text' AND max(typeof(version))='text' FROM schema_migrations"},
      {"versions kept as real numbers", versions_as("version", "version+0.0"), Expect::nothing_to_do,
       "SELECT count(*)=8 AND min(typeof(version))='real' AND max(typeof(version))='real' FROM schema_migrations"},
      {"the start-up contract's versions among versions kept as text",
       versions_as("version TEXT", "version") + "INSERT INTO schema_migrations VALUES ('3', ''), ('11', '')",
       Expect::nothing_to_do, "SELECT count(*)=10 FROM schema_migrations"},
      // ... and only so: text in a column without a type is no number, so the steps
      // run, and making the jobs table again refuses the update.
      {"versions kept as text in a column without a type", versions_as("version", "CAST(version AS TEXT)"),
       Expect::refused, "SELECT count(*)=8 AND max(typeof(version))='text' FROM schema_migrations"},
      {"versions written 1.0 in a column of text", versions_as("version TEXT", "version||'.0'"), Expect::refused,
       "SELECT count(*)=8 FROM schema_migrations WHERE version LIKE '%.0'"},
      {"an older schema's counter not ahead of the sequence",
       "CREATE TABLE older(id INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO sqlite_sequence VALUES ('job_reviews', 0)",
       Expect::nothing_to_do, "SELECT last_id=0 FROM review_id_sequence"},
  };
  // Each case starts from a fresh, fully opened folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder temp;
    { testing::open_store_or_throw(temp.path()); }
    // The spoil is committed through a connection outside the store, which then watches
    // data_version.
    auto other = raw_connection(temp.database());
    exec_or_throw(other, c.spoil);
    // data_version moves when another connection has committed a change.
    const auto version_before = *other.query_i64("PRAGMA data_version");
    // Holding the write lock in the nothing_to_do cases proves that those opens read only; other
    // cases need the lock free to do or attempt work.
    const bool hold_write_lock = c.expect == Expect::nothing_to_do;
    if (hold_write_lock) exec_or_throw(other, "BEGIN IMMEDIATE");
    {
      auto opened = open_store(temp.path());
      // An empty text on success, so one comparison covers both outcomes.
      EXPECT_EQ(opened ? std::string() : opened.error(), c.expect == Expect::refused ? kUpdateError : "");
    }
    // Released after the open's scope ended and its connection closed.
    if (hold_write_lock) exec_or_throw(other, "ROLLBACK");
    // Changed only for work_done: a refused open must have rolled back everything, and
    // nothing_to_do must write nothing.
    EXPECT_EQ(*other.query_i64("PRAGMA data_version") != version_before, c.expect == Expect::work_done);
    // Checks the file's state after the open, through the watching connection.
    EXPECT_EQ(*other.query_i64(c.after), 1);
  }
}

// Rows 3 and 4 are deleted, so the highest id is 2 while the AUTOINCREMENT counter stays at 4; the
// open must take 4.
TEST(OpenStore, AutoincrementCounterAheadOfTheReviewsRaisesTheSequence) {
  TempFolder temp;
  // The flag asks for a version 5 file whose job_reviews ids come from AUTOINCREMENT and so leave
  // a counter in sqlite_sequence.
  testing::write_version5_file(temp.database(), /*autoincrement_reviews=*/true);
  {
    auto raw = raw_connection(temp.database());
    exec_or_throw(raw, R"sql(
      INSERT INTO job_reviews(job_id, evidence_id, operation_key, result) VALUES (1, 1, 'a', '{}'), (1, 1, 'b', '{}'),
        (1, 1, 'c', '{}'), (1, 1, 'd', '{}');
      DELETE FROM job_reviews WHERE id >= 3;
    )sql");
    // A precondition: the counter kept 4 after the delete, so the test really sets the counter
    // above the highest id.
    ASSERT_EQ(rows(raw, "SELECT seq FROM sqlite_sequence WHERE name = 'job_reviews'"), (Rows{{"4"}}));
  }
  auto db = testing::open_store_or_throw(temp.path());
  // last_id follows the counter, 4, not the highest remaining id, 2, so ids handed out earlier are
  // not reused.
  EXPECT_EQ(rows(db, "SELECT singleton, last_id FROM review_id_sequence"), (Rows{{"1", "4"}}));
  EXPECT_EQ(versions(db), kCurrentVersions);
}

// Each failure must return its own error constant and leave what was on disk as it was.
TEST(OpenStore, FailuresGiveTheirTextsAndLoseNothing) {
  TempFolder temp;
  {
    // A regular file where a parent folder should be.
    std::ofstream(temp.path() / "blocker") << "x";
    // Folder creation fails because a regular file sits where a parent folder should be.
    auto db = open_store(temp.path() / "blocker" / "data");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), kCreateFolderError);
  }
  {
    // An empty path also ends as a folder-creation failure.
    auto db = open_store("");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), kCreateFolderError);
  }
  {
    // A folder where the database file should be.
    auto folder = temp.path() / "folder-in-place";
    // A directory takes the database file's name, so opening fails with kOpenError.
    std::filesystem::create_directories(folder / "qob.sqlite3");
    auto db = open_store(folder);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error(), kOpenError);
    // The open did not remove or replace the directory.
    EXPECT_TRUE(std::filesystem::is_directory(folder / "qob.sqlite3"));
  }
  {
    // Not a database at all: refused, and the file keeps every byte.
    auto folder = temp.path() / "garbage";
    std::filesystem::create_directories(folder);
    // 4096 bytes of deterministic filler, so the file is not a SQLite database and the failure is
    // reproducible.
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
    std::ofstream(folder / "qob.sqlite3", std::ios::binary) << garbage;
    auto db = open_store(folder);
    ASSERT_FALSE(db);
    // A file that cannot be read as a database is reported as an update failure, not as an open
    // failure.
    EXPECT_EQ(db.error(), kUpdateError);
    std::ifstream in(folder / "qob.sqlite3", std::ios::binary);
    // Reads the whole file back so it can be compared byte for byte.
    std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(after, garbage);
  }
}

// The three cases run side by side so that the two that wait out the busy timeout
// cost its 5 s only once.
TEST(OpenStoreLocking, WaitsForShortLocksAndGivesUpOnLongOnesLeavingNothingHalfDone) {
  using namespace std::chrono_literals;
  // Version 1 files, so each open has upgrade work and must take the write lock.
  TempFolder writer_held, reader_held, short_held;
  testing::write_version1_file(writer_held.database());
  testing::write_version1_file(reader_held.database());
  testing::write_version1_file(short_held.database());

  // Each case pairs a held lock with the future result of an open started against its folder.
  struct Case {
    HeldLock lock;
    std::future<std::string> opened;  // empty text: the open succeeded
  };
  // The writer case holds the write lock; the reader case holds a read transaction, which lets the
  // open write but not commit; the third holds the write lock only for 300 ms.
  Case cases[] = {{{writer_held.database(), "BEGIN IMMEDIATE"}, {}},
                  {{reader_held.database(), "BEGIN; SELECT * FROM schema_migrations"}, {}},
                  {{short_held.database(), "BEGIN IMMEDIATE", 300ms}, {}}};
  // Parallel to cases, so each open targets the folder whose lock its case holds.
  const TempFolder* folders[] = {&writer_held, &reader_held, &short_held};
  // Timing starts before any lock is taken, so the measured time covers every wait.
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Taken before the open starts, so the open meets the lock at once.
    cases[i].lock.take();
    // launch::async gives each open its own thread, so the two busy-timeout waits overlap instead
    // of running one after another.
    cases[i].opened = std::async(std::launch::async, [folder = folders[i]->path()] {
      auto db = open_store(folder);
      return db ? std::string() : db.error();
    });
  }
  std::vector<std::string> opened;
  for (auto& c : cases) {
    // get blocks until that open has finished; the lock is released only afterwards, so the long
    // locks outlast their opens.
    opened.push_back(c.opened.get());
    c.lock.release();
  }
  // At least 5 s elapsed, so the failed opens waited out the busy timeout before giving up.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 5s) << "gave up before the 5 s busy timeout";

  // The write lock is refused at the first transaction; the read lock lets the
  // first transaction do its work but not commit it, so it is rolled back.
  EXPECT_EQ(opened, (std::vector<std::string>{std::string(kUpdateError), std::string(kUpdateError), ""}));
  // Both refused files still hold only version 1 and their original objects, so no migration step
  // was left half applied.
  for (const auto* folder : {&writer_held, &reader_held}) {
    auto raw = raw_connection(folder->database());
    EXPECT_EQ(versions(raw), (std::vector<std::string>{"1"}));
    EXPECT_EQ(column(raw, "SELECT name FROM sqlite_master ORDER BY name"),
              (std::vector<std::string>{"collected_jobs", "collected_jobs_source_external_id_unique",
                                        "schema_migrations"}));
  }
  // The 300 ms lock ended within the busy timeout, so that open waited, went through and recorded
  // every version.
  auto raw = raw_connection(short_held.database());
  EXPECT_EQ(versions(raw), kCurrentVersions);
}

}  // namespace
}  // namespace qob::store
