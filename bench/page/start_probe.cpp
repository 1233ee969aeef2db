// Built into the page-start benchmark's variants of the program: measures, in the
// real window, the time from navigation start to the first answered command of the
// page, over several reloads, and prints the medians on standard output:
//   probe start {"samples":N,"medianMs":M,"minMs":A,"maxMs":B,"firstSentMs":S,"loadedMs":L}
// (firstSentMs: when the first command was sent; loadedMs: when the document was
// parsed and its script ran), then closes the window. The first load warms the web
// process and is not counted. QOB_PAGE_START_SAMPLES sets the number of reloads
// measured (default 15).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "window_probe.hpp"

namespace qob::desktop::probe {
namespace {

// Injected before the page's own script on every load: the first answer to any
// command the page sends stamps the page's clock, which starts at navigation start.
constexpr const char* kStampScript = R"JS(
(() => {
  const handler = window.webkit?.messageHandlers?.qob;
  if (!handler) return;
  const prototype = Object.getPrototypeOf(handler);
  const post = prototype.postMessage;
  prototype.postMessage = function (message) {
    const reply = post.call(this, message);
    if (typeof message === 'string' && message.includes('"kind":"invoke"')) {
      window.__qobFirstSentMs ??= performance.now();
      reply.then(() => { window.__qobFirstAnswerMs ??= performance.now(); }, () => {});
    }
    return reply;
  };
})();
)JS";

constexpr const char* kReadStamp = R"JS(
for (let i = 0; i < 2000; i++) {
  if (window.__qobFirstAnswerMs !== undefined) {
    const [navigation] = performance.getEntriesByType('navigation');
    return [window.__qobFirstAnswerMs, window.__qobFirstSentMs, navigation?.domContentLoadedEventEnd ?? -1];
  }
  await new Promise((resolve) => setTimeout(resolve, 5));
}
return [-1, -1, -1];
)JS";

struct Bench {
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  std::size_t wanted = 15;
  std::vector<double> samples;  // first answer
  std::vector<double> sent;     // first command sent
  std::vector<double> loaded;   // document parsed, script run
  bool stamping = false;
  bool reading = false;
};

Bench& bench() {
  static Bench state;
  return state;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void report() {
  auto& b = bench();
  json::Ordered out = json::Ordered::object();
  out["samples"] = b.samples.size();
  out["medianMs"] = median(b.samples);
  out["minMs"] = *std::min_element(b.samples.begin(), b.samples.end());
  out["maxMs"] = *std::max_element(b.samples.begin(), b.samples.end());
  out["firstSentMs"] = median(b.sent);
  out["loadedMs"] = median(b.loaded);
  std::printf("probe start %s\n", json::dump(out).c_str());
  std::fflush(stdout);
  gtk_window_close(b.window);
}

void stamp_read(GObject* view, GAsyncResult* result, gpointer) {
  auto& b = bench();
  b.reading = false;
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  double stamps[3] = {-1, -1, -1};
  if (value != nullptr && jsc_value_is_array(value)) {
    for (unsigned i = 0; i < 3; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      stamps[i] = jsc_value_is_number(item) ? jsc_value_to_double(item) : -1;
      g_object_unref(item);
    }
  }
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  if (stamps[0] < 0) {
    std::printf("probe start {\"error\":\"no command was answered\"}\n");
    std::fflush(stdout);
    gtk_window_close(b.window);
    return;
  }
  b.samples.push_back(stamps[0]);
  b.sent.push_back(stamps[1]);
  b.loaded.push_back(stamps[2]);
  if (b.samples.size() >= b.wanted) {
    report();
    return;
  }
  webkit_web_view_reload(b.view);
}

}  // namespace

void page_loaded(WebKitWebView* view, GtkWindow* window, app::App&) {
  auto& b = bench();
  if (!b.stamping) {
    // The first load: install the stamp for every later one and reload.
    b.stamping = true;
    b.view = view;
    b.window = window;
    if (const char* wanted = std::getenv("QOB_PAGE_START_SAMPLES"); wanted != nullptr && std::atoi(wanted) > 0) {
      b.wanted = static_cast<std::size_t>(std::atoi(wanted));
    }
    WebKitUserScript* script =
        webkit_user_script_new(kStampScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    webkit_web_view_reload(view);
    return;
  }
  if (b.reading) return;
  b.reading = true;
  webkit_web_view_call_async_javascript_function(view, kReadStamp, -1, nullptr, nullptr, nullptr, nullptr,
                                                 &stamp_read, nullptr);
}

void exiting() {}

}  // namespace qob::desktop::probe
