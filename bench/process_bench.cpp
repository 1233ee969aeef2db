// What the helper guard costs a helper run: one child that does nothing (/bin/true),
// started with its output on a pipe, polled until it has exited, ended and
// reaped, as the runner does, once directly and once under the guard. A real helper
// run takes Node.js's start-up (tens of milliseconds) plus its page work on top.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/process.hpp"

namespace {

using namespace qob;

void BM_ChildRun(benchmark::State& state) {
  const auto guard = state.range(0) == 0 ? process::Guard::none : process::Guard::helper;
  state.SetLabel(guard == process::Guard::none ? "direct" : "under the guard");
  for (auto _ : state) {
    auto child = process::Child::spawn(process::Command{"/bin/true", {}, {}}, process::Output::pipe, guard);
    if (!child) throw std::runtime_error(child.error());
    while (true) {
      auto exited = child->try_exit();
      if (!exited || exited->has_value()) break;
      ::usleep(100);
    }
    child->end();
    child->reap();
  }
}
BENCHMARK(BM_ChildRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
