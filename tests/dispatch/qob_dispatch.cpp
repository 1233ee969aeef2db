// Command driver for end-to-end tests: the program's start-up without a window, then
// the real dispatcher.
//
// Input, one JSON object per line: {"id": any, "cmd": name, "args": object, "wait": bool}
// ("wait" defaults to true: the next line is read only after this command answered).
// Output, one JSON object per line, flushed at once and in the order things happen:
//   {"id": id, "ok": value} | {"id": id, "err": message} | {"event": name, "payload": value}
// At end of input it waits for outstanding answers, runs the exit hook and exits 0.
#include <cstdio>
#include <future>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"
#include "shell/commands.hpp"
#include "shell/env_file.hpp"
#include "shell/exit_hook.hpp"
#include "shell/setup.hpp"

namespace {

using namespace qob;

class LineOutput final : public EventSink {
 public:
  void emit(std::string_view event, std::string payload_json) override {
    write({"{\"event\":", json::dump(json::Ordered(std::string(event))), ",\"payload\":", payload_json, "}"});
  }
  // One line from its fragments, written one after the other: a reply of many megabytes
  // goes out as it is, never copied into a line first.
  void write(std::initializer_list<std::string_view> fragments) {
    std::lock_guard lock(mutex_);
    for (std::string_view fragment : fragments) std::fwrite(fragment.data(), 1, fragment.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

}  // namespace

int main() {
  if (auto loaded = shell::load_env_file(); !loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  LineOutput output;
  app::CollectionSlot slot;
  app::App app(output, [] { return app_data_dir(); });
  if (auto setup = shell::setup_app(app); !setup) {
    std::fprintf(stderr, "%s\n", shell::setup_failure_report(setup.error()).c_str());
    return 1;
  }
  shell::TaskRunner tasks;
  shell::Injected injected{app, slot};

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = json::parse(line);
    if (!parsed || !parsed->root().is_object()) {
      output.write(
          {"{\"id\":null,\"err\":", json::dump(json::Ordered("qob_dispatch: input line is not a JSON object")), "}"});
      continue;
    }
    const json::Value& request = parsed->root();
    json::Ordered id = request.contains("id") ? json::to_ordered(request["id"]) : json::Ordered();
    std::string id_text = json::dump(id);
    std::string name = request.contains("cmd") && request["cmd"].is_string() ? request["cmd"].get<std::string>() : "";
    std::string args = request.contains("args") ? json::dump(request["args"]) : "{}";
    bool wait = !request.contains("wait") || !request["wait"].is_boolean() || request["wait"].get<bool>();

    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    auto answer = std::make_shared<shell::Answer>([&output, id_text, answered](bool ok, std::string text) {
      if (ok) {
        output.write({"{\"id\":", id_text, ",\"ok\":", text, "}"});
      } else {
        output.write({"{\"id\":", id_text, ",\"err\":", json::dump(json::Ordered(std::move(text))), "}"});
      }
      answered->set_value();
    });
    shell::CommandCall call{name, shell::CallArguments::from_text(args), std::move(answer)};
    if (auto unhandled = shell::dispatch_command(std::move(call), injected, tasks)) shell::answer_not_found(*unhandled);
    if (wait) done.wait();
  }
  tasks.wait_idle();
  shell::run_exit_hook(app, slot, tasks);
  return 0;
}
