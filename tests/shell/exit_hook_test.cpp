// The exit hook against work in flight: a run that starts one browser helper after
// another and waits long between them, and a request to a scan service that never
// answers. Real helper processes, a real HTTP connection.
#include "shell/exit_hook.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "collection/helper_runtime.hpp"
#include "platform/clock.hpp"
#include "scan/api_client.hpp"
#include "scan/api_health.hpp"
#include "support/captured_events.hpp"
#include "support/fake_http_server.hpp"

namespace qob::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// Waits up to 10 s for `ready`; false when it never answered true.
bool eventually(const std::function<bool()>& ready) {
  return wait_unless_stopped(system_clock(), 10s, ready);
}

TEST(ExitHook, EndsTheWorkInFlightAndNoHelperStartsOnceItHasBegun) {
  std::string pattern = (fs::temp_directory_path() / "qob-exit-XXXXXX").string();
  const fs::path temp = ::mkdtemp(pattern.data());
  const fs::path started = temp / "started";
  // A helper that notes its start and then runs until it is ended.
  const process::Command helper{"/bin/sh", {"-c", "echo started >>'" + started.string() + "'; exec sleep 300"}, {}};

  testing::CapturedEvents events;
  app::App app(events, [&] { return std::optional<fs::path>(temp); });
  app::CollectionSlot slot;
  testing::FakeHttpServer server;
  std::optional<std::string> helper_end;
  std::optional<scan::ApiResult<json::Value>> usage;
  // Declared after everything its tasks touch, so that on any way out of the test
  // they are awaited before any of it goes.
  TaskRunner tasks;

  // A run that, like a collection whose helper died, goes straight on to its next
  // helper, with a long wait in between, until its stop flag is set.
  tasks.spawn([&] {
    auto run = app::begin_collection_run(slot);
    ASSERT_TRUE(run);
    while (!run->flag().is_set()) {
      auto output = collection::run_helper(helper, 1024);
      helper_end = output ? std::string("output") : output.error();
      wait_unless_stopped(system_clock(), 600s, run->flag().value());
    }
  });
  // A request to a service that takes it and never answers, on a connection of the
  // application's, with the program's full limits (70 s for the credit history).
  testing::ScriptedResponse silent;
  silent.never_answer = true;
  server.push(silent);
  tasks.spawn([&] {
    auto settings = scan::default_connection_settings(app);
    settings.client.proxy = {};
    auto api = scan::build_api_connection(server.url(), settings);
    ASSERT_TRUE(api) << api.error();
    usage = scan::fetch_usage(*api, "credential", std::nullopt);
  });
  // Not an assertion: only the exit hook ends the run's long wait, so it must run on
  // this way out too, or awaiting the tasks would take minutes.
  EXPECT_TRUE(eventually([&] { return lines_of(started) == 1 && server.request_count() == 1; }));

  // Generous: every piece of work here would otherwise take minutes.
  EXPECT_TRUE(run_exit_hook(app, slot, tasks, 20s));

  EXPECT_EQ(lines_of(started), 1u) << "a helper started after the exit began";
  EXPECT_TRUE(collection::registered_helper_ids().empty());
  EXPECT_EQ(helper_end, collection::kHelperStopped);
  EXPECT_FALSE(slot.active());
  ASSERT_TRUE(usage);
  ASSERT_FALSE(usage->ok());
  EXPECT_EQ(usage->error().code, "api_unavailable");
  // Nothing starts afterwards either.
  auto later = collection::run_helper(helper, 1024);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), collection::kHelperStartFailed);
  EXPECT_EQ(lines_of(started), 1u);

  std::error_code ignored;
  fs::remove_all(temp, ignored);
}

}  // namespace
}  // namespace qob::shell
