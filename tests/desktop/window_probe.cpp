#include "window_probe.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/json.hpp"

namespace qob::desktop::probe {
namespace {

// What the page shows and what the raw bridge answers, in one JSON line.
constexpr const char* kPageScript = R"JS(
const waitFor = async (selector) => {
  for (let i = 0; i < 800; i++) {
    const text = document.querySelector(selector)?.textContent ?? '';
    if (text) return text;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return null;
};
const raw = async (message) => {
  try {
    return JSON.parse(await window.webkit.messageHandlers.qob.postMessage(JSON.stringify(message)));
  } catch (error) {
    return { thrown: String(error) };
  }
};
const status = async (path) => {
  try {
    const response = await fetch(path);
    return [response.status, response.headers.get('content-type')];
  } catch (error) {
    return String(error);
  }
};
const out = {};
out.url = location.href;
out.title = document.title;
out.lang = document.documentElement.lang;
out.moduleScripts = document.querySelectorAll('script[type="module"]').length;
out.styleSheets = document.styleSheets.length;
out.background = getComputedStyle(document.body).backgroundColor;
out.appInfo = await waitFor('#app-info');
out.listening = await waitFor('#event-status');
out.unknown = await raw({ kind: 'invoke', command: 'no_such_command', args: {} });
out.badArgs = await raw({ kind: 'invoke', command: 'select_job_scan_profile', args: { id: '3' } });
out.credential = await raw({ kind: 'credential' });
out.refusedLink = await raw({ kind: 'openUrl', url: 'https://example.com/' });
out.unreadable = await raw({ kind: 'nonsense' });
const listening = await raw({ kind: 'listen', event: 'job-scan-progress' });
out.listen = Number.isInteger(listening.ok) && listening.ok > 4;
out.unlisten = await raw({ kind: 'unlisten', id: listening.ok });
out.badUnlisten = await raw({ kind: 'unlisten', id: -1 });
out.index = await status('/index.html');
out.script = await status(document.querySelector('script[type="module"]').getAttribute('src'));
out.missing = await status('/assets/missing.js');
out.popup = window.open('https://example.com/') === null;
location.href = 'https://example.com/';
await new Promise((resolve) => setTimeout(resolve, 300));
out.stayed = location.href;
return JSON.stringify(out);
)JS";

constexpr const char* kEventScript = R"JS(
for (let i = 0; i < 800; i++) {
  const text = document.querySelector('#last-event')?.textContent ?? '';
  if (text.includes('"n":3')) return text;
  await new Promise((resolve) => setTimeout(resolve, 25));
}
return document.querySelector('#last-event')?.textContent ?? null;
)JS";

struct Probe {
  WebKitWebView* view;
  GtkWindow* window;
  App* app;
};

void report(const std::string& what, const std::string& text) {
  std::printf("probe %s %s\n", what.c_str(), text.c_str());
  std::fflush(stdout);
}

void run_script(Probe* probe, const char* script, GAsyncReadyCallback done) {
  webkit_web_view_call_async_javascript_function(probe->view, script, -1, nullptr, nullptr, nullptr, nullptr, done,
                                                 probe);
}

std::string script_result(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    std::string text = std::string("error: ") + (error != nullptr ? error->message : "?");
    g_clear_error(&error);
    return text;
  }
  char* text = jsc_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  g_object_unref(value);
  return copy;
}

void finish(Probe* probe) {
  report("done", "");
  if (const char* close = std::getenv("QOB_PROBE_CLOSE"); close != nullptr && std::string(close) == "1") {
    gtk_window_close(probe->window);
  }
}

// For a person to look at: QOB_PROBE_SNAPSHOT names a PNG file of the page.
void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface != nullptr) {
    cairo_surface_write_to_png(surface, std::getenv("QOB_PROBE_SNAPSHOT"));
    cairo_surface_destroy(surface);
  }
  g_clear_error(&error);
  finish(static_cast<Probe*>(data));
}

void event_seen(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  report("event", script_result(view, result));
  if (std::getenv("QOB_PROBE_SNAPSHOT") != nullptr) {
    webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &snapshot_taken, probe);
    return;
  }
  finish(probe);
}

void page_seen(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  report("page", script_result(view, result));
  // Events come from worker threads in the program; so do these, in this order.
  std::thread worker([app = probe->app] {
    for (int n = 1; n <= 3; ++n) {
      json::Ordered payload = json::Ordered::object();
      payload["kind"] = "probe";
      payload["n"] = n;
      app->emit(n == 3 ? "seek-collection-progress" : "collection-progress", payload);
    }
  });
  worker.join();
  run_script(probe, kEventScript, &event_seen);
}

}  // namespace

void page_loaded(WebKitWebView* view, GtkWindow* window, App& app) {
  static bool started = false;
  if (started) return;
  started = true;
  auto* probe = new Probe{view, window, &app};
  run_script(probe, kPageScript, &page_seen);
}

void exiting() { report("exit", ""); }

}  // namespace qob::desktop::probe
