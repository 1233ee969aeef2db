/*
 * Tests cover-letter generation and recovery against a scripted fake HTTP service and a temporary
 * SQLite store. LettersTest builds a store with one job, a selected Profile, AI-transfer consent
 * and a saved Review, and its generate and recover helpers call the library with the fixture's
 * App, slot and settings. Each test queues answers with server.push, and the server serves them in
 * order. The LetterOutcome suites map each answer to the operation row's status, the reply's text
 * and the letter count. GenerationOrder sets two faults at once and checks that the earlier check
 * answers, with nothing written or sent.
 */
#include "letters/cover_letters.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "letters/cover_letter_store.hpp"
#include "letters/letter_fixtures.hpp"
#include "scan/ai_transfer_consent.hpp"
#include "scan/job_scan_profiles.hpp"
#include "store/content_identity.hpp"
#include "store/didaviz_store.hpp"
#include "store/review_fixtures.hpp"
#include "store/store_support.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::letters {
namespace {

using namespace std::chrono_literals;
using store::testing::raw_connection;
using store::testing::rows;
using store::testing::run_sql;
using store::testing::TempFolder;
using qob::testing::FakeHttpServer;
using qob::testing::ScopedEnv;
using qob::testing::ScriptedResponse;
using Rows = std::vector<std::vector<std::string>>;

// The only job in the store, added in SetUp. Every generate and recover call asks about this job,
// and the first test checks the stored letter's job_id against it.
constexpr std::int64_t kJob = 1;
// The key that pending_letter stores directly, so recovery tests know the path it asks:
// /v1/cover-letters/ followed by this key.
constexpr char kPendingKey[] = "0b8f5c2e-1c1d-4a57-9d0e-2b2f9a1f3c44";
// A letter answer that passes the checks. Its text "Dear team," is what the success checks
// compare, and the prompt_version_2 case shows that a different promptVersion is refused as
// invalid_output.
const std::string kLetterBody =
    R"({"text":"Dear team,","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1"})";

// Discards every event, so the tests observe only store rows and server requests.
class NoEvents final : public EventSink {
 public:
  void emit(std::string_view, std::string) override {}
};

// A store with one job, a selected Profile whose texts the job's saved Review was
// made from, consent given, and a service that answers as each test scripts.
class LettersTest : public ::testing::Test {
 public:
  // Declared first because data_dir, db and raw are built from temp's paths, and members
  // initialise in declaration order.
  TempFolder temp;
  NoEvents events;
  app::CollectionSlot slot;
  // The App reads this through the lambda on each call, so resetting it in a test makes later
  // calls find no data folder.
  std::optional<std::filesystem::path> data_dir = temp.path();
  app::App app{events, [this] { return data_dir; }};
  FakeHttpServer server;
  // Built after server so that server.url() exists. It is optional so that refuse_url can emplace
  // a plain-http address in its place.
  std::optional<ScopedEnv> api_url{std::in_place, "QOB_API_URL", server.url()};
  // Tests change client.total_timeout per case; the silent-server case needs a short one so that
  // it ends quickly.
  scan::ConnectionSettings settings = qob::testing::quick_settings();
  // The connection the library functions are given.
  sqlite::Connection db = open();
  // A second connection to the same database file, used to arrange rows and read them back
  // directly.
  sqlite::Connection raw = raw_connection(temp.database());
  // Filled in SetUp from the saved Profile. Both the Review rows and generate() need it.
  std::int64_t evidence_id = 0;
  // When set, it holds the collection slot, so generation must answer busy. GenerationOrder resets
  // it before checking that the slot is free.
  std::optional<app::CollectionRunGuard> held;  // a run that holds the slot

  // The order matters: the Review row refers to the evidence id that save_profile returns, so
  // saved_review must run last. A failed ASSERT here returns from SetUp only.
  void SetUp() override {
    store::testing::add_job(db, kJob, testing::kJd);
    auto profile = scan::save_profile(db, std::nullopt, {"Analyst", testing::kCv, testing::kSupplemental,
                                                         scan::ReviewLanguage::en});
    ASSERT_TRUE(profile) << profile.error();
    evidence_id = profile->evidence_id;
    ASSERT_TRUE(scan::select_profile(db, profile->id));
    ASSERT_TRUE(scan::grant_ai_transfer_consent(db));
    saved_review(testing::grounded_review());
  }

  // Throws rather than returning an error, so a store that cannot open fails the fixture's
  // construction.
  sqlite::Connection open() { return store::testing::open_store_or_throw(temp.path()); }

  // The job's saved Review, with the identity it was scanned under.
  void saved_review(const scan::JobReview& review, std::optional<std::string> language = "en",
                    std::optional<std::string> jd_hash = store::compute_jd_hash(testing::kJd)) {
    // Both tables are cleared so that the Review written below is the only one and 'scan-1' stays
    // unique.
    run_sql(raw, "DELETE FROM job_reviews");
    run_sql(raw, "DELETE FROM scan_operations");
    // The scan operation carries the language and description hash the Review was made under.
    // Passing another language or nullopt makes the saved identity differ from the current one.
    auto op = raw.prepare(
        "INSERT INTO scan_operations(operation_key,job_id,evidence_id,request,status,created_at,jd_hash,language) "
        "VALUES('scan-1',?1,?2,'','complete',unixepoch(),?3,?4)");
    // Binds kJob, evidence_id, jd_hash and language to ?1 through ?4 in that order.
    ASSERT_TRUE(op && sqlite::bind_all(*op, kJob, evidence_id, jd_hash, language) && op->run());
    // The Review row with id 1 points at the 'scan-1' operation, and its result is the serialized
    // ScanResult built from the given Review.
    run_sql(raw, "INSERT INTO job_reviews(id,job_id,evidence_id,operation_key,result) VALUES(1,?1,?2,'scan-1',?3)",
            kJob, evidence_id, scan::serialize_scan_result(testing::scan_result_of(review)));
  }

  // Inserts a pending operation through the library under kPendingKey. The request text stands for
  // a stored request, and the checks expect it to be cleared to "NULL" once the row leaves
  // pending.
  void pending_letter(std::string_view request = "{\"stored\":true}") {
    ASSERT_TRUE(insert_pending_cover_letter_operation(db, kPendingKey, kJob, "v1:h", request));
  }

  // Always job kJob, English and credential "cred", with the fixture's current settings.
  Result<LetterList> generate() {
    return generate_cover_letter(app, slot, "cred", kJob, evidence_id, scan::ReviewLanguage::en, settings);
  }
  Result<LetterList> recover() { return recover_cover_letter(app, slot, "cred", kJob, settings); }

  // Ordered by rowid so that comparisons are stable. A NULL request reads back as "NULL".
  Rows operations() {
    return rows(raw, "SELECT operation_key,status,request FROM cover_letter_operations ORDER BY rowid");
  }
  std::size_t letter_count() { return rows(raw, "SELECT id FROM cover_letters").size(); }
};

TEST_F(LettersTest, GenerationStoresTheRequestItSendsAndRecoveryCompletesItByKey) {
  // No answer the first time: the request stays pending under its key.
  server.push(ScriptedResponse::json(503, ""));
  auto generated = generate();
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error(), generation_failure_text("api_unavailable"));
  // The slot is released even when generation fails.
  EXPECT_FALSE(slot.active());

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The Idempotency-Key header must have the shape of a version-4 UUID: the third group starts
  // with 4 and the fourth with 8, 9, a or b.
  const std::string key = requests[0].header("Idempotency-Key").value_or("");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key;
  const auto stored =
      rows(raw, "SELECT operation_key,job_id,candidate_hash,request,status FROM cover_letter_operations");
  const std::string candidate_hash = store::compute_content_hash(testing::kCv, testing::kSupplemental);
  // The row keeps the key, the job, the hash of the CV and supplemental texts, and exactly the
  // body that was sent.
  ASSERT_EQ(stored, (Rows{{key, "1", candidate_hash, requests[0].body, "pending"}}));
  const scan::ReviewPair sent{testing::candidate(), testing::grounded_review()};
  // The body sent is the serialized pair of the candidate input and the saved grounded Review.
  EXPECT_EQ(requests[0].body, *scan::serialize_review_pair(sent));

  // The next generation is refused without a request; recovery asks once by the key.
  auto refused = generate();
  // While a letter is pending, generation refuses before it sends anything.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRecoverPendingLetterFirst);
  server.push(ScriptedResponse::json(200, kLetterBody));
  auto recovered = recover();
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_FALSE(slot.active());
  requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  // Recovery is a GET on the key's path, not a resend of the stored body.
  EXPECT_EQ(requests[1].target, "/v1/cover-letters/" + key);
  ASSERT_EQ(recovered->size(), 1u);
  EXPECT_EQ((*recovered)[0].job_id, kJob);
  EXPECT_EQ((*recovered)[0].candidate_hash, candidate_hash);
  EXPECT_EQ((*recovered)[0].result.text, "Dear team,");
  // Completion clears the stored request to NULL.
  EXPECT_EQ(operations(), (Rows{{key, "complete", "NULL"}}));

  // Nothing pending any more: recovery sends nothing and answers the letters.
  auto again = recover();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *recovered);
  // The second recovery found nothing pending, so the count stays at two requests.
  EXPECT_EQ(server.request_count(), 2u);
}

// The answer is delayed by 300 ms so that the canceller can see the slot taken and cancel while
// the request is still in flight; the letter is still stored and returned.
TEST_F(LettersTest, ACancelDuringTheRequestChangesNothing) {
  ScriptedResponse slow = ScriptedResponse::json(200, kLetterBody);
  slow.delay = 300ms;
  server.push(slow);
  std::thread canceller([&] {
    while (!slot.active()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(app::cancel_collection_run(slot));
  });
  auto generated = generate();
  // Joined before the assertions so that the thread's EXPECT is recorded and the thread is not
  // left joinable when it is destroyed.
  canceller.join();
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->size(), 1u);
  EXPECT_FALSE(slot.active());
}

// ---- what each answer leaves behind ----

struct Outcome {
  std::string status;  // of the operation row afterwards
  std::optional<std::string> failure;  // the reply's text; none: the list with the one letter
};

// One scripted answer, and what it must leave behind after a generation and after a recovery.
struct AnswerCase {
  const char* name;
  // A factory, so that each instantiation builds a fresh response.
  std::function<ScriptedResponse()> response;
  std::optional<Outcome> generation;  // none: not a generation's answer
  Outcome recovery;
  bool past_the_window = false;  // recovery of an operation whose request is gone
  // The silent-server case lowers this to 300 ms so that the client gives up quickly.
  std::chrono::milliseconds total_timeout{10'000};
  // What a recovery asks after that answer: a refusal for credit is looked at again.
  std::vector<std::function<ScriptedResponse()>> recovery_then = {};
};
// Lets gtest print a case by its name.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LetterOutcome : public LettersTest, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  // Checks the reply's text or its single letter, the letter count, the row's status, whether its
  // request is cleared, the request count and the free slot.
  void check(const Result<LetterList>& reply, const Outcome& want) {
    if (want.failure) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), *want.failure);
      EXPECT_EQ(letter_count(), 0u);
    } else {
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_EQ(reply->size(), 1u);
      EXPECT_EQ((*reply)[0].result.text, "Dear team,");
      EXPECT_EQ(letter_count(), 1u);
    }
    auto ops = operations();
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0][1], want.status);
    // The request is NULL exactly when the row left pending or the case is past its window. For
    // example, recovery_expired_past_the_window stays pending with NULL, so both sides are true.
    EXPECT_EQ(ops[0][2] == "NULL", want.status != "pending" || GetParam().past_the_window);
    // One request for the scripted answer, plus any follow-ups a recovery asks after it.
    EXPECT_EQ(server.request_count(), 1u + asked_after);
    EXPECT_FALSE(slot.active());
  }
  std::size_t asked_after = 0;
};

class GenerationOutcome : public LetterOutcome {};
class RecoveryOutcome : public LetterOutcome {};

// Only generation_cases reach this suite, so the generation outcome is always present.
TEST_P(GenerationOutcome, OfTheOneRequest) {
  settings.client.total_timeout = GetParam().total_timeout;
  server.push(GetParam().response());
  check(generate(), *GetParam().generation);
}

// Follow-up answers are pushed after the first one because the server serves them in order.
TEST_P(RecoveryOutcome, OfTheOneRequest) {
  settings.client.total_timeout = GetParam().total_timeout;
  pending_letter();
  if (GetParam().past_the_window) {
    // Backdates the operation by 1800 seconds, which these cases treat as past the recovery
    // window.
    run_sql(raw, "UPDATE cover_letter_operations SET created_at=unixepoch()-1800");
  }
  server.push(GetParam().response());
  for (const auto& then : GetParam().recovery_then) server.push(then());
  asked_after = GetParam().recovery_then.size();
  check(recover(), GetParam().recovery);
}

// For example, error(402,"insufficient_balance",false) answers 402 with
// {"code":"insufficient_balance","retryable":false}.
std::function<ScriptedResponse()> error(int status, std::string code, bool retryable) {
  return [=] {
    return ScriptedResponse::json(status, R"({"code":")" + code + R"(","retryable":)" + (retryable ? "true" : "false") +
                                              "}");
  };
}
std::function<ScriptedResponse()> answer(int status, std::string body) {
  return [=] { return ScriptedResponse::json(status, body); };
}
// Pads the letter JSON with trailing newlines to exactly `size` bytes. The cap itself is accepted,
// and one byte more is refused as invalid_api_response.
std::function<ScriptedResponse()> padded_letter(std::size_t size) {
  return [=] {
    std::string body = kLetterBody;
    body.resize(size, '\n');
    return ScriptedResponse::json(200, body);
  };
}
// The server never replies, so the client's total_timeout ends the request as api_unavailable.
std::function<ScriptedResponse()> silence() {
  return [] {
    ScriptedResponse response;
    response.never_answer = true;
    return response;
  };
}

// Answers the cover-letter policy request with the given credit cost.
std::function<ScriptedResponse()> letter_policy(int cost) {
  return answer(200, R"({"model":"m","creditCost":)" + std::to_string(cost) + "}");
}
// Answers the quota request with the remaining balance.
std::function<ScriptedResponse()> balance(int remaining) {
  return answer(200, R"({"remaining":)" + std::to_string(remaining) + "}");
}

// Each helper pairs a row status with the failure text of that path: generation or recovery,
// failed or pending.
Outcome failed_generation(const char* code) { return {"failed", generation_failure_text(code)}; }
Outcome pending_generation(const char* code) { return {"pending", generation_failure_text(code)}; }
Outcome failed_recovery(const char* code) { return {"failed", recovery_failure_text(code)}; }
Outcome pending_recovery(const char* code) { return {"pending", recovery_failure_text(code)}; }
const Outcome kStored{"complete", std::nullopt};

// In the insufficient_balance case, a recovery refused for credit reads a policy costing 1 and a
// balance of 0; since the credit does not cover a letter, the row stays pending.
std::vector<AnswerCase> answer_cases() {
  return {
        AnswerCase{"letter", answer(200, kLetterBody), kStored, kStored},
        // The account codes end a generation's one request; in a recovery they say
        // nothing about a letter that may already be paid for.
        // With no credit there, a refusal for credit may hide a paid letter.
        AnswerCase{"insufficient_balance",
                   error(402, "insufficient_balance", false),
                   failed_generation("insufficient_balance"),
                   pending_recovery("insufficient_balance"),
                   false,
                   10'000ms,
                   {letter_policy(1), balance(0)}},
        AnswerCase{"abuse_paused", error(403, "abuse_paused", false), failed_generation("abuse_paused"),
                   pending_recovery("abuse_paused")},
        AnswerCase{"insufficient_balance_retryable", error(402, "insufficient_balance", true),
                   pending_generation("insufficient_balance"), pending_recovery("insufficient_balance")},
        AnswerCase{"recovery_compensated", error(409, "recovery_compensated", false),
                   failed_generation("recovery_compensated"), failed_recovery("recovery_compensated")},
        AnswerCase{"body_too_large", error(413, "body_too_large", false), pending_generation("body_too_large"),
                   pending_recovery("body_too_large")},
        AnswerCase{"capacity", error(503, "capacity", false), failed_generation("capacity"),
                   pending_recovery("capacity")},
        AnswerCase{"invalid_input", error(400, "invalid_input", false), failed_generation("invalid_input"),
                   failed_recovery("invalid_input")},
        AnswerCase{"unauthorized", error(401, "unauthorized", false), failed_generation("unauthorized"),
                   pending_recovery("unauthorized")},
        AnswerCase{"unauthorized_without_a_body", answer(401, "<html></html>"), failed_generation("unauthorized"),
                   pending_recovery("unauthorized")},
        AnswerCase{"prompt_version_2",
                   answer(200, R"({"text":"T","model":"m","configuredModel":"c","promptVersion":"cover-letter-v2"})"),
                   failed_generation("invalid_output"), failed_recovery("invalid_output")},
        AnswerCase{"fifth_key",
                   answer(200, R"({"text":"T","model":"m","configuredModel":"c","promptVersion":"cover-letter-v1",)"
                               R"("id":"x"})"),
                   pending_generation("invalid_api_response"), pending_recovery("invalid_api_response")},
        AnswerCase{"letter_padded_to_the_cap", padded_letter(scan::kMaxResponseBytes), kStored, kStored},
        AnswerCase{"letter_one_byte_past_the_cap", padded_letter(scan::kMaxResponseBytes + 1),
                   pending_generation("invalid_api_response"), pending_recovery("invalid_api_response")},
        AnswerCase{"503_empty", answer(503, ""), pending_generation("api_unavailable"),
                   pending_recovery("api_unavailable")},
        AnswerCase{"no_answer_in_time", silence(), pending_generation("api_unavailable"),
                   pending_recovery("api_unavailable"), false, 300ms},
        AnswerCase{"busy", error(503, "busy", true), pending_generation("busy"), pending_recovery("busy")},
        AnswerCase{"operation_not_found_inside_the_window", error(404, "operation_not_found", false),
                   pending_generation("operation_not_found"), pending_recovery("operation_not_found")},
        AnswerCase{"operation_not_found_past_the_window", error(404, "operation_not_found", false), std::nullopt,
                   failed_recovery("operation_not_found"), true},
        AnswerCase{"operation_not_found_retryable_past_the_window", error(404, "operation_not_found", true),
                   std::nullopt, pending_recovery("operation_not_found"), true},
        AnswerCase{"recovery_expired_past_the_window", error(410, "recovery_expired", false), std::nullopt,
                   pending_recovery("recovery_expired"), true},
        AnswerCase{"letter_past_the_window", answer(200, kLetterBody), std::nullopt, kStored, true},
  };
}

// A generation's operation is new: the answers about a request past its window are
// for recovery alone.
std::vector<AnswerCase> generation_cases() {
  // Drops the cases without a generation outcome, which are the past-window ones.
  std::vector<AnswerCase> cases;
  for (auto& c : answer_cases()) {
    if (c.generation) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, GenerationOutcome, ::testing::ValuesIn(generation_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryOutcome, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// After a failed generation, a new request goes out with the same body but a different
// Idempotency-Key.
TEST_F(LettersTest, AFailedGenerationFreesTheJobForANewKey) {
  server.push(error(402, "insufficient_balance", false)());
  ASSERT_FALSE(generate());
  server.push(ScriptedResponse::json(200, kLetterBody));
  auto second = generate();
  ASSERT_TRUE(second) << second.error();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].header("Idempotency-Key"), requests[1].header("Idempotency-Key"));
  EXPECT_EQ(requests[0].body, requests[1].body);
}

// A recovery refused for credit is asked again while the balance covers a letter: the
// key the service refused itself is ended and the job free for a new letter; a key it
// charged is answered with its letter.
TEST_F(LettersTest, ARecoveryRefusedForCreditWhileCreditIsThereEndsTheKeyTheServiceRefused) {
  const auto refused = error(402, "insufficient_balance", false);
  // Requests are compared as "METHOD target" strings.
  const std::string key = std::string("GET /v1/cover-letters/") + kPendingKey;
  const std::string policy = "GET /v1/cover-letters/policy";
  const std::string quota = "GET /v1/quota";
  // Answers to queue, the requests that must follow, and the row's final status.
  struct Case {
    const char* what;
    std::vector<std::function<ScriptedResponse()>> answers;
    std::vector<std::string> asked;
    std::string status;
  };
  // For example, "refused twice with the cost covered" goes: refused, cost 9, balance 9 (covered,
  // so the key is asked again), refused again, balance 9 still, and the row ends failed. With
  // balance 0 at the second reading, it stays pending.
  const Case cases[] = {
      {"no policy to tell the cost", {refused, answer(200, "null")}, {key, policy}, "pending"},
      {"policy unreadable", {refused, answer(503, "")}, {key, policy}, "pending"},
      {"balance below the cost", {refused, letter_policy(9), balance(8)}, {key, policy, quota}, "pending"},
      {"refused twice with the cost covered",
       {refused, letter_policy(9), balance(9), refused, balance(9)},
       {key, policy, quota, key, quota},
       "failed"},
      {"refused twice, the credit gone before the second reading",
       {refused, letter_policy(1), balance(1), refused, balance(0)},
       {key, policy, quota, key, quota},
       "pending"},
      {"the paid letter behind the refusal",
       {refused, letter_policy(1), balance(1), answer(200, kLetterBody)},
       {key, policy, quota, key},
       "complete"},
      {"another answer the second time",
       {refused, letter_policy(1), balance(1), error(503, "busy", true)},
       {key, policy, quota, key},
       "pending"},
  };
  // Each case starts from one fresh pending operation, and only the requests made after `before`
  // are compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    run_sql(raw, "DELETE FROM cover_letters");
    run_sql(raw, "DELETE FROM cover_letter_operations");
    pending_letter();
    const std::size_t before = server.request_count();
    for (const auto& a : c.answers) server.push(a());
    auto reply = recover();
    const auto requests = server.requests();
    std::vector<std::string> asked;
    for (std::size_t i = before; i < requests.size(); ++i) asked.push_back(requests[i].method + " " + requests[i].target);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(operations().at(0).at(1), c.status);
    if (c.status == "complete") {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(letter_count(), 1u);
      continue;
    }
    ASSERT_FALSE(reply);
    // A pending row whose last request was the key got some other answer the second time, so the
    // text is busy; otherwise it is insufficient_balance. For example, "balance below the cost"
    // ends on the quota request and gives insufficient_balance.
    EXPECT_EQ(reply.error(), recovery_failure_text(c.status == "pending" && c.asked.back() == key ? "busy"
                                                                                                 : "insufficient_balance"));
    // A refused key no longer holds the job: the next generation goes out under a new key.
    if (c.status == "failed") server.push(ScriptedResponse::json(200, kLetterBody));
    auto next = generate();
    if (c.status == "failed") {
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(letter_count(), 1u);
      // The new letter went out under a freshly made key, not the ended one.
      EXPECT_NE(server.requests().back().header("Idempotency-Key"), kPendingKey);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), kRecoverPendingLetterFirst);
    }
  }
}

// ---- the order of the checks before anything is written or sent ----

struct OrderCase {
  // Sets one or more faults on the fixture; `expected` is the text of the check that must answer
  // first.
  const char* name;
  std::function<void(LettersTest&)> faults;
  std::string expected;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class GenerationOrder : public LettersTest, public ::testing::WithParamInterface<OrderCase> {};

// Rows are read after the faults are set, so a pending row that a fault inserted counts as
// "before".
TEST_P(GenerationOrder, TheEarlierFaultAnswersAndNothingIsWrittenOrSent) {
  GetParam().faults(*this);
  const Rows before = operations();
  auto generated = generate();
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error(), GetParam().expected);
  EXPECT_EQ(operations(), before);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(letter_count(), 0u);
  // Frees the slot that the first case takes.
  held.reset();
  EXPECT_FALSE(slot.active());
}

// An http address, which is refused with kApiUrlNeedsHttps.
void refuse_url(LettersTest& t) { t.api_url.emplace("QOB_API_URL", "http://qob-scan.example/"); }
void no_profile(LettersTest& t) { run_sql(t.raw, "UPDATE selected_job_scan_profile SET profile_id=NULL"); }
void no_consent(LettersTest& t) { run_sql(t.raw, "UPDATE ai_transfer_consent SET consent=0"); }
void pending(LettersTest& t) { t.pending_letter(); }
void no_review(LettersTest& t) { run_sql(t.raw, "DELETE FROM job_reviews"); }
void ungrounded(LettersTest& t, std::optional<std::string> language, std::optional<std::string> jd_hash) {
  auto review = testing::grounded_review();
  // Differs from kJd's "data platform" only in case; the ungrounded_quote case shows that such a
  // quote is refused.
  review.evidence[0].jd_quote = "Data Platform";
  t.saved_review(review, std::move(language), std::move(jd_hash));
}

// Read down, the pairs give the order of the checks: slot, data folder, Profile, service URL,
// consent, pending letter, saved Review, scan identity and texts, then the grounding of the
// quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, GenerationOrder,
    ::testing::Values(
        OrderCase{"slot_taken_and_no_data_folder",
                  [](LettersTest& t) {
                    // The guard is moved into held so that the slot stays taken until the test
                    // resets it.
                    t.held.emplace(std::move(*app::begin_collection_run(t.slot)));
                    t.data_dir.reset();
                  },
                  std::string(app::kCollectionBusy)},
        OrderCase{"no_data_folder_and_refused_url",
                  [](LettersTest& t) {
                    t.data_dir.reset();
                    refuse_url(t);
                  },
                  "QOB could not find its local data folder."},
        OrderCase{"no_profile_and_refused_url",
                  [](LettersTest& t) {
                    no_profile(t);
                    refuse_url(t);
                  },
                  std::string(scan::kNoSelectedProfile)},
        OrderCase{"refused_url_and_no_consent",
                  [](LettersTest& t) {
                    refuse_url(t);
                    no_consent(t);
                  },
                  std::string(scan::kApiUrlNeedsHttps)},
        OrderCase{"no_consent_and_pending_letter",
                  [](LettersTest& t) {
                    no_consent(t);
                    pending(t);
                  },
                  std::string(kConsentNeeded)},
        OrderCase{"pending_letter_and_no_review",
                  [](LettersTest& t) {
                    pending(t);
                    no_review(t);
                  },
                  std::string(kRecoverPendingLetterFirst)},
        OrderCase{"no_review", no_review, std::string(kScanBeforeLetter)},
        OrderCase{"review_that_no_longer_decodes",
                  [](LettersTest& t) {
                    // A result that no longer decodes answers the same as no Review.
                    run_sql(t.raw, "UPDATE job_reviews SET result='{}'");
                  },
                  std::string(kScanBeforeLetter)},
        OrderCase{"language_changed_and_ungrounded_quote",
                  [](LettersTest& t) { ungrounded(t, "zh-TW", store::compute_jd_hash(testing::kJd)); },
                  std::string(kLetterContentChanged)},
        OrderCase{"no_language_and_ungrounded_quote",
                  [](LettersTest& t) { ungrounded(t, std::nullopt, store::compute_jd_hash(testing::kJd)); },
                  std::string(kLetterContentChanged)},
        OrderCase{"no_jd_hash_and_ungrounded_quote", [](LettersTest& t) { ungrounded(t, "en", std::nullopt); },
                  std::string(kLetterContentChanged)},
        OrderCase{"description_changed",
                  [](LettersTest& t) {
                    // A changed description no longer matches the description hash the Review was
                    // scanned under.
                    run_sql(t.raw, "UPDATE collected_jobs SET description='Other'");
                  },
                  std::string(kLetterContentChanged)},
        OrderCase{"candidate_texts_changed",
                  [](LettersTest& t) {
                    // Appending one space is enough to change the candidate texts the Review was
                    // made from.
                    run_sql(t.raw,
                            "UPDATE candidate_evidence SET supplemental=supplemental||' '");
                  },
                  std::string(kLetterContentChanged)},
        OrderCase{"ungrounded_quote",
                  [](LettersTest& t) { ungrounded(t, "en", store::compute_jd_hash(testing::kJd)); },
                  std::string(kLetterEvidenceInvalid)}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing pending, recovery returns an empty list and sends no request.
TEST_F(LettersTest, RecoveryReadsTheServiceUrlFirstAndSendsNothingWhenNothingIsPending) {
  auto none = recover();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server.request_count(), 0u);

  // With nothing pending, the http address is still refused, so the URL is read before the pending
  // operations.
  api_url.emplace("QOB_API_URL", "http://qob-scan.example/");
  auto refused = recover();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), scan::kApiUrlNeedsHttps);

  // The URL is still http here, yet busy answers first, so the slot is checked before the URL. The
  // run stays in scope to the end of the test.
  auto run = app::begin_collection_run(slot);
  ASSERT_TRUE(run);
  auto busy = recover();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), app::kCollectionBusy);
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace qob::letters
