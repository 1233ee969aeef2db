/*
 * Exercises the Job Scan Profile store and the AI transfer consent flag against a real store in a
 * temporary folder. The fixture holds two connections to one database: db goes through the store
 * API under test, while raw reads tables and plants faults with plain SQL. The tests cover the
 * order and limits of save validation, how evidence rows are shared by content and scrubbed when
 * no Profile uses them, the rules for selecting and archiving, and the JSON layout. They also
 * check that each failing call leaves the snapshot of written tables unchanged.
 */
#include "scan/job_scan_profiles.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "scan/ai_transfer_consent.hpp"
#include "scan/saved_reviews.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"
#include "store/store_support.hpp"

namespace qob::scan {
namespace {

using store::testing::column;
using store::testing::exec_or_throw;
using store::testing::raw_connection;
using store::testing::rows;
using store::testing::TempFolder;
using Rows = std::vector<std::vector<std::string>>;

const std::string kIdeographicSpace = "\xE3\x80\x80";  // U+3000
const std::string kEmSpace = "\xE2\x80\x83";           // U+2003
const std::string kWord = "\xE8\xAA\x9E";              // 語, three bytes

// Counts pieces, not bytes: repeat(kWord, 128) is 384 bytes yet 128 characters, which the name
// cases use to show that the 128 name limit counts characters rather than bytes.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class ProfilesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so the temporary folder exists before db opens the
  // store in it and before raw connects to the same database file.
  TempFolder temp;
  sqlite::Connection db = open();
  sqlite::Connection raw = raw_connection(temp.database());

  // Throws rather than returning a Result, so a fixture that cannot open its store fails at once.
  sqlite::Connection open() { return store::testing::open_store_or_throw(temp.path()); }

  // Throws the store's error text instead of returning a Result, so setup steps read as plain
  // values; supplemental defaults to empty and language to English.
  JobScanProfile save(std::optional<std::int64_t> id, std::string name, std::string cv, std::string supplemental = "",
                      ReviewLanguage language = ReviewLanguage::en) {
    auto saved = save_profile(db, id, ProfileInput{std::move(name), std::move(cv), std::move(supplemental), language});
    if (!saved) throw std::runtime_error(saved.error());
    return *saved;
  }

  // "id|cv|supplemental|content_hash" of every evidence row.
  std::vector<std::string> evidence() {
    // Joins the four columns with '|' so each row becomes one string that can be compared against
    // live() or scrubbed().
    return column(raw, "SELECT id||'|'||cv||'|'||supplemental||'|'||content_hash FROM candidate_evidence ORDER BY id");
  }
  // A row still in use keeps its texts, and its stored hash equals compute_content_hash of them.
  std::string live(std::int64_t id, const std::string& cv, const std::string& supplemental) {
    return std::to_string(id) + "|" + cv + "|" + supplemental + "|" + store::compute_content_hash(cv, supplemental);
  }
  // A scrubbed row keeps its id and hash but not its CV: the expected string has an empty cv
  // field, then the hash in the two fields after it.
  std::string scrubbed(std::int64_t id, const std::string& cv, const std::string& supplemental) {
    std::string hash = store::compute_content_hash(cv, supplemental);
    return std::to_string(id) + "||" + hash + "|" + hash;
  }
  // Everything a save could have written.
  Rows snapshot() {
    // Evidence rows come first, then Profile rows, then one row holding the selected Profile id or
    // 'none'; the .at(0) throws if the selection row is gone, so a fault that removes it must be
    // undone before the next snapshot.
    auto out = rows(raw, "SELECT id, cv, supplemental, content_hash FROM candidate_evidence ORDER BY id");
    for (auto& row : rows(raw, "SELECT id, name, evidence_id, language, archived FROM job_scan_profiles ORDER BY id")) {
      out.push_back(row);
    }
    out.push_back({column(raw, "SELECT ifnull(profile_id, 'none') FROM selected_job_scan_profile").at(0)});
    return out;
  }
};

// The unknown-id cases show the order: id 99 with a bad CV still reports the CV error, so texts
// are judged before the store is read, and only valid texts with an unknown id give
// kProfileMissing.
TEST_F(ProfilesTest, SaveJudgesNameThenCvThenSupplementalBeforeReadingAnything) {
  const JobScanProfile kept = save(std::nullopt, "Kept", "Kept CV");
  const std::string fine_cv = "CV";
  struct Case {
    const char* what;
    std::optional<std::int64_t> id;
    std::string name, cv, supplemental;
    std::string error;        // empty: saved
    std::string stored_name;  // when saved
  };
  // Names are measured after trimming Unicode blanks such as U+3000, so 130 characters of padding
  // and letters store as 128 'a'. The CV may be 262,144 bytes and the supplemental 65,536, each
  // refused one byte over. A blank CV is refused, but a blank supplemental is kept as "  ".
  const Case cases[] = {
      {"128 characters padded with U+3000", std::nullopt, kIdeographicSpace + repeat("a", 128) + kIdeographicSpace,
       fine_cv, "", "", repeat("a", 128)},
      {"129 characters", std::nullopt, repeat("a", 129), fine_cv, "", std::string(kProfileNameError), ""},
      {"128 three-byte characters", std::nullopt, repeat(kWord, 128), fine_cv, "", "", repeat(kWord, 128)},
      {"blank name", std::nullopt, " \t" + kIdeographicSpace, fine_cv, "", std::string(kProfileNameError), ""},
      {"CV of U+2003 only", std::nullopt, "n", kEmSpace, "", std::string(kProfileCvError), ""},
      {"CV of 262,144 bytes", std::nullopt, "n", repeat("c", 262'144), "", "", "n"},
      {"CV of 262,145 bytes", std::nullopt, "n", repeat("c", 262'145), "", std::string(kProfileCvError), ""},
      {"supplemental of 65,536 bytes", std::nullopt, "n", fine_cv, repeat("s", 65'536), "", "n"},
      {"supplemental of 65,537 bytes", std::nullopt, "n", fine_cv, repeat("s", 65'537),
       std::string(kProfileSupplementalError), ""},
      {"blank supplemental", std::nullopt, "n", "CV 2", "  ", "", "n"},
      {"bad name and bad CV", std::nullopt, "", "", repeat("s", 65'537), std::string(kProfileNameError), ""},
      {"unknown id with a bad CV", 99, "n", "", "", std::string(kProfileCvError), ""},
      {"unknown id", 99, "n", fine_cv, "", std::string(kProfileMissing), ""},
      {"edit with a bad supplemental", kept.id, "n", fine_cv, repeat("s", 65'537),
       std::string(kProfileSupplementalError), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the call so a refused save can be shown to have written nothing: no evidence
    // row, no Profile row, no selection change.
    const Rows before = snapshot();
    auto saved = save_profile(db, c.id, ProfileInput{c.name, c.cv, c.supplemental, ReviewLanguage::en});
    if (!c.error.empty()) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_EQ(snapshot(), before);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->name, c.stored_name);
    EXPECT_EQ(saved->cv, c.cv) << "texts are stored untrimmed";
    EXPECT_EQ(saved->supplemental, c.supplemental);
    // Reads the name back through raw, so the trimmed form is shown to be what the table holds and
    // not only what the returned struct says.
    EXPECT_EQ(column(raw, "SELECT name FROM job_scan_profiles WHERE id = " + std::to_string(saved->id)),
              std::vector<std::string>{c.stored_name});
  }
}

// Evidence is looked up by the hash of both texts, so an edit that returns to earlier texts gets
// the earlier row back rather than a new one.
TEST_F(ProfilesTest, EvidenceIsSharedByContentScrubbedWhenUnusedAndFoundAgainByItsHash) {
  // Two Profiles with identical texts share one evidence row.
  const JobScanProfile a = save(std::nullopt, "A", "CV one", "extra");
  const JobScanProfile b = save(std::nullopt, "B", "CV one", "extra", ReviewLanguage::zh_tw);
  // Name and language are not part of the content: A in English and B in zh_tw still share one
  // row.
  EXPECT_EQ(a.evidence_id, b.evidence_id);
  EXPECT_EQ(a.content_hash, store::compute_content_hash("CV one", "extra"));
  const std::int64_t shared = a.evidence_id;

  // A moves away; B still uses the shared row, which stays live.
  const JobScanProfile a2 = save(a.id, "A", "CV two");
  // "CV two" hashes differently, so A gets a new row; the old one stays live while B still refers
  // to it.
  EXPECT_NE(a2.evidence_id, shared);
  EXPECT_EQ(evidence(),
            (std::vector<std::string>{live(shared, "CV one", "extra"), live(a2.evidence_id, "CV two", "")}));

  // B moves away too: the shared row is scrubbed, its id and hash kept.
  const JobScanProfile b2 = save(b.id, "B", "CV three");
  // Once no Profile refers to the shared row it is scrubbed, yet it keeps its id and its place in
  // id order.
  EXPECT_EQ(evidence(), (std::vector<std::string>{scrubbed(shared, "CV one", "extra"),
                                                  live(a2.evidence_id, "CV two", ""),
                                                  live(b2.evidence_id, "CV three", "")}));

  // Back to the first texts: the same id, live again; B's second row is now unused.
  const JobScanProfile b3 = save(b.id, "B", "CV one", "extra", ReviewLanguage::zh_tw);
  // The hash of "CV one" and "extra" finds the scrubbed row and refills it; b2's row, now used by
  // nobody, is scrubbed in turn.
  EXPECT_EQ(b3.evidence_id, shared);
  EXPECT_EQ(b3.cv, "CV one");
  EXPECT_EQ(b3.supplemental, "extra");
  EXPECT_EQ(evidence(), (std::vector<std::string>{live(shared, "CV one", "extra"), live(a2.evidence_id, "CV two", ""),
                                                  scrubbed(b2.evidence_id, "CV three", "")}));

  // White space around a text is content: a new row and hash.
  const JobScanProfile c = save(std::nullopt, "C", "CV one ", "extra");
  // "CV one " with a trailing space hashes differently, so texts are not trimmed before hashing.
  EXPECT_NE(c.evidence_id, shared);
  EXPECT_NE(c.content_hash, b3.content_hash);

  // An archived Profile still refers to its evidence: a later save does not scrub it.
  ASSERT_TRUE(set_profile_archived(db, a.id, true));
  // C leaving its row sets off a scrub, yet a2's row survives because archived A still refers to
  // it.
  save(c.id, "C", "CV four");
  EXPECT_EQ(column(raw, "SELECT cv FROM candidate_evidence WHERE id = " + std::to_string(a2.evidence_id)),
            std::vector<std::string>{"CV two"});

  // An archived Profile may be edited and stays archived.
  const JobScanProfile a3 = save(a.id, "A renamed", "CV two");
  // Same texts as a2, so the evidence id is unchanged and only the name moves.
  EXPECT_TRUE(a3.archived);
  EXPECT_EQ(a3.evidence_id, a2.evidence_id);
}

TEST_F(ProfilesTest, ContentHashIsComputedFromTheTextsReadNotTheStoredColumn) {
  const JobScanProfile a = save(std::nullopt, "A", "CV", "more");
  // Overwrites every stored hash with a value that no text hashes to.
  exec_or_throw(raw, "UPDATE candidate_evidence SET content_hash = 'v1:stale'");
  auto loaded = load_profile(db, a.id);
  ASSERT_TRUE(loaded);
  // load_profile still reports the real hash, so the stored content_hash column is not what
  // readers return.
  EXPECT_EQ(loaded->content_hash, store::compute_content_hash("CV", "more"));
}

// A selection must name an active Profile; an archived, unknown or negative id is refused and
// leaves nothing selected. check_selected_profile compares the evidence id and language a page
// showed with the current ones, so an edit that changes either makes the page stale.
TEST_F(ProfilesTest, SelectionNamesOneActiveProfileAndGuardsAgainstAStalePage) {
  auto empty = list_profiles(db);
  ASSERT_TRUE(empty);
  // Even with no Profiles the JSON carries both keys, with selectedId null.
  EXPECT_EQ(json::dump(to_json(*empty)), R"({"profiles":[],"selectedId":null})");
  EXPECT_EQ(load_selected_profile(db).error(), kNoSelectedProfile);

  const JobScanProfile a = save(std::nullopt, "A", "CV a", "", ReviewLanguage::zh_tw);
  const JobScanProfile b = save(std::nullopt, "B", "CV b");
  ASSERT_TRUE(set_profile_archived(db, b.id, true));
  for (std::int64_t id : {b.id, std::int64_t{99}, std::int64_t{-1}}) {
    SCOPED_TRACE(id);
    // b is archived, 99 is unknown and -1 is not a valid id; each gets the same message.
    EXPECT_EQ(select_profile(db, id).error(), kChooseActiveProfile);
    EXPECT_EQ(list_profiles(db)->selected_id, std::nullopt);
  }

  ASSERT_TRUE(select_profile(db, a.id));
  ASSERT_TRUE(select_profile(db, a.id)) << "selecting the selected Profile again succeeds";
  // Passes what the page shows; a match returns the texts, evidence id and language a Scan needs.
  auto selected = check_selected_profile(db, a.evidence_id, ReviewLanguage::zh_tw);
  ASSERT_TRUE(selected);
  EXPECT_EQ(*selected, (SelectedProfile{"CV a", "", a.evidence_id, ReviewLanguage::zh_tw}));

  // The page still shows the older evidence or language.
  const JobScanProfile a2 = save(a.id, "A", "CV a, edited", "", ReviewLanguage::zh_tw);
  // The edit moved A to a new evidence row, so the old id no longer matches though A is still
  // selected.
  EXPECT_EQ(check_selected_profile(db, a.evidence_id, ReviewLanguage::zh_tw).error(), kSelectedProfileChanged);
  EXPECT_TRUE(check_selected_profile(db, a2.evidence_id, ReviewLanguage::zh_tw));
  save(a.id, "A", "CV a, edited", "", ReviewLanguage::en);
  // Same texts but another language: the evidence id still matches, the language does not.
  EXPECT_EQ(check_selected_profile(db, a2.evidence_id, ReviewLanguage::zh_tw).error(), kSelectedProfileChanged);
  EXPECT_EQ(list_profiles(db)->selected_id, a.id) << "an edit keeps the selection";
  ASSERT_TRUE(set_profile_archived(db, a.id, false));
  EXPECT_EQ(list_profiles(db)->selected_id, a.id) << "restoring an active Profile keeps the selection";

  // Archiving the selected Profile leaves none selected; restoring does not select it.
  ASSERT_TRUE(set_profile_archived(db, a.id, true));
  // Archiving the selected Profile clears the selection.
  EXPECT_EQ(list_profiles(db)->selected_id, std::nullopt);
  EXPECT_EQ(check_selected_profile(db, a2.evidence_id, ReviewLanguage::en).error(), kNoSelectedProfile);
  ASSERT_TRUE(set_profile_archived(db, a.id, true)) << "archiving an archived Profile succeeds";
  ASSERT_TRUE(set_profile_archived(db, a.id, false));
  ASSERT_TRUE(set_profile_archived(db, a.id, false)) << "restoring an active Profile succeeds";
  auto list = list_profiles(db);
  ASSERT_TRUE(list);
  // Restoring a does not bring back the selection it lost.
  EXPECT_EQ(list->selected_id, std::nullopt);

  // Active first, then archived, each by id.
  const JobScanProfile c = save(std::nullopt, "C", "CV c");
  list = list_profiles(db);
  ASSERT_TRUE(list);
  std::vector<std::pair<std::int64_t, bool>> order;
  for (const auto& profile : list->profiles) order.emplace_back(profile.id, profile.archived);
  // Active Profiles come first by id, then archived ones: a (1) and c (3) before b (2).
  EXPECT_EQ(order, (std::vector<std::pair<std::int64_t, bool>>{{a.id, false}, {c.id, false}, {b.id, true}}));

  for (bool archived : {true, false}) {
    // Archiving and restoring an unknown id give the same message.
    EXPECT_EQ(set_profile_archived(db, 99, archived).error(), kProfileMissing);
  }
}

// Key order is fixed and not alphabetical: contentHash first, then id, name, evidenceId, cv,
// supplemental, language and archived. zh_tw is written as "zh-TW" and embedded quotes are
// escaped. Both ids are 1 because this is the first Profile and evidence row in a fresh store.
TEST_F(ProfilesTest, ProfileIsWrittenWithItsKeysInOrder) {
  const JobScanProfile a = save(std::nullopt, "A", "CV \"quoted\"", "", ReviewLanguage::zh_tw);
  ASSERT_TRUE(select_profile(db, a.id));
  EXPECT_EQ(json::dump(to_json(*list_profiles(db))),
            R"({"profiles":[{"contentHash":")" + a.content_hash +
                R"(","id":1,"name":"A","evidenceId":1,"cv":"CV \"quoted\"","supplemental":"","language":"zh-TW",)"
                R"("archived":false}],"selectedId":1})");
}

// Each fault ends with kProfileStoreError rather than the database's own message, and with the
// snapshot as before, so the writes inside one call are undone together.
TEST_F(ProfilesTest, StoreFailuresGiveTheStoreTextAndLeaveEverythingAsItWas) {
  const JobScanProfile a = save(std::nullopt, "A", "CV a");
  const JobScanProfile b = save(std::nullopt, "B", "CV b");
  ASSERT_TRUE(select_profile(db, a.id));

  // Each fault is made with plain SQL, then undone before the next.
  struct Case {
    const char* what;
    std::string fault, undo;
    std::function<Result<void>()> call;
  };
  // Keeps only success or failure, so calls returning a Profile, a list or nothing all fit one
  // std::function slot.
  auto as_void = [](auto result) -> Result<void> {
    if (!result) return result.failure();
    return {};
  };
  // The scrub trigger fires only when cv is set to '', so A's new evidence row is written first;
  // the equal snapshot then shows that row undone too. The 'EN' cases switch off CHECK constraints
  // on raw to store a language the schema forbids, and listing, editing and checking the selection
  // each fail on it.
  const Case cases[] = {
      {"a Profile insert refused",
       "CREATE TRIGGER t BEFORE INSERT ON job_scan_profiles BEGIN SELECT RAISE(ABORT, 'no'); END", "DROP TRIGGER t",
       [&] { return as_void(save_profile(db, std::nullopt, {"C", "new CV", "", ReviewLanguage::en})); }},
      {"the scrub refused", "CREATE TRIGGER t BEFORE UPDATE ON candidate_evidence WHEN NEW.cv = '' BEGIN "
       "SELECT RAISE(ABORT, 'no'); END", "DROP TRIGGER t",
       [&] { return as_void(save_profile(db, a.id, {"A", "other CV", "", ReviewLanguage::en})); }},
      {"the selection clear refused", "CREATE TRIGGER t BEFORE UPDATE ON selected_job_scan_profile BEGIN "
       "SELECT RAISE(ABORT, 'no'); END", "DROP TRIGGER t", [&] { return set_profile_archived(db, a.id, true); }},
      {"the selection row missing", "DELETE FROM selected_job_scan_profile",
       "INSERT INTO selected_job_scan_profile VALUES (1, 1)", [&] { return as_void(list_profiles(db)); }},
      {"a stored language of 'EN' (listed)",
       "PRAGMA ignore_check_constraints = ON; UPDATE job_scan_profiles SET language = 'EN' WHERE id = 2",
       "UPDATE job_scan_profiles SET language = 'en' WHERE id = 2", [&] { return as_void(list_profiles(db)); }},
      {"a stored language of 'EN' (edited)",
       "PRAGMA ignore_check_constraints = ON; UPDATE job_scan_profiles SET language = 'EN' WHERE id = 2",
       "UPDATE job_scan_profiles SET language = 'en' WHERE id = 2",
       [&] { return as_void(save_profile(db, b.id, {"B", "CV b", "", ReviewLanguage::en})); }},
      {"a stored language of 'EN' (selected)",
       "PRAGMA ignore_check_constraints = ON; UPDATE job_scan_profiles SET language = 'EN' WHERE id = 1",
       "UPDATE job_scan_profiles SET language = 'en' WHERE id = 1",
       [&] { return as_void(check_selected_profile(db, a.evidence_id, ReviewLanguage::en)); }},
      {"archived stored as text", "UPDATE job_scan_profiles SET archived = 'no' WHERE id = 2",
       "UPDATE job_scan_profiles SET archived = 0 WHERE id = 2", [&] { return as_void(list_profiles(db)); }},
      {"the Profiles table gone", "ALTER TABLE job_scan_profiles RENAME TO gone",
       "ALTER TABLE gone RENAME TO job_scan_profiles", [&] { return select_profile(db, b.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Rows before = snapshot();
    exec_or_throw(raw, c.fault);
    auto result = c.call();
    // Undone before the checks, so the second snapshot sees the repaired schema and selection row,
    // and the fault is gone even when an assertion stops the test.
    exec_or_throw(raw, c.undo);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kProfileStoreError);
    EXPECT_EQ(snapshot(), before);
  }
  // Confirms the undo steps left a store the API can read again.
  EXPECT_TRUE(list_profiles(db)) << "every fault was undone";
}

// Consent starts false, a second grant still succeeds, and the value survives reopening the store.
// A stored value that is not a boolean, or a missing row, is reported as kReviewStoreError and
// never read as false.
TEST(ConsentTest, StartsNotGivenStaysGivenAndNeverReadsAFailureAsNo) {
  TempFolder temp;
  {
    // Scoped so the first connection is closed before the store is opened again.
    auto db = store::open_store(temp.path());
    ASSERT_TRUE(db);
    EXPECT_EQ(*read_ai_transfer_consent(*db), false);
    ASSERT_TRUE(grant_ai_transfer_consent(*db));
    ASSERT_TRUE(grant_ai_transfer_consent(*db));
  }
  auto db = store::open_store(temp.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(*read_ai_transfer_consent(*db), true) << "in a later start too";

  auto raw = raw_connection(temp.database());
  // 'yes' is text rather than a stored boolean, so reading fails instead of guessing.
  exec_or_throw(raw, "UPDATE ai_transfer_consent SET consent = 'yes'");
  EXPECT_EQ(read_ai_transfer_consent(*db).error(), kReviewStoreError);
  exec_or_throw(raw, "DELETE FROM ai_transfer_consent");
  EXPECT_EQ(read_ai_transfer_consent(*db).error(), kReviewStoreError);
  EXPECT_TRUE(grant_ai_transfer_consent(*db)) << "the changed-row count is not looked at";
  exec_or_throw(raw, "DROP TABLE ai_transfer_consent");
  // Only once the table itself is gone does granting fail.
  EXPECT_EQ(grant_ai_transfer_consent(*db).error(), kReviewStoreError);
}

}  // namespace
}  // namespace qob::scan
