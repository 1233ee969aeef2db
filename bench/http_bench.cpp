// One request of the HTTP client over loopback, against the tests' scripted server in
// the same process: a POST on a connection of its own (as every scan submission goes)
// and a GET on a kept connection (as the capacity and balance requests go). The CPU
// time is the sending thread's, so libcurl's work and ours; the server's thread is
// apart.
//
//   build/bench/qob_http_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <string>
#include <variant>

#include "platform/http.hpp"
#include "support/fake_http_server.hpp"

namespace {

using namespace qob;
using qob::testing::FakeHttpServer;
using qob::testing::ScriptedResponse;

void send_repeatedly(benchmark::State& state, http::Method method, bool keep_alive) {
  FakeHttpServer server;
  auto client = http::Client::create({});
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  const std::string body(2000, 'x');  // about a scan request's size
  http::Request request;
  request.method = method;
  request.url = server.url() + "v1/scans";
  request.headers = {{"Authorization", "Bearer bench"}, {"Content-Type", "application/json"}};
  if (method == http::Method::post) request.body = body;
  request.body_limit = 1 << 20;
  ScriptedResponse answer = ScriptedResponse::json(200, std::string(3000, 'r'));
  answer.keep_alive = keep_alive;
  for (auto _ : state) {
    server.push(answer);
    auto outcome = client->send(request);
    const auto* response = std::get_if<http::Response>(&outcome);
    if (response == nullptr || response->status != 200) {
      state.SkipWithError("the request was not answered");
      return;
    }
  }
}

void BM_PostOnItsOwnConnection(benchmark::State& state) { send_repeatedly(state, http::Method::post, false); }
void BM_GetOnAKeptConnection(benchmark::State& state) { send_repeatedly(state, http::Method::get, true); }

BENCHMARK(BM_PostOnItsOwnConnection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetOnAKeptConnection)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
