// Job-board pacing. Most cases run on a fake clock and a scripted helper, so waits
// of minutes take no time; the cancel and the 2 s spacing also run in real time.
#include "collection/source_throttle.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <thread>

#include "app/collection_slot.hpp"

namespace qob::collection {

struct SourceThrottleTestAccess {
  static void break_lock(SourceThrottle& throttle) {
    try {
      auto held = throttle.next_start_.lock();
      throw std::runtime_error("failure while pacing is held");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Time moves only when somebody sleeps (or a helper run takes time).
class FakeClock final : public Clock {
 public:
  // 1994-11-06 08:49:07 UTC on the wall, so HTTP dates in the tests are easy to read.
  FakeClock() : wall_(sys_days{year{1994} / 11 / 6} + 8h + 49min + 7s) {}
  Instant now() const override { return now_; }
  WallTime wall_now() const override { return wall_; }
  void sleep_for(milliseconds duration) const override {
    if (duration > longest_sleep_) longest_sleep_ = duration;
    advance(duration);
  }
  void advance(nanoseconds by) const {
    now_ += duration_cast<Instant::duration>(by);
    wall_ += duration_cast<WallTime::duration>(by);
  }
  nanoseconds since_start(Instant at) const { return at - Instant{}; }
  milliseconds longest_sleep() const { return longest_sleep_; }

 private:
  mutable Instant now_{};
  mutable WallTime wall_;
  mutable milliseconds longest_sleep_{0};
};

struct Call {
  nanoseconds started;  // on the fake clock
  std::vector<std::string> args;
};

// A helper whose answers are scripted one per run.
struct ScriptedHelper {
  FakeClock clock;
  std::deque<Result<std::string>> answers;
  std::vector<Call> calls;
  nanoseconds run_takes{0};
  bool stop = false;

  SourceThrottle throttle() {
    HelperOperationSeams seams;
    seams.clock = &clock;
    seams.command = [] { return process::Command{"helper-program", {"index.mjs"}, {}}; };
    seams.run = [this](const process::Command& command, std::size_t, nanoseconds time_limit) -> Result<std::string> {
      EXPECT_EQ(time_limit, 30s);
      calls.push_back({clock.since_start(clock.now()), command.args});
      clock.advance(run_takes);
      if (answers.empty()) return std::string(ok_envelope());
      auto next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
    seams.stop_requested = [this] { return stop; };
    return SourceThrottle(std::move(seams));
  }

  static std::string ok_envelope() {
    return R"({"protocolVersion":1,"operation":"liveSeekDetail","result":{"kind":"accessChallenge"},)"
           R"("diagnostics":{"requestedUrl":"u","stage":"s","status":200}})";
  }
  // `retry_after` is the JSON text of the member, or empty for none.
  static std::string rate_limited(const std::string& retry_after = "", const std::string& status = "429") {
    std::string members = R"("requestedUrl":"u","stage":"s","status":)" + status;
    if (!retry_after.empty()) members += R"(,"retryAfter":)" + retry_after;
    return R"({"protocolVersion":1,"operation":"liveSeekDetail","result":{"kind":"accessChallenge"},"diagnostics":{)" +
           members + "}}";
  }
};

TEST(SourcePacing, RetryAfterDecidesTheWaitBeforeTheNextAttempt) {
  struct Case {
    std::string retry_after;  // JSON text of the member
    seconds wait;
  };
  const Case cases[] = {
      {R"("5")", 5s},
      {R"("0")", 2s},
      {R"("1")", 2s},
      {R"("120")", 120s},
      {R"("+7")", 7s},
      {R"("007")", 7s},
      {R"("-7")", 15s},
      {R"("7.5")", 15s},
      {R"("soon")", 15s},
      {R"("")", 15s},
      {R"("++7")", 15s},
      {R"(" 7")", 15s},
      {R"("99999999999999999999999")", 15s},  // beyond 64 bits, and no date either
      {"5", 15s},                             // a number is no retry-after text
      {"null", 15s},
      {"", 15s},
      {R"("Sun, 06 Nov 1994 08:49:37 GMT")", 30s},   // 30 s ahead of the fake wall clock
      {R"("Sunday, 06-Nov-94 08:49:37 GMT")", 30s},  // the obsolete forms count too
      {R"("Sun Nov  6 08:49:37 1994")", 30s},
      {R"("Sun, 06 Nov 1994 08:49:08 GMT")", 2s},   // 1 s ahead: at least the spacing
      {R"("Sun, 06 Nov 1994 08:00:00 GMT")", 2s},   // already past
      {R"("Mon, 06 Nov 0997 08:49:37 GMT")", 2s},   // centuries past
      {R"("Sun, 06 Nov 1994 08:51:07 GMT")", 120s},  // the longest wait accepted
      {R"("sun, 06 Nov 1994 08:49:37 GMT")", 15s},  // not an HTTP date
  };
  for (const auto& c : cases) {
    ScriptedHelper helper;
    helper.answers.push_back(ScriptedHelper::rate_limited(c.retry_after));
    auto throttle = helper.throttle();
    auto output = throttle.run_helper_operation("live-detail", "https://www.seek.com.au/job/1", kDetailOutputLimit);
    ASSERT_TRUE(output.ok()) << c.retry_after << ": " << output.error();
    EXPECT_EQ(*output, ScriptedHelper::ok_envelope());
    ASSERT_EQ(helper.calls.size(), 2u) << c.retry_after;
    EXPECT_EQ(helper.calls[1].started - helper.calls[0].started, c.wait) << c.retry_after;
    EXPECT_LE(helper.clock.longest_sleep(), 100ms);
  }
}

TEST(SourcePacing, ALongerWaitThanTwoMinutesStopsAtOnce) {
  const char* const longer_waits[] = {
      R"("121")",
      R"("18446744073709551615")",
      R"("Sun, 06 Nov 1994 08:51:08 GMT")",  // 121 s ahead of the fake wall clock
      // Dates a nanosecond clock cannot hold: still far ahead, never wrapped into the past.
      R"("Fri, 31 Dec 9999 23:59:59 GMT")",
      R"("Sun Nov 06 08:49:37 9194")",
      R"("Fri, 01 Jan 3672 00:00:00 GMT")",
  };
  for (const char* retry_after : longer_waits) {
    SCOPED_TRACE(retry_after);
    ScriptedHelper helper;
    helper.answers.push_back(ScriptedHelper::rate_limited(retry_after));
    auto throttle = helper.throttle();
    auto output = throttle.run_helper_operation("live-search", "https://www.seek.com.au/jobs", kSearchOutputLimit);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), kRateLimitTooLong);
    EXPECT_EQ(helper.calls.size(), 1u);
    // The pacing state is the one set when that attempt started.
    ASSERT_TRUE(throttle.run_helper_operation("live-search", "u", kSearchOutputLimit).ok());
    ASSERT_EQ(helper.calls.size(), 2u);
    EXPECT_EQ(helper.calls[1].started - helper.calls[0].started, 2s);
  }
}

TEST(SourcePacing, ThreeRateLimitsWithoutRetryAfterBackOffThenGiveUp) {
  ScriptedHelper helper;
  for (int i = 0; i < 3; ++i) helper.answers.push_back(ScriptedHelper::rate_limited());
  auto throttle = helper.throttle();
  auto output = throttle.run_helper_operation("live-detail", "https://www.seek.com.au/job/1", kDetailOutputLimit);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kRateLimitRetriesExhausted);
  ASSERT_EQ(helper.calls.size(), 3u);
  EXPECT_EQ(helper.calls[1].started - helper.calls[0].started, 15s);
  EXPECT_EQ(helper.calls[2].started - helper.calls[1].started, 30s);
  // The last back-off still holds the next live request.
  ASSERT_TRUE(throttle.run_helper_operation("live-detail", "https://www.seek.com.au/job/2", kDetailOutputLimit).ok());
  EXPECT_EQ(helper.calls[3].started - helper.calls[2].started, 60s);
}

TEST(SourcePacing, LiveStartsAreSpacedFromThePreviousStart) {
  ScriptedHelper helper;
  auto throttle = helper.throttle();
  ASSERT_TRUE(throttle.run_helper_operation("live-detail", "a", kDetailOutputLimit).ok());
  ASSERT_TRUE(throttle.run_helper_operation("live-detail", "b", kDetailOutputLimit).ok());
  helper.run_takes = 5s;
  ASSERT_TRUE(throttle.run_helper_operation("live-search", "c", kSearchOutputLimit).ok());
  ASSERT_TRUE(throttle.run_helper_operation("live-search", "d", kSearchOutputLimit).ok());
  ASSERT_EQ(helper.calls.size(), 4u);
  EXPECT_EQ(helper.calls[0].started, 0s);  // the first live request does not wait
  EXPECT_EQ(helper.calls[1].started, 2s);
  EXPECT_EQ(helper.calls[2].started, 4s);
  EXPECT_EQ(helper.calls[3].started, 9s);  // the previous one took 5 s: no wait
  EXPECT_EQ(helper.calls[0].args, (std::vector<std::string>{"index.mjs", "live-detail", "a"}));
}

TEST(SourcePacing, OnlyNamesStartingExactlyWithLiveDashArePaced) {
  const std::pair<const char*, bool> names[] = {
      {"live-detail", true},  {"live-", true},        {"live-anything", true},   {"live", false},
      {"Live-search", false}, {"LIVE-detail", false}, {"fixture-search", false}, {"", false},
  };
  for (const auto& [name, paced] : names) {
    EXPECT_EQ(is_paced_operation(name), paced) << name;
    ScriptedHelper helper;
    auto throttle = helper.throttle();
    ASSERT_TRUE(throttle.run_helper_operation("live-detail", "first", kDetailOutputLimit).ok());
    ASSERT_TRUE(throttle.run_helper_operation(name, "second", kDetailOutputLimit).ok());
    EXPECT_EQ(helper.calls[1].started, paced ? 2s : 0s) << name;
  }
}

TEST(SourcePacing, AnswersThatAreNotRateLimitsGoBackUnchanged) {
  const std::string not_limits[] = {
      "  " + ScriptedHelper::rate_limited(R"("5")", "200") + "\n",  // status 200 with a retry-after
      ScriptedHelper::rate_limited(R"("5")", "429.0"),
      ScriptedHelper::rate_limited(R"("5")", R"("429")"),
      ScriptedHelper::rate_limited("", "null"),
      R"([1,"liveSeekDetail",{"kind":"accessChallenge"},null])",  // JSON, but no diagnostics to look at
      R"({"diagnostics":null})",
      "42",
  };
  for (const auto& text : not_limits) {
    ScriptedHelper helper;
    helper.answers.push_back(text);
    auto throttle = helper.throttle();
    auto output = throttle.run_helper_operation("live-detail", "u", kDetailOutputLimit);
    ASSERT_TRUE(output.ok()) << text;
    EXPECT_EQ(*output, text);
    EXPECT_EQ(helper.calls.size(), 1u);
  }
}

TEST(SourcePacing, FailuresPassThroughAndKeepTheSpacing) {
  const std::pair<Result<std::string>, std::string> cases[] = {
      {fail(std::string(kHelperTimedOut)), std::string(kHelperTimedOut)},
      {fail(std::string(kHelperStartFailed)), std::string(kHelperStartFailed)},
      {std::string("{\"diagnostics\":"), std::string(kSourceProtocolInvalid)},
      {std::string(""), std::string(kSourceProtocolInvalid)},
  };
  for (const auto& [answer, expected] : cases) {
    ScriptedHelper helper;
    helper.answers.push_back(answer);
    auto throttle = helper.throttle();
    auto output = throttle.run_helper_operation("live-detail", "u", kDetailOutputLimit);
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), expected);
    ASSERT_TRUE(throttle.run_helper_operation("live-detail", "v", kDetailOutputLimit).ok());
    EXPECT_EQ(helper.calls[1].started - helper.calls[0].started, 2s);
  }
}

TEST(SourcePacing, AStopIsSeenDuringAndAfterTheWait) {
  {
    ScriptedHelper helper;
    auto throttle = helper.throttle();
    ASSERT_TRUE(throttle.run_helper_operation("live-detail", "a", kDetailOutputLimit).ok());
    helper.stop = true;
    auto stopped = throttle.run_helper_operation("live-detail", "b", kDetailOutputLimit);
    EXPECT_EQ(stopped.error(), kStoppedDuringSourceWait);
    // Unpaced operations do not look at the stop flag.
    EXPECT_TRUE(throttle.run_helper_operation("fixture-detail", "c", kDetailOutputLimit).ok());
  }
  {
    ScriptedHelper helper;
    helper.stop = true;
    auto throttle = helper.throttle();
    auto stopped = throttle.run_helper_operation("live-detail", "a", kDetailOutputLimit);  // no wait needed
    EXPECT_EQ(stopped.error(), kStoppedBeforeSourceWork);
    EXPECT_TRUE(helper.calls.empty());
  }
}

TEST(SourcePacing, ABrokenPacingLockRefusesLiveRequests) {
  ScriptedHelper helper;
  auto throttle = helper.throttle();
  SourceThrottleTestAccess::break_lock(throttle);
  EXPECT_EQ(throttle.run_helper_operation("live-detail", "a", kDetailOutputLimit).error(), kSourcePacingUnavailable);
  EXPECT_TRUE(throttle.run_helper_operation("fixture-detail", "a", kDetailOutputLimit).ok());
  EXPECT_EQ(helper.calls.size(), 1u);
}

// Real time: a cancel of the running collection reaches a long pacing wait at its
// next 100 ms slice, through the process-wide stop registry.
TEST(SourcePacingRealTime, ACancelEndsALongWaitPromptly) {
  app::CollectionSlot slot;
  auto run = app::begin_collection_run(slot);
  ASSERT_TRUE(run.ok());
  HelperOperationSeams seams;
  seams.command = [] { return process::Command{"unused", {}, {}}; };
  int runs = 0;
  seams.run = [&](const process::Command&, std::size_t, nanoseconds) -> Result<std::string> {
    ++runs;
    return ScriptedHelper::rate_limited(R"("60")");
  };
  SourceThrottle throttle(std::move(seams));

  steady_clock::time_point cancelled_at;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    cancelled_at = steady_clock::now();
    ASSERT_TRUE(app::cancel_collection_run(slot).ok());
  });
  auto output = throttle.run_helper_operation("live-detail", "u", kDetailOutputLimit);
  const auto answered_at = steady_clock::now();
  canceller.join();
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kStoppedDuringSourceWait);
  EXPECT_EQ(runs, 1);
  // Within a slice or so of the cancel, far from the 60 s the board asked for.
  EXPECT_LT(answered_at - cancelled_at, 1s);
}

// Real time, through the real runner: two live requests start at least 2 s apart.
TEST(SourcePacingRealTime, TwoLiveRequestsThroughTheRealRunner) {
  HelperOperationSeams seams;
  seams.command = [] {
    return process::Command{
        "/bin/sh", {std::string(QOB_SOURCE_DIR) + "/tests/collection/fakes/helper.sh", "envelope"}, {}};
  };
  SourceThrottle throttle(std::move(seams));
  const auto start = steady_clock::now();
  auto first = throttle.run_helper_operation("live-detail", "https://www.seek.com.au/job/1", kDetailOutputLimit);
  auto second = throttle.run_helper_operation("live-detail", "https://www.seek.com.au/job/2", kDetailOutputLimit);
  const auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_GE(elapsed, 2s);
}

}  // namespace
}  // namespace qob::collection
