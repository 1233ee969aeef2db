#include "pipelines/scan_dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "scan/scan_operations.hpp"
#include "support/api_test_support.hpp"
#include "support/fake_http_server.hpp"

namespace qob::pipelines {
namespace {

using namespace std::chrono_literals;
using Instant = Clock::Instant;

const Instant t0 = Instant{} + 1000s;

// The world of the steps: a capacity answer, a balance, the jobs with a saved Review
// and the recorded back-offs, with every question counted.
struct World {
  scan::ApiResult<scan::Capacity> capacity = scan::Capacity{16, false, 16, 1000, 1000, 0, scan::CreditBalance{1000, 0}};
  Result<std::uint32_t> balance = 1000u;
  std::set<std::int64_t> saved;
  std::optional<std::string> store_failure;
  std::map<std::int64_t, std::chrono::nanoseconds> backoffs;
  int capacity_requests = 0;
  int balance_requests = 0;

  DispatchSeams seams() {
    DispatchSeams s;
    s.capacity = [this] {
      ++capacity_requests;
      return capacity;
    };
    s.credit_balance = [this] {
      ++balance_requests;
      return balance;
    };
    s.has_saved_review = [this](std::int64_t job) -> Result<bool> {
      if (store_failure) return fail(*store_failure);
      return saved.contains(job);
    };
    s.recorded_backoff = [this](std::int64_t job) -> std::optional<std::chrono::nanoseconds> {
      auto found = backoffs.find(job);
      if (found == backoffs.end()) return std::nullopt;
      return found->second;
    };
    return s;
  }
};

scan::Capacity limits(std::uint64_t concurrency, std::uint64_t slots, std::uint64_t per_minute,
                      std::uint64_t remaining, std::uint64_t retry_after,
                      std::optional<scan::CreditBalance> balance = scan::CreditBalance{1000, 0}) {
  return scan::Capacity{concurrency, false, slots, per_minute, remaining, retry_after, balance};
}

void enqueue(PipelineRunState& state, std::initializer_list<std::int64_t> jobs, Instant at = t0) {
  for (auto job : jobs) receive_job(state, job, at, at);
}

// One attempt that must not fail the loop; the started job id, if any.
std::optional<std::int64_t> attempt(PipelineRunState& state, World& world, Instant now, bool stop = false) {
  auto seams = world.seams();
  auto result = attempt_dispatch(state, seams, now, stop);
  EXPECT_TRUE(result.ok()) << result.error();
  if (!result.ok() || !*result) return std::nullopt;
  state.running += 1;
  return (*result)->job_id;
}

ScanWorkerResult reply(std::int64_t job, ScanReplyKind kind = ScanReplyKind::scanned, std::uint8_t attempt = 0,
                       std::uint64_t waited_ms = 5) {
  return ScanWorkerResult{kind, t0, job, attempt, waited_ms};
}
ScanWorkerResult failure(std::int64_t job, std::string text, std::uint8_t attempt = 0, std::uint64_t waited_ms = 5) {
  return ScanWorkerResult{std::move(text), t0, job, attempt, waited_ms};
}

void settle(PipelineRunState& state, World& world, const WorkerEnd& end, Instant now, bool stop = false) {
  state.running -= 1;
  settle_worker(state, end, stop, world.seams(), now);
}

TEST(CapacityStep, TheBuiltInCapacityRunsOneAtATimeAndTenAMinute) {
  World world;
  world.capacity = scan::Capacity{};  // what a 404 gives
  PipelineRunState state(4, 100, t0);
  enqueue(state, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});

  ASSERT_EQ(attempt(state, world, t0), 1);
  // One is running: the next waits for the advice, 0 taken as 1 s.
  EXPECT_EQ(attempt(state, world, t0 + 100ms), std::nullopt);
  EXPECT_EQ(state.next_attempt, t0 + 1100ms);
  settle(state, world, reply(1), t0 + 200ms);

  // Nine more, one at a time, within the first minute; the eleventh waits.
  for (int i = 1; i < 10; ++i) {
    const Instant now = t0 + std::chrono::seconds(i);
    ASSERT_TRUE(attempt(state, world, now).has_value()) << i;
    settle(state, world, reply(i + 1), now + 100ms);
  }
  EXPECT_EQ(attempt(state, world, t0 + 59s), std::nullopt);
  EXPECT_EQ(state.next_attempt, t0 + 60s);
  EXPECT_EQ(attempt(state, world, t0 + 60s), 11);  // the first start has left the window
}

TEST(CapacityStep, AFullServiceSetsTheNextAttemptFromItsAdvice) {
  struct Case {
    scan::Capacity capacity;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {limits(4, 0, 30, 30, 0), 1s},   // no slot, no advice: 1 s
      {limits(4, 0, 30, 30, 90), 60s},  // advice above a minute: 60 s
      {limits(4, 0, 30, 30, 600), 60s},
      {limits(4, 0, 30, 30, 7), 7s},
      {limits(4, 4, 30, 0, 0), 1s},  // no start left
      {limits(4, 4, 30, 0, 45), 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "slots " << c.capacity.available_slots << ", starts left "
                                      << c.capacity.starts_remaining << ", advice " << c.capacity.retry_after_seconds);
    World world;
    world.capacity = c.capacity;
    PipelineRunState state(4, 100, t0);
    enqueue(state, {1});
    EXPECT_EQ(attempt(state, world, t0), std::nullopt);
    EXPECT_EQ(state.next_attempt, t0 + c.wait);
    EXPECT_EQ(state.ready.size(), 1u);
    EXPECT_FALSE(state.progress.stopped);
    EXPECT_EQ(world.balance_requests, 0);
  }
}

TEST(CapacityStep, StartsPerMinuteHoldsTheFourthStartForAMinute) {
  World world;
  world.capacity = limits(4, 4, 3, 3, 0);
  PipelineRunState state(4, 100, t0);
  enqueue(state, {1, 2, 3, 4});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(attempt(state, world, t0 + std::chrono::seconds(i)).has_value());
  EXPECT_EQ(attempt(state, world, t0 + 3s), std::nullopt);
  EXPECT_EQ(attempt(state, world, t0 + 59999ms), std::nullopt);
  EXPECT_EQ(attempt(state, world, t0 + 60s), 4);
}

TEST(CapacityStep, TheSmallerOfTheTwoConcurrenciesIsTheLimit) {
  for (auto [service, local, want] : {std::tuple{2u, 4u, 2u}, std::tuple{8u, 3u, 3u}}) {
    World world;
    world.capacity = limits(service, service, 100, 100, 0);
    PipelineRunState state(local, 100, t0);
    enqueue(state, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    unsigned started = 0;
    // The loop asks only while fewer than the local limit run; the step enforces the service's.
    while (dispatch_due(state, t0) && attempt(state, world, t0)) ++started;
    EXPECT_EQ(started, want) << service << " at the service, " << local << " here";
  }
}

TEST(CapacityStep, ReconciliationStopsTheRunAndAFailedRequestEndsTheLoop) {
  World world;
  world.capacity = scan::Capacity{4, true, 4, 30, 30, 0, std::nullopt};
  PipelineRunState state(4, 100, t0);
  enqueue(state, {1});
  EXPECT_EQ(attempt(state, world, t0), std::nullopt);
  EXPECT_TRUE(state.progress.stopped);
  EXPECT_EQ(state.progress.error, "reconciliation_required");
  EXPECT_FALSE(dispatch_due(state, t0 + 1h));

  for (auto code : {"invalid_api_response", "api_unavailable", "unauthorized"}) {
    World failing;
    failing.capacity = scan::ScanError{code, false};
    PipelineRunState fresh(4, 100, t0);
    enqueue(fresh, {1});
    auto seams = failing.seams();
    auto result = attempt_dispatch(fresh, seams, t0, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), std::string("API capacity unavailable: ") + code);
  }
}

TEST(CapacityStep, TakesTheFirstJobWhoseBackOffHasPassed) {
  World world;
  PipelineRunState state(4, 100, t0);
  state.ready = {{t0, 1, 1, t0 + 5s}, {t0, 2, 0, t0}, {t0, 3, 0, t0}};
  EXPECT_EQ(attempt(state, world, t0), 2);
  state.ready = {{t0, 1, 1, t0 + 5s}, {t0, 4, 1, t0 + 3s}};
  EXPECT_EQ(attempt(state, world, t0), std::nullopt);
  EXPECT_EQ(state.next_attempt, t0 + 3s);
  EXPECT_EQ(state.ready.size(), 2u);
  EXPECT_EQ(attempt(state, world, t0 + 3s), 4);
}

TEST(DispatchStep, ABudgetOfNothingPutsTheJobBackAndStopsWhenNothingIsOutstanding) {
  for (bool via_budget : {true, false}) {
    SCOPED_TRACE(via_budget ? "budget 0" : "balance 0");
    World world;
    if (!via_budget) world.capacity = limits(4, 4, 30, 30, 0, scan::CreditBalance{0, 0});
    PipelineRunState state(4, via_budget ? 0 : 10, t0);
    enqueue(state, {1, 2});
    EXPECT_EQ(attempt(state, world, t0), std::nullopt);
    ASSERT_EQ(state.ready.size(), 2u);
    EXPECT_EQ(state.ready.front(), (ScanQueueItem{t0, 1, 0, t0 + 1s}));  // back at the front
    EXPECT_EQ(state.next_attempt, t0 + 1s);
    EXPECT_TRUE(state.progress.stopped);
    EXPECT_EQ(state.progress.error, "insufficient_balance");
  }
}

TEST(DispatchStep, AJobWithASavedReviewNeedsNoCredit) {
  World world;
  world.saved = {7};
  PipelineRunState state(4, 0, t0);
  enqueue(state, {7, 8});
  EXPECT_EQ(attempt(state, world, t0), 7);
  EXPECT_TRUE(state.reservations.empty());
  // The fresh job behind it is put back, but a running worker keeps the run going.
  EXPECT_EQ(attempt(state, world, t0), std::nullopt);
  EXPECT_FALSE(state.progress.stopped);
  EXPECT_EQ(state.ready.front().job_id, 8);
}

TEST(DispatchStep, ABudgetOfThreeStartsThreeAndAReleaseLetsTheFourthGo) {
  World world;
  PipelineRunState state(8, 3, t0);
  enqueue(state, {1, 2, 3, 4, 5});
  for (std::int64_t job : {1, 2, 3}) EXPECT_EQ(attempt(state, world, t0), job);
  EXPECT_EQ(state.reservations, (std::unordered_set<std::int64_t>{1, 2, 3}));

  // Reservations and completed scans add up to 3: the fourth is put back every second.
  for (int second = 0; second < 3; ++second) {
    const Instant now = t0 + std::chrono::seconds(second);
    EXPECT_EQ(attempt(state, world, now), std::nullopt);
    EXPECT_EQ(state.ready.front(), (ScanQueueItem{t0, 4, 0, now + 1s}));
    EXPECT_EQ(state.next_attempt, now + 1s);
  }
  settle(state, world, reply(1), t0 + 3s);  // completed + reserved still 3
  EXPECT_EQ(attempt(state, world, t0 + 4s), std::nullopt);
  settle(state, world, failure(2, "Job Scan failed: invalid_input"), t0 + 4s);  // released
  EXPECT_EQ(attempt(state, world, t0 + 5s), 4);
  settle(state, world, reply(3), t0 + 6s);
  settle(state, world, reply(4), t0 + 7s);
  // Three completed, nothing runs or is reserved: the fifth stops the run.
  EXPECT_EQ(attempt(state, world, t0 + 8s), std::nullopt);
  EXPECT_TRUE(state.progress.stopped);
  EXPECT_EQ(state.progress.error, "insufficient_balance");
  EXPECT_EQ(state.progress.completed, 3u);
}

TEST(DispatchStep, TheBalanceLimitsTheReservations) {
  World world;
  world.capacity = limits(8, 8, 30, 30, 0, std::nullopt);  // no balance: it is asked for
  world.balance = 2u;
  PipelineRunState state(8, 50, t0);
  enqueue(state, {1, 2, 3});
  EXPECT_EQ(attempt(state, world, t0), 1);
  EXPECT_EQ(attempt(state, world, t0), 2);
  EXPECT_EQ(attempt(state, world, t0), std::nullopt);  // 2 credits, 2 reserved
  EXPECT_EQ(world.balance_requests, 3);

  world.capacity = limits(8, 8, 30, 30, 0, scan::CreditBalance{5, 0});  // the capacity's balance wins
  EXPECT_EQ(attempt(state, world, t0 + 1s), 3);
  EXPECT_EQ(world.balance_requests, 3);
}

TEST(DispatchStep, ARetriedJobKeepsItsOneReservationWithoutACreditCheck) {
  World world;
  PipelineRunState state(4, 1, t0);
  enqueue(state, {1});
  EXPECT_EQ(attempt(state, world, t0), 1);
  settle(state, world, failure(1, "Job Scan failed: busy"), t0 + 1s);
  ASSERT_EQ(state.ready.size(), 1u);
  EXPECT_EQ(attempt(state, world, t0 + 2s), 1);  // budget 1, one reservation: its own
  EXPECT_EQ(state.reservations.size(), 1u);
}

// The budget is spent by completed scans and reservations, and a fresh job is held
// back; a retry behind it already holds its credit.
TEST(DispatchStep, ARetryGoesAheadOfAFreshJobTheBudgetHoldsBack) {
  struct Case {
    const char* name;
    std::uint64_t budget;
    std::uint32_t balance;
    std::size_t running;
    std::unordered_set<std::int64_t> reservations;
    std::vector<ScanQueueItem> ready;
    bool stop;
    std::optional<std::int64_t> starts;
    std::vector<std::int64_t> left;  // the ready queue afterwards
  };
  const ScanQueueItem fresh{t0, 3, 0, t0};
  const ScanQueueItem retry{t0, 1, 1, t0};
  const ScanQueueItem later_retry{t0, 1, 1, t0 + 5s};
  const Case cases[] = {
      {"the budget", 2, 1000, 0, {1}, {fresh, retry}, false, 1, {3}},
      {"the balance", 50, 1, 0, {1}, {fresh, retry}, false, 1, {3}},
      {"a worker runs", 3, 1000, 1, {1, 4}, {fresh, {t0, 5, 0, t0}, retry}, false, 1, {3, 5}},
      {"the retry's back-off", 2, 1000, 0, {1}, {fresh, later_retry}, false, std::nullopt, {3, 1}},
      {"a queued job that holds nothing", 2, 1000, 1, {4}, {fresh, {t0, 5, 1, t0}}, false, std::nullopt, {3, 5}},
      {"a cancel", 2, 1000, 0, {1}, {fresh, retry}, true, std::nullopt, {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.capacity = limits(8, 8, 30, 30, 0, scan::CreditBalance{c.balance, 0});
    PipelineRunState state(8, c.budget, t0);
    state.progress.completed = 1;
    state.running = c.running;
    state.reservations = c.reservations;
    state.ready.assign(c.ready.begin(), c.ready.end());
    EXPECT_EQ(attempt(state, world, t0, c.stop), c.starts);
    std::vector<std::int64_t> left;
    for (const auto& item : state.ready) left.push_back(item.job_id);
    EXPECT_EQ(left, c.left);
    // The fresh job is put back at the front for a second either way.
    EXPECT_EQ(state.ready.front(), (ScanQueueItem{t0, 3, 0, t0 + 1s}));
    EXPECT_EQ(state.next_attempt, t0 + 1s);
    EXPECT_EQ(state.reservations, c.reservations);  // a retry keeps its one reservation
    EXPECT_EQ(state.start_window.size(), c.starts ? 1u : 0u);
    EXPECT_FALSE(state.progress.stopped);
  }
}

TEST(DispatchStep, FailuresOfBalanceOrStoreEndTheLoopAndAStopDropsTheJob) {
  {
    World world;
    world.capacity = limits(4, 4, 30, 30, 0, std::nullopt);
    world.balance = fail("Credit balance unavailable: api_unavailable");
    PipelineRunState state(4, 5, t0);
    enqueue(state, {1});
    auto seams = world.seams();
    auto result = attempt_dispatch(state, seams, t0, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Credit balance unavailable: api_unavailable");
  }
  {
    World world;
    world.store_failure = "QOB could not read or save local Job Reviews.";
    PipelineRunState state(4, 5, t0);
    enqueue(state, {1});
    auto seams = world.seams();
    auto result = attempt_dispatch(state, seams, t0, false);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "QOB could not read or save local Job Reviews.");
  }
  {
    World world;
    PipelineRunState state(4, 5, t0);
    enqueue(state, {1, 2});
    EXPECT_EQ(attempt(state, world, t0, /*stop=*/true), std::nullopt);
    EXPECT_EQ(state.ready.size(), 1u);  // job 1 is gone, not put back
    EXPECT_TRUE(state.reservations.empty());
    EXPECT_TRUE(state.start_window.empty());
  }
}

TEST(PipelineCreditBalance, GivesTheRemainingCreditsOrTheCode) {
  testing::FakeHttpServer server;
  auto connection = testing::connect(server);
  server.push(testing::ScriptedResponse::json(200, R"({"remaining": 12, "reserved": 3})"));
  server.push(testing::ScriptedResponse::json(401, ""));
  auto balance = pipeline_credit_balance(connection, "c");
  ASSERT_TRUE(balance.ok()) << balance.error();
  EXPECT_EQ(*balance, 12u);
  auto refused = pipeline_credit_balance(connection, "c");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Credit balance unavailable: unauthorized");
}

TEST(ReceiveJob, AJobIdSeenBeforeIsIgnored) {
  PipelineRunState state(4, 5, t0);
  receive_job(state, 3, t0, t0 + 1s);
  receive_job(state, 4, t0, t0 + 1s);
  receive_job(state, 3, t0 + 2s, t0 + 2s);
  ASSERT_EQ(state.ready.size(), 2u);
  EXPECT_EQ(state.ready[0], (ScanQueueItem{t0, 3, 0, t0 + 1s}));
  EXPECT_EQ(state.ready[1].job_id, 4);
}

// (text, attempt, stop flag, recorded back-off) -> (counter, error, reservation, retry, stopped)
TEST(Settlement, CountsRetriesReleasesAndStopsByTheEndOfTheText) {
  enum Counter { none, completed, reused, failed };
  struct Case {
    std::optional<std::string> text;  // none: a reply
    std::uint8_t attempt;
    bool stop;
    std::optional<std::chrono::milliseconds> recorded;
    Counter counter;
    bool keeps_reservation;
    std::optional<std::chrono::milliseconds> retry_after;  // requeued with attempt + 1
    bool stopped;
    bool maybe_charged = false;  // the worker left its operation pending after sending
  };
  using ms = std::chrono::milliseconds;
  const Case cases[] = {
      // Retry codes below attempt 2: requeued after the recorded back-off, else 2^attempt s.
      {"Job Scan failed: busy", 0, false, std::nullopt, none, true, ms(1000), false},
      {"Job Scan failed: busy", 1, false, std::nullopt, none, true, ms(2000), false},
      {"Job Scan failed: busy", 0, false, ms(1500), none, true, ms(1500), false},
      {"Job Scan failed: concurrency_limit", 0, false, std::nullopt, none, true, ms(1000), false},
      {"Job Scan failed: api_unavailable", 1, false, ms(60000), none, true, ms(60000), false},
      {"Job Scan failed: storage_unavailable", 0, false, std::nullopt, none, true, ms(1000), false},
      {"Job Scan failed: rate_limit", 0, false, std::nullopt, none, true, ms(60000), false},
      {"Job Scan failed: provider_rate_limit", 1, false, std::nullopt, none, true, ms(60000), false},
      {"Job Scan failed: provider_rate_limit", 0, false, ms(3000), none, true, ms(3000), false},
      // Out of attempts, or the run stopping: a final failure that keeps the reservation.
      {"Job Scan failed: busy", 2, false, std::nullopt, failed, true, std::nullopt, false},
      {"Job Scan failed: rate_limit", 0, true, std::nullopt, failed, true, std::nullopt, false},
      // Stop codes.
      {"Job Scan failed: unauthorized", 0, false, std::nullopt, failed, false, std::nullopt, true},
      {"Job Scan failed: insufficient_balance", 0, false, std::nullopt, failed, false, std::nullopt, true},
      {"Job Scan failed: provider_configuration", 1, false, std::nullopt, failed, false, std::nullopt, true},
      {"Job Scan failed: capacity", 0, false, std::nullopt, failed, false, std::nullopt, true},
      {"Job Scan failed: reconciliation_required", 0, false, std::nullopt, failed, true, std::nullopt, true},
      // Kept-reservation codes that do not stop the run.
      {"Job Scan failed: recovery_expired", 0, false, std::nullopt, failed, true, std::nullopt, false},
      {"Job Scan failed: stopped", 0, true, std::nullopt, failed, true, std::nullopt, false},
      // Anything else releases the reservation and the run goes on, unless the request
      // may have been charged: then the credit stays reserved for the rest of the run.
      {"Job Scan failed: invalid_api_response", 0, false, std::nullopt, failed, false, std::nullopt, false},
      {"Job Scan failed: invalid_api_response", 0, false, std::nullopt, failed, true, std::nullopt, false, true},
      {"Job Scan failed: insufficient_balance", 0, false, std::nullopt, failed, true, std::nullopt, true, true},
      {"QOB could not read or save local Job Reviews.", 0, false, std::nullopt, failed, true, std::nullopt, false,
       true},
      {"QOB could not read the saved job. Restart QOB and try again.", 0, false, std::nullopt, failed, false,
       std::nullopt, false},
      // A code in the middle of the text is not the code.
      {"busy: Job Scan failed: invalid_input", 0, false, std::nullopt, failed, false, std::nullopt, false},
      {"unauthorized busy stopped: QOB could not reopen", 0, false, std::nullopt, failed, false, std::nullopt, false},
      // Replies.
      {std::nullopt, 0, false, std::nullopt, completed, false, std::nullopt, false},
      {std::nullopt, 2, true, std::nullopt, completed, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.text ? *c.text : "<reply>") << ", attempt " << int(c.attempt)
                                      << (c.stop ? ", stop set" : ""));
    World world;
    if (c.recorded) world.backoffs[9] = *c.recorded;
    PipelineRunState state(4, 5, t0);
    state.reservations = {9, 10};
    state.running = 2;
    state.progress.error = "earlier";
    const Instant now = t0 + 30s;
    ScanWorkerResult end =
        c.text ? failure(9, *c.text, c.attempt, 40) : reply(9, ScanReplyKind::scanned, c.attempt, 40);
    end.maybe_charged = c.maybe_charged;
    settle(state, world, end, now, c.stop);

    EXPECT_EQ(state.progress.completed, c.counter == completed ? 1u : 0u);
    EXPECT_EQ(state.progress.reused, 0u);
    EXPECT_EQ(state.progress.failed, c.counter == failed ? 1u : 0u);
    EXPECT_EQ(state.progress.error, c.counter == failed ? *c.text : "earlier");
    EXPECT_EQ(state.reservations.contains(9), c.keeps_reservation);
    EXPECT_TRUE(state.reservations.contains(10));
    EXPECT_EQ(state.progress.stopped, c.stopped);
    // A sample for every reply and final failure, none for a retry.
    EXPECT_EQ(state.samples, c.counter == none ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{40});
    if (c.retry_after) {
      ASSERT_EQ(state.ready.size(), 1u);
      EXPECT_EQ(state.ready.front(), (ScanQueueItem{t0, 9, static_cast<std::uint8_t>(c.attempt + 1), now + *c.retry_after}));
    } else {
      EXPECT_TRUE(state.ready.empty());
    }
    EXPECT_EQ(state.next_attempt, c.counter == completed ? now : t0);
  }
}

// The reservation belongs to the job, not to one attempt: once an attempt may have been
// charged, a later attempt's failure releases it only by ending the operation.
TEST(Settlement, AReservationAnAttemptMayHaveSpentOutlivesTheJobsLaterFailures) {
  struct Attempt {
    std::optional<std::string> text;  // none: a reply
    bool maybe_charged = false;
    bool charge_ruled_out = false;
  };
  struct Case {
    const char* what;
    std::vector<Attempt> attempts;  // attempt 0, 1, 2 of job 9
    bool keeps_reservation;
  };
  const std::string busy = "Job Scan failed: busy";
  const std::string lost = "Job Scan failed: api_unavailable";
  const std::string aged(scan::kPendingScanOutsideWindow);
  const Case cases[] = {
      {"charged, then refused by the operation's age", {{busy, true}, {aged}}, true},
      {"charged, then nothing sent twice", {{lost, true}, {busy}, {"QOB could not read the saved job."}}, true},
      {"charged, then the operation marked failed", {{busy, true}, {"Job Scan failed: provider_refusal", false, true}},
       false},
      {"charged, then scanned", {{busy, true}, {std::nullopt}}, false},
      {"nothing charged, then refused by the operation's age", {{busy}, {aged}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    World world;
    PipelineRunState state(4, 5, t0);
    state.reservations = {9};
    for (std::size_t i = 0; i < c.attempts.size(); ++i) {
      const Attempt& a = c.attempts[i];
      const auto attempt = static_cast<std::uint8_t>(i);
      ScanWorkerResult end = a.text ? failure(9, *a.text, attempt) : reply(9, ScanReplyKind::scanned, attempt);
      end.maybe_charged = a.maybe_charged;
      end.charge_ruled_out = a.charge_ruled_out;
      state.running = 1;
      settle(state, world, end, t0 + std::chrono::seconds(10 * (i + 1)));
    }
    EXPECT_EQ(state.reservations.contains(9), c.keeps_reservation);
    refresh_progress(state, 0);
    EXPECT_EQ(state.progress.reserved, c.keeps_reservation ? 1u : 0u);
  }
}

TEST(Settlement, AReusedReviewAndAnAbnormalEnd) {
  World world;
  PipelineRunState state(4, 5, t0);
  state.reservations = {3};
  state.running = 2;
  settle(state, world, reply(4, ScanReplyKind::reused), t0 + 1s);
  EXPECT_EQ(state.progress.reused, 1u);
  EXPECT_EQ(state.progress.completed, 0u);

  settle(state, world, std::nullopt, t0 + 2s);
  EXPECT_EQ(state.progress.failed, 1u);
  EXPECT_EQ(state.progress.error, "Scan worker stopped unexpectedly. Recover pending results.");
  EXPECT_EQ(state.reservations, (std::unordered_set<std::int64_t>{3}));  // nothing names the job
  EXPECT_EQ(state.samples.size(), 1u);
  EXPECT_FALSE(state.progress.stopped);
  // With nothing running and no queued job to settle it, the reservation stops the run.
  check_orphaned_reservations(state, false);
  EXPECT_TRUE(state.progress.stopped);
  EXPECT_EQ(state.progress.error, "Pending accounting must be recovered before new dispatch.");
}

TEST(OrphanCheck, StopsOnlyWhenNoWorkerOrQueuedJobCanSettleAReservation) {
  struct Case {
    std::size_t running;
    std::unordered_set<std::int64_t> reservations;
    std::vector<std::int64_t> queued;
    bool already_stopped;
    bool stops;
    bool run_stop_set = false;
  };
  const Case cases[] = {
      {0, {}, {}, false, false},
      {0, {1}, {}, false, true},
      {1, {1}, {}, false, false},
      {0, {1}, {1}, false, false},
      {0, {1, 2}, {2}, false, false},  // one queued holder is enough
      {0, {1}, {5}, false, true},
      {0, {1}, {}, true, false},  // a stopped run keeps its own error
      // A cancel keeps what it interrupted reserved: the run ends stopped, with no error,
      // even when the worker's "stopped" was settled before the loop saw the flag.
      {0, {1}, {}, false, false, true},
  };
  for (const auto& c : cases) {
    PipelineRunState state(4, 5, t0);
    state.running = c.running;
    state.reservations = c.reservations;
    for (auto job : c.queued) state.ready.push_back({t0, job, 1, t0});
    state.progress.stopped = c.already_stopped;
    check_orphaned_reservations(state, c.run_stop_set);
    EXPECT_EQ(state.progress.error.has_value(), c.stops);
    EXPECT_EQ(state.progress.stopped, c.stops || c.already_stopped || c.run_stop_set);
  }
}

// The run's loop, pass by pass as `scan_pipeline` runs it, on a clock that moves only
// here: every job handed over at once, each worker taking 200 ms. A worker fails with
// the scripted text of its (job, attempt), else replies. The end of the run, or none
// when it has not ended within an hour.
struct SimulatedRun {
  std::vector<std::int64_t> jobs;
  std::uint64_t budget = 0;
  unsigned concurrency = 1;
  struct Failure {
    std::string text;
    bool maybe_charged = false;
  };
  std::map<std::pair<std::int64_t, std::uint8_t>, Failure> failures;

  struct End {
    ScanPipelineProgress progress;
    std::set<std::int64_t> reserved_once;  // jobs that took a reservation
  };
  std::optional<End> run(World& world) const {
    PipelineRunState state(concurrency, budget, t0);
    for (auto job : jobs) receive_job(state, job, t0, t0);
    state.producer_done = true;
    const auto seams = world.seams();
    std::multimap<Instant, JobToStart> running;
    End end;
    for (Instant now = t0; now < t0 + 1h;) {
      if (state.progress.stopped) state.ready.clear();
      if (state.running == 0 && state.ready.empty()) {
        refresh_progress(state, 0);
        end.progress = state.progress;
        return end;
      }
      bool dispatched = false;
      if (dispatch_due(state, now)) {
        auto started = attempt_dispatch(state, seams, now, false);
        if (!started.ok()) ADD_FAILURE() << started.error();
        if (!started.ok()) return std::nullopt;
        if (*started) {
          if (state.reservations.contains((*started)->job_id)) end.reserved_once.insert((*started)->job_id);
          running.emplace(now + 200ms, **started);
          state.running += 1;
          dispatched = true;
        }
      }
      // Wait for a finished worker or 100 ms, or not at all to dispatch again.
      if (!(dispatched && dispatch_due(state, now))) {
        now = std::min(now + 100ms, running.empty() ? Instant::max() : running.begin()->first);
      }
      if (!running.empty() && running.begin()->first <= now) {
        const JobToStart job = running.begin()->second;
        running.erase(running.begin());
        state.running -= 1;
        auto failure = failures.find({job.job_id, job.attempt});
        ScanWorkerResult result{ScanReplyKind::scanned, job.queued_at, job.job_id, job.attempt, 0};
        if (failure != failures.end()) {
          result.outcome = failure->second.text;
          result.maybe_charged = failure->second.maybe_charged;
        }
        settle_worker(state, result, false, seams, now);
      }
      refresh_progress(state, 0);
      check_orphaned_reservations(state, false);
    }
    return std::nullopt;
  }
};

// A whole Job Scan fails for a passing reason under a budget smaller than the listings:
// its retry holds a credit that the fresh jobs before it wait for.
TEST(DispatchLoop, ARunWithARetryUnderASpentBudgetEnds) {
  struct Case {
    const char* name;
    SimulatedRun run;
    std::uint64_t completed;
    std::uint64_t failed;
    std::uint64_t reserved;
    std::string error;
  };
  const std::vector<std::int64_t> five = {1, 2, 3, 4, 5};
  const std::vector<std::int64_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  const SimulatedRun::Failure busy{"Job Scan failed: busy"};
  const SimulatedRun::Failure lost{"Job Scan failed: api_unavailable", true};
  // Charged, its answer lost, then busy: the retry finds the operation past its window.
  const SimulatedRun::Failure charged_busy{"Job Scan failed: busy", true};
  const SimulatedRun::Failure aged{std::string(scan::kPendingScanOutsideWindow)};
  const std::string orphaned = "Pending accounting must be recovered before new dispatch.";
  const Case cases[] = {
      {"busy once, one worker", {five, 2, 1, {{{1, 0}, busy}}}, 2, 0, 0, "insufficient_balance"},
      {"busy once, two workers", {five, 2, 2, {{{1, 0}, busy}}}, 2, 0, 0, "insufficient_balance"},
      {"lost once, three workers", {eight, 3, 3, {{{1, 0}, lost}}}, 3, 0, 0, "insufficient_balance"},
      {"lost twice, three workers", {eight, 3, 3, {{{1, 0}, lost}, {{1, 1}, lost}}}, 3, 0, 0,
       "insufficient_balance"},
      // Out of attempts, the job keeps its credit: nothing can settle it now.
      {"busy on every attempt", {five, 2, 1, {{{1, 0}, busy}, {{1, 1}, busy}, {{1, 2}, busy}}}, 1, 1, 1, orphaned},
      // The retry sends nothing, but the first attempt may have spent the credit.
      {"charged, then refused by age, one worker", {five, 2, 1, {{{1, 0}, charged_busy}, {{1, 1}, aged}}}, 1, 1, 1,
       orphaned},
      {"charged, then refused by age, three workers", {eight, 3, 3, {{{1, 0}, charged_busy}, {{1, 1}, aged}}}, 2, 1,
       1, orphaned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.backoffs[1] = 1500ms;
    auto end = c.run.run(world);
    if (!end) {
      ADD_FAILURE() << "the run did not end; capacity requests: " << world.capacity_requests;
      continue;
    }
    EXPECT_EQ(end->progress.completed, c.completed);
    EXPECT_EQ(end->progress.failed, c.failed);
    EXPECT_EQ(end->progress.reserved, c.reserved);
    EXPECT_TRUE(end->progress.stopped);
    EXPECT_EQ(end->progress.error, c.error);
    // Never more credits than the budget: each job is charged at most once, under its key.
    EXPECT_EQ(end->reserved_once.size(), c.run.budget);
    EXPECT_TRUE(end->reserved_once.contains(1));
  }
}

TEST(RefreshProgress, CountsTheChannelWithTheQueueAndFillsThePercentiles) {
  PipelineRunState state(4, 5, t0);
  enqueue(state, {1, 2});
  state.running = 3;
  state.reservations = {1, 7};
  refresh_progress(state, 4);
  EXPECT_EQ(state.progress.queued, 6u);
  EXPECT_EQ(state.progress.running, 3u);
  EXPECT_EQ(state.progress.reserved, 2u);
  EXPECT_EQ(state.progress.timing_samples, 0u);
  EXPECT_EQ(state.progress.queue_wait_p50_ms, std::nullopt);
  state.samples = {5, 1, 3, 2};
  refresh_progress(state, 0);
  EXPECT_EQ(state.progress.timing_samples, 4u);
  EXPECT_EQ(state.progress.queue_wait_p50_ms, 2u);
  EXPECT_EQ(state.progress.queue_wait_p95_ms, 5u);
}

TEST(DrainedWorker, OnlyARepliesReleases) {
  PipelineRunState state(4, 5, t0);
  state.reservations = {1, 2, 3};
  settle_drained_worker(state, reply(1, ScanReplyKind::reused));
  settle_drained_worker(state, failure(2, "Job Scan failed: unauthorized"));
  settle_drained_worker(state, std::nullopt);
  EXPECT_EQ(state.progress.reused, 1u);
  EXPECT_EQ(state.progress.failed, 2u);
  EXPECT_EQ(state.reservations, (std::unordered_set<std::int64_t>{2, 3}));
  EXPECT_EQ(state.progress.error, std::nullopt);
  EXPECT_FALSE(state.progress.stopped);
  EXPECT_TRUE(state.samples.empty());
}

}  // namespace
}  // namespace qob::pipelines
