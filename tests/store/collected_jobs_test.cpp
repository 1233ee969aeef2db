/*
 * Runs the collected-jobs store against a real database in a temporary folder. It covers inserting
 * CollectedJob values and reading them back as SavedJob rows, and the uniqueness rules that decide
 * whether an insert is refused and which stored row it clashes with. It also covers lookups by a
 * search card's identity or by URL, the newest-first list, and the JSON reply built from that
 * list. A refused insert succeeds with no row, while a statement that cannot run fails with one of
 * the store's fixed error texts. Some tests open their own connection to a missing or untyped
 * table to reach those failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/json.hpp"
#include "store/didaviz_store.hpp"
#include "store/store_support.hpp"

namespace qob::store {
namespace {

using testing::column;
using testing::exec_or_throw;
using testing::raw_connection;
using testing::TempFolder;

// Gives every job the same company and description, so each case states only the source, listing
// id, URL and title it varies.
CollectedJob job(std::string source, std::optional<std::string> external_id, std::string url,
                 std::string title = "Engineer") {
  CollectedJob out;
  out.source = std::move(source);
  out.external_id = std::move(external_id);
  out.canonical_url = std::move(url);
  out.title = std::move(title);
  out.company = "Acme";
  out.description = "Build things.";
  return out;
}

// Opens a fresh store per test. db_ is optional because the connection exists only once open_store
// has succeeded in SetUp. Because db_ is declared after temp_, it is destroyed first, so the
// connection closes before temp_ goes.
class CollectedJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(temp_.path());
    ASSERT_TRUE(opened) << opened.error();
    db_.emplace(std::move(*opened));
  }
  sqlite::Connection& db() { return *db_; }
  // insert_collected_job yields an error when the statement fails and an empty optional when a
  // duplicate is refused. This helper throws on either, so a setup step can never quietly store
  // nothing.
  SavedJob insert(const CollectedJob& j) {
    auto stored = insert_collected_job(db(), j);
    if (!stored || !*stored) throw std::runtime_error("insert did not store");
    return **stored;
  }
  // The query result is dereferenced unchecked, so count is only called where the table is known
  // to be readable.
  std::int64_t count() { return *db().query_i64("SELECT count(*) FROM collected_jobs"); }

  TempFolder temp_;
  std::optional<sqlite::Connection> db_;
};

// Besides the field-by-field match, note the renames: external_id comes back as source_external_id
// and posted_date as posted_at. A fresh row has equal created and updated times.
TEST_F(CollectedJobs, InsertReturnsTheStoredRowWithEqualMillisecondTimes) {
  CollectedJob full = job("seek", "12345", "https://www.example.test/job/12345");
  full.location = "Sydney NSW";
  full.employment_type = "Full time";
  full.salary = "$100k";
  full.posted_date = "2d ago";
  full.short_description = "Teaser";
  full.description = "  Line one\nline two \xE2\x80\x94 \xE8\x81\xB7\xE7\xBC\xBA\n";  // kept byte for byte

  auto stored = insert(full);
  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(stored.source, "seek");
  EXPECT_EQ(stored.source_external_id, "12345");
  EXPECT_EQ(stored.canonical_url, full.canonical_url);
  EXPECT_EQ(stored.title, full.title);
  EXPECT_EQ(stored.company, "Acme");
  EXPECT_EQ(stored.location, "Sydney NSW");
  EXPECT_EQ(stored.employment_type, "Full time");
  EXPECT_EQ(stored.salary, "$100k");
  EXPECT_EQ(stored.posted_at, "2d ago");
  EXPECT_EQ(stored.short_description, "Teaser");
  EXPECT_EQ(stored.description, full.description);
  // Requires millisecond precision in UTC: four-digit year, T, seconds, a dot, exactly three
  // digits, then Z. A time without the fraction or with an offset fails.
  EXPECT_TRUE(std::regex_match(stored.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << stored.created_at;
  EXPECT_EQ(stored.created_at, stored.updated_at);

  auto read = read_collected_job(db(), stored.id);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, stored);
}

// typeof reports the storage class, so an empty string would show as "text"; only a real NULL
// passes. Salary is never set by job(), so it is absent too.
TEST_F(CollectedJobs, AbsentOptionalsAreStoredAsNull) {
  CollectedJob bare = job("seek", std::nullopt, "https://example.test/job/1");
  bare.company.reset();
  auto stored = insert(bare);
  EXPECT_EQ(stored.source_external_id, std::nullopt);
  EXPECT_EQ(stored.company, std::nullopt);
  EXPECT_EQ(testing::rows(db(), "SELECT typeof(source_external_id), typeof(company), typeof(salary) FROM collected_jobs"),
            (std::vector<std::vector<std::string>>{{"null", "null", "null"}}));
}

// One stored job, then one more: is the second stored, and if not, which row holds
// the identity it clashed with?
struct UniquenessCase {
  const char* name;
  CollectedJob stored;
  CollectedJob next;
  // True when the second insert must add a row. False when it must be refused and
  // find_conflicting_job must name the first row.
  bool next_is_stored;
};

// The cases pin down two identities. A job with a listing id is unique by source plus id, whatever
// its URL. A job without one is unique by its exact URL among rows without ids, across all
// sources, and compared case-sensitively. Rows with an id never block an id-less job at the same
// URL, nor the other way round.
TEST_F(CollectedJobs, UniquenessFollowsTheTwoPartialIndexes) {
  const UniquenessCase cases[] = {
      {"same listing id, other URL", job("seek", "1", "https://a/1"), job("seek", "1", "https://a/other"), false},
      {"same listing id, same URL", job("seek", "1", "https://a/1"), job("seek", "1", "https://a/1"), false},
      {"other listing id, same URL", job("seek", "1", "https://a/1"), job("seek", "2", "https://a/1"), true},
      {"same listing id, other source", job("other", "1", "https://a/1"), job("seek", "1", "https://a/2"), true},
      {"no ids, same URL", job("seek", std::nullopt, "https://a/1"), job("seek", std::nullopt, "https://a/1"), false},
      {"no ids, same URL, other source", job("other", std::nullopt, "https://a/1"),
       job("seek", std::nullopt, "https://a/1"), false},
      {"no ids, other URL", job("seek", std::nullopt, "https://a/1"), job("seek", std::nullopt, "https://a/2"), true},
      {"stored has id, new has none, same URL", job("seek", "1", "https://a/1"),
       job("seek", std::nullopt, "https://a/1"), true},
      {"stored has none, new has id, same URL", job("seek", std::nullopt, "https://a/1"),
       job("seek", "1", "https://a/1"), true},
      {"URL differs only in case", job("seek", std::nullopt, "https://a/Job"),
       job("seek", std::nullopt, "https://a/job"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so rows from earlier cases cannot clash.
    exec_or_throw(db(), "DELETE FROM collected_jobs");
    auto first = insert(c.stored);

    // The lookup runs before the second insert, so it reports the row that insert will meet rather
    // than a row just added.
    auto conflict_before = find_conflicting_job(db(), c.next);
    ASSERT_TRUE(conflict_before) << conflict_before.error();
    EXPECT_EQ(conflict_before->has_value(), !c.next_is_stored);

    auto second = insert_collected_job(db(), c.next);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->has_value(), c.next_is_stored);
    EXPECT_EQ(count(), c.next_is_stored ? 2 : 1);
    if (!c.next_is_stored) {
      ASSERT_TRUE(conflict_before->has_value());
      // The conflicting row must equal the first row in every field, not merely share its id.
      EXPECT_EQ(**conflict_before, first);
    }
  }
}

TEST_F(CollectedJobs, ConflictIsTheRowHoldingTheIdentityNotJustAnyMatchingUrl) {
  // Both stored rows share the new job's URL; only the one without a listing id
  // blocks the insert, and it came from another source.
  auto with_id = insert(job("seek", "77", "https://a/shared"));
  // This row is stored even though the URL is taken, because the first row has a listing id and so
  // sits outside the URL identity.
  auto without_id = insert(job("other", std::nullopt, "https://a/shared"));
  auto next = job("seek", std::nullopt, "https://a/shared");
  auto refused = insert_collected_job(db(), next);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->has_value());
  auto conflict = find_conflicting_job(db(), next);
  ASSERT_TRUE(conflict && conflict->has_value());
  EXPECT_EQ((*conflict)->id, without_id.id);
  EXPECT_NE((*conflict)->id, with_id.id);

  // With a listing id the URL plays no part.
  auto by_id = find_conflicting_job(db(), job("seek", "77", "https://a/elsewhere"));
  ASSERT_TRUE(by_id && by_id->has_value());
  EXPECT_EQ((*by_id)->id, with_id.id);
}

// A search card names a stored job by its external id when it has one (the URL then
// plays no part), else by its exact URL; always within its own source.
TEST_F(CollectedJobs, StoredJobByIdentityFollowsTheCardsRule) {
  // Unlike the uniqueness rules, a card lookup stays within its source even for URL matches.
  // Without a card id, it also matches stored rows that do have an id.
  struct Case {
    const char* name;
    std::vector<CollectedJob> stored;
    std::optional<std::string> card_id;
    std::string card_url;
    std::optional<std::size_t> found;  // index into `stored`
  };
  // The cases contrast both paths. With a card id, only a row of the same source and id matches;
  // an id-less row at the card's URL does not. Without a card id, the URL must match exactly, with
  // no case folding or trailing-slash trimming. When two rows share the URL, the one with the
  // later created_at wins.
  const Case cases[] = {
      {"same id under another URL", {job("seek", "77", "https://a/old")}, "77", "https://a/new", 0},
      {"same id, other source", {job("other", "77", "https://a/new")}, "77", "https://a/new", std::nullopt},
      {"card id, stored row without one at the card's URL", {job("seek", std::nullopt, "https://a/new")}, "77",
       "https://a/new", std::nullopt},
      {"no card id, stored row with an id at the URL", {job("seek", "5", "https://a/new")}, std::nullopt,
       "https://a/new", 0},
      {"no card id, URL differs in case", {job("seek", std::nullopt, "https://a/New")}, std::nullopt,
       "https://a/new", std::nullopt},
      {"no card id, URL differs by a slash", {job("seek", std::nullopt, "https://a/new/")}, std::nullopt,
       "https://a/new", std::nullopt},
      {"no card id, other source at the URL", {job("other", std::nullopt, "https://a/new")}, std::nullopt,
       "https://a/new", std::nullopt},
      {"no card id, two rows at the URL: the newest",
       {job("seek", "5", "https://a/new", "older"), job("seek", std::nullopt, "https://a/new", "newer")},
       std::nullopt, "https://a/new", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_or_throw(db(), "DELETE FROM collected_jobs");
    std::vector<SavedJob> rows;
    for (const auto& j : c.stored) rows.push_back(insert(j));
    // Distinct times, later inserts newer, whatever the clock did.
    exec_or_throw(db(), "UPDATE collected_jobs SET created_at = printf('2024-01-01T00:00:%02d.000Z', id)");
    // The rows are re-read after the UPDATE, so the expected values carry the rewritten
    // created_at. The copies returned by insert would differ in that field.
    for (auto& row : rows) row = *read_collected_job(db(), row.id);

    // The source is always "seek", the source of most cases' stored jobs; cases with "other" check
    // that nothing crosses sources.
    auto found = find_stored_job_by_identity(db(), "seek", c.card_id, c.card_url);
    ASSERT_TRUE(found) << found.error();
    if (c.found) {
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ(**found, rows[*c.found]);
    } else {
      EXPECT_FALSE(found->has_value());
    }
  }
}

// A single-row read reports kReadJobError, and every multi-row read (list, conflict, identity)
// reports kReadJobsError.
TEST_F(CollectedJobs, ReadAndListFailWithTheirTexts) {
  auto missing = read_collected_job(db(), 424242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kReadJobError);

  // A row holding a blob where text belongs does not map.
  auto kept = insert(job("seek", "1", "https://a/1"));
  // The values fill all fourteen columns by position, so X'00ff' lands in title. Row 50 has
  // listing id "2", which the later lookups with id "2" reach.
  exec_or_throw(db(), "INSERT INTO collected_jobs VALUES (50, 'seek', '2', 'https://a/2', X'00ff', NULL, NULL, NULL,"
                      " NULL, NULL, NULL, 'd', 'c', 'c')");
  auto bad = read_collected_job(db(), 50);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kReadJobError);
  // The good row still reads by id, because reading one row touches no other. The list, which
  // reads every row, fails.
  EXPECT_TRUE(read_collected_job(db(), kept.id));
  auto listed = list_collected_jobs(db());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kReadJobsError);
  // The lookup by listing id "2" reaches the unreadable row and fails, rather than skipping it or
  // reporting no conflict. The URL "x" matches nothing.
  auto conflict = find_conflicting_job(db(), job("seek", "2", "x"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), kReadJobsError);
  auto by_identity = find_stored_job_by_identity(db(), "seek", "2", "x");
  ASSERT_FALSE(by_identity);
  EXPECT_EQ(by_identity.error(), kReadJobsError);
}

// A collection run reads only the rows of its own URLs: an unreadable row elsewhere
// fails the full list but not that read; one under a URL of the run fails both.
TEST_F(CollectedJobs, NewestByUrlReadsOnlyTheRowsOfItsUrls) {
  auto older = insert(job("seek", "1", "https://a/same", "older"));
  auto newer = insert(job("seek", "2", "https://a/same", "newer"));
  insert(job("seek", "3", "https://a/other", "other"));
  // The older row gets the earlier time and every other row the later one. Of the two rows at the
  // shared URL, the second one inserted is therefore newest.
  exec_or_throw(db(), "UPDATE collected_jobs SET created_at = CASE id WHEN " + std::to_string(older.id) +
                          " THEN '2024-01-01T00:00:00.001Z' ELSE '2024-01-01T00:00:00.002Z' END");
  // The broken row holds a blob title under its own URL, so only reads that include that URL touch
  // it.
  exec_or_throw(db(), "INSERT INTO collected_jobs VALUES (50, 'seek', '50', 'https://a/broken', X'00ff', NULL, NULL,"
                      " NULL, NULL, NULL, NULL, 'd', '2024-01-01T00:00:00.009Z', 'c')");
  ASSERT_FALSE(list_collected_jobs(db()));

  // Each URL with a row yields one entry. The repeated URL gives no duplicate, and the URL with no
  // row gives no entry.
  auto found = newest_jobs_by_url(db(), {"https://a/same", "https://a/missing", "https://a/same"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->at("https://a/same").id, newer.id);

  auto broken = newest_jobs_by_url(db(), {"https://a/same", "https://a/broken"});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), kReadJobsError);
}

// A statement that cannot run must come back as kSaveJobError, never as an empty "refused" result.
// This holds both when preparing fails and when the write itself is rejected.
TEST_F(CollectedJobs, InsertIntoABrokenTableIsASaveFailureNotARefusal) {
  // A connection to a file without the jobs table: the statement cannot even be prepared.
  TempFolder other;
  auto bare = raw_connection(other.database());
  auto stored = insert_collected_job(bare, job("seek", "1", "https://a/1"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), kSaveJobError);

  // A store that may not be written: an ordinary failure, reported as such.
  exec_or_throw(db(), "PRAGMA query_only = ON");
  auto failed = insert_collected_job(db(), job("seek", "1", "https://a/1"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kSaveJobError);
  // Writes are switched back on, and count shows the rejected insert left no row.
  exec_or_throw(db(), "PRAGMA query_only = OFF");
  EXPECT_EQ(count(), 0);
}

// Order follows created_at descending, not id or insertion order. b gets the latest time, c the
// middle and a the earliest, giving second, third, first.
TEST_F(CollectedJobs, ListIsNewestFirstAndEmptyWhenNothingIsStored) {
  auto empty = list_collected_jobs(db());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto a = insert(job("seek", "1", "https://a/1", "first"));
  auto b = insert(job("seek", "2", "https://a/2", "second"));
  auto c = insert(job("seek", "3", "https://a/3", "third"));
  // Distinct times, so the order is fixed whatever the clock did during the inserts.
  exec_or_throw(db(), "UPDATE collected_jobs SET created_at = CASE id WHEN " + std::to_string(a.id) +
                          " THEN '2024-01-01T00:00:00.001Z' WHEN " + std::to_string(b.id) +
                          " THEN '2024-01-01T00:00:00.003Z' ELSE '2024-01-01T00:00:00.002Z' END");
  auto listed = list_collected_jobs(db());
  ASSERT_TRUE(listed);
  std::vector<std::string> titles;
  for (const auto& j : *listed) titles.push_back(j.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"second", "third", "first"}));
}

// Given a folder, saved_job_list_json opens the store itself. The inner block closes the writing
// connection first.
TEST(SavedJobList, LoadsFromTheDataFolderAndPassesOpenFailuresOn) {
  TempFolder temp;
  {
    auto db = open_store(temp.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_collected_job(*db, job("seek", "1", "https://a/1")));
  }
  auto reply = saved_job_list_json(temp.path());
  ASSERT_TRUE(reply) << reply.error();
  auto list = json::parse(*reply);
  ASSERT_TRUE(list) << *reply;
  ASSERT_EQ(list->root()["jobs"].size(), 1u);
  EXPECT_EQ(list->root()["jobs"][0]["canonicalUrl"], "https://a/1");

  // A directory occupies the path the store file would take, so opening fails, and the failure is
  // passed on as kOpenError.
  std::filesystem::create_directories(temp.path() / "blocked" / "qob.sqlite3");
  auto blocked = saved_job_list_json(temp.path() / "blocked");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kOpenError);
}

// The reply as the JSON writer forms it from the listed jobs.
std::string written_from_list(sqlite::Connection& connection) {
  // Throws so a failing list stops the calling test, instead of comparing against an empty text.
  auto jobs = list_collected_jobs(connection);
  if (!jobs) throw std::runtime_error(jobs.error());
  return json::dump(to_json(SavedJobList{std::move(*jobs)}));
}

// Given a connection, saved_job_list_json produces the reply directly. It must match json::dump of
// the listed jobs byte for byte, over escapes, invalid UTF-8, embedded NULs, very long texts and
// extreme ids.
TEST_F(CollectedJobs, StreamedReplyIsTheWritersFormByteForByte) {
  std::string every_escape;
  // All control bytes 0x00 to 0x1f, then quote, backslash, slash and DEL: every byte whose
  // escaping the two writers could treat differently.
  for (int c = 0; c < 0x20; ++c) every_escape += static_cast<char>(c);
  every_escape += "\"\\/\x7f";
  const std::string invalid_utf8 = "\x80|\xC0\x80|\xE2\x82" "A|\xED\xA0\x80|\xF4\x90\x80\x80|\xF5|\xFF|\xF0\x9F\x98";
  std::string long_mix;
  while (long_mix.size() < 262144) long_mix += "Caf\xC3\xA9 \"crew\"\n\t\\ \xF0\x9F\x98\x80 \x01\xC3 ";
  long_mix.resize(262144);  // ends inside a sequence

  std::vector<CollectedJob> corpus;
  CollectedJob bare = job("seek", std::nullopt, "https://a/bare", "");  // every optional column NULL
  bare.company.reset();
  bare.description.clear();
  corpus.push_back(bare);
  CollectedJob escapes = job("seek", "e", "https://a/" + every_escape, "Title " + every_escape);
  escapes.company = every_escape;
  // Built with an explicit length of 20, so both NUL bytes are kept instead of the literal being
  // cut at the first one.
  escapes.salary = std::string("NUL \0 in the middle\0", 20);
  escapes.short_description = "";
  escapes.description = every_escape + every_escape;
  corpus.push_back(escapes);
  // The source, listing id, URL and title are invalid too, so no field goes unchecked for bad
  // bytes.
  CollectedJob broken = job("seek\xFF", invalid_utf8, invalid_utf8, invalid_utf8);
  broken.location = invalid_utf8;
  broken.employment_type = "\xC3";
  broken.posted_date = "2024\xE2\x80\x94" "2025";
  broken.description = invalid_utf8 + invalid_utf8;
  corpus.push_back(broken);
  // Long descriptions: mixed, and ones that grow six- and twofold when escaped.
  for (const std::string& description : {long_mix, std::string(262144, '\x01'), std::string(262144, '"')}) {
    // Listing ids and URLs are numbered by the corpus size (3, 4, 5), so the three big jobs never
    // clash under either identity.
    CollectedJob big = job("seek", std::to_string(corpus.size()), "https://a/big" + std::to_string(corpus.size()));
    big.description = description;
    big.short_description = description.substr(0, 300);
    corpus.push_back(big);
  }
  for (const auto& j : corpus) insert(j);
  // Distinct times, newest last inserted; and ids at both ends of the range.
  exec_or_throw(db(), "UPDATE collected_jobs SET created_at = printf('2024-01-01T00:00:%02d.000Z', id)");
  // Row 1 moves to the largest 64-bit id and row 2 to the smallest. The minimum is written as max
  // minus 1 because the bare literal 9223372036854775808 exceeds SQLite's integer range and would
  // become a real.
  exec_or_throw(db(), "UPDATE collected_jobs SET id = 9223372036854775807 WHERE id = 1");
  exec_or_throw(db(), "UPDATE collected_jobs SET id = -9223372036854775807 - 1 WHERE id = 2");

  auto streamed = saved_job_list_json(db());
  ASSERT_TRUE(streamed) << streamed.error();
  const std::string expected = written_from_list(db());
  // The three big descriptions alone give at least 262144 × (1 + 6 + 2) = 9 × 262144 bytes once
  // escaped. Exceeding that proves the long escaped texts are really in the reply.
  ASSERT_GT(expected.size(), 262144u * 9);
  // Compared by hand: a failure shows where the texts part instead of both whole.
  const auto differs = static_cast<std::size_t>(
      std::mismatch(streamed->begin(), streamed->end(), expected.begin(), expected.end()).first - streamed->begin());
  EXPECT_EQ(streamed->size(), expected.size());
  EXPECT_TRUE(*streamed == expected)
      << "first difference at byte " << differs << ": " << ::testing::PrintToString(streamed->substr(differs, 80))
      << " instead of " << ::testing::PrintToString(expected.substr(std::min(differs, expected.size()), 80));
  // Both extremes must be printed exactly as integers, not rounded through a double.
  EXPECT_NE(streamed->find("\"id\":9223372036854775807,"), std::string::npos);
  EXPECT_NE(streamed->find("\"id\":-9223372036854775808,"), std::string::npos);

  exec_or_throw(db(), "DELETE FROM collected_jobs");
  auto empty = saved_job_list_json(db());
  ASSERT_TRUE(empty) << empty.error();
  // With no rows, the reply is the bare empty array form, and it matches the writer's.
  EXPECT_EQ(*empty, "{\"jobs\":[]}");
  EXPECT_EQ(*empty, written_from_list(db()));
}

TEST(SavedJobReply, ARowThatDoesNotMapFailsTheWholeReplyAsTheListDoes) {
  // A table without types or constraints holds whatever a damaged or foreign file
  // might: each case puts one value where the row reader refuses it, in the oldest
  // row, so the good rows before it have been written already.
  struct Case {
    const char* column;
    const char* value;
  };
  const Case cases[] = {
      {"title", "NULL"},        {"title", "5"},          {"description", "X'00'"}, {"created_at", "NULL"},
      {"salary", "1.5"},        {"company", "X'41'"},    {"source_external_id", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    TempFolder temp;
    auto db = raw_connection(temp.database());
    // The columns have no types or constraints, so any storage class can be put where the row
    // reader expects text.
    exec_or_throw(db, "CREATE TABLE collected_jobs (id INTEGER PRIMARY KEY, source, source_external_id, canonical_url,"
                      " title, company, location, employment_type, salary, posted_at, short_description, description,"
                      " created_at, updated_at)");
    for (int id = 1; id <= 3; ++id) {
      // The created_at texts sort by id, so row 1 is the oldest, listed last, and written after
      // the good rows.
      exec_or_throw(db, "INSERT INTO collected_jobs VALUES (" + std::to_string(id) +
                            ", 'seek', NULL, 'u', 't', NULL, NULL, NULL, NULL, NULL, NULL, 'd', '2024-0" +
                            std::to_string(id) + "', 'c')");
    }
    // Before the damage, the streamed and written replies agree, so the later failure comes from
    // the one bad value alone.
    auto good = saved_job_list_json(db);
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(*good, written_from_list(db));

    exec_or_throw(db, std::string("UPDATE collected_jobs SET ") + c.column + " = " + c.value + " WHERE id = 1");
    auto bad = saved_job_list_json(db);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), kReadJobsError);
    auto listed = list_collected_jobs(db);
    ASSERT_FALSE(listed);
    // The list and the reply fail with the same text for the same bad row.
    EXPECT_EQ(listed.error(), bad.error());
  }

  // A file without the table: the statement cannot even be prepared.
  TempFolder empty;
  auto bare = raw_connection(empty.database());
  auto missing = saved_job_list_json(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kReadJobsError);
}

TEST(JobJson, WritesEveryKeyInOrderWithNullForAbsentValues) {
  SavedJob saved;
  saved.id = 7;
  saved.source = "seek";
  saved.canonical_url = "https://a/7";
  saved.title = "Chef \"head\"";
  saved.location = "Perth";
  saved.description = "Line\n\x01\xE8\x81\xB7";
  saved.created_at = "2024-01-01T00:00:00.000Z";
  saved.updated_at = "2024-01-01T00:00:00.000Z";
  EXPECT_EQ(json::dump(to_json(saved)),
            "{\"id\":7,\"source\":\"seek\",\"sourceExternalId\":null,\"canonicalUrl\":\"https://a/7\","
            "\"title\":\"Chef \\\"head\\\"\",\"company\":null,\"location\":\"Perth\",\"employmentType\":null,"
            "\"salary\":null,\"postedAt\":null,\"shortDescription\":null,\"description\":\"Line\\n\\u0001\xE8\x81\xB7\","
            "\"createdAt\":\"2024-01-01T00:00:00.000Z\",\"updatedAt\":\"2024-01-01T00:00:00.000Z\"}");

  CollectedJob collected = job("seek", "9", "https://a/9");
  collected.posted_date = "today";
  EXPECT_EQ(json::dump(to_json(collected)),
            "{\"source\":\"seek\",\"externalId\":\"9\",\"canonicalUrl\":\"https://a/9\",\"title\":\"Engineer\","
            "\"company\":\"Acme\",\"location\":null,\"employmentType\":null,\"salary\":null,\"postedDate\":\"today\","
            "\"shortDescription\":null,\"description\":\"Build things.\"}");

  SavedJobList list{{saved, saved}};
  list.jobs[1].id = 8;
  std::string whole = json::dump(to_json(list));
  // rfind from position 0 can only match at the start, so this checks the prefix: the jobs array
  // opens with id 7.
  EXPECT_EQ(whole.rfind("{\"jobs\":[{\"id\":7,", 0), 0u);
  EXPECT_NE(whole.find("},{\"id\":8,"), std::string::npos);
  // An empty list still writes the jobs key with an empty array.
  EXPECT_EQ(json::dump(to_json(SavedJobList{})), "{\"jobs\":[]}");
}

}  // namespace
}  // namespace qob::store
