#include "window_probe.hpp"

#include <cairo.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/process.hpp"

namespace qob::desktop::probe {
namespace {

// What the page shows and what the raw bridge answers, in one JSON line.
constexpr const char* kPageScript = R"JS(
const waitFor = async (find) => {
  for (let i = 0; i < 800; i++) {
    const found = find();
    if (found) return found;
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
out.light = (await waitFor(() => document.querySelector('header [aria-label="API server connected"]'))) !== null;
out.toCheck = (await waitFor(() => [...document.querySelectorAll('aside button')].find(
  (button) => button.textContent.startsWith('To check (1)'))))?.textContent ?? null;
out.unknown = await raw({ kind: 'invoke', command: 'no_such_command', args: {} });
out.badArgs = await raw({ kind: 'invoke', command: 'select_job_scan_profile', args: { id: '3' } });
out.credential = await raw({ kind: 'credential' });
out.refusedLink = await raw({ kind: 'openUrl', url: 'https://example.com/' });
out.unreadable = await raw({ kind: 'nonsense' });
const listening = await raw({ kind: 'listen', event: 'job-scan-progress' });
out.listen = Number.isInteger(listening.ok) && listening.ok > 0;
out.unlisten = await raw({ kind: 'unlisten', id: listening.ok });
out.badUnlisten = await raw({ kind: 'unlisten', id: -1 });
out.index = await status('/index.html');
const script = document.querySelector('script[type="module"]').getAttribute('src');
out.script = await status(script);
const sheet = document.querySelector('link[rel="stylesheet"]').getAttribute('href');
out.sheet = await status(sheet);
const font = /url\("?\.\/([^")]+\.woff2)/.exec(await (await fetch(sheet)).text());
out.font = font ? await status(`/assets/${font[1]}`) : null;
out.missing = await status('/assets/missing.js');
out.popup = window.open('https://example.com/') === null;
location.href = 'https://example.com/';
await new Promise((resolve) => setTimeout(resolve, 300));
out.stayed = location.href;
// Listens to one event name through the raw bridge and records what reaches the
// page, for the events the program sends next.
const heard = await raw({ kind: 'listen', event: 'seek-collection-progress' });
window.__probeHeard = [];
const deliver = globalThis.__qobEvent;
globalThis.__qobEvent = (name, payload) => {
  window.__probeHeard.push([name, JSON.parse(payload).n]);
  deliver?.(name, payload);
};
out.eventListener = Number.isInteger(heard.ok);
return JSON.stringify(out);
)JS";

// The events that reached the page, once the last one has.
constexpr const char* kEventScript = R"JS(
for (let i = 0; i < 800; i++) {
  if (window.__probeHeard.some(([, n]) => n === 3)) break;
  await new Promise((resolve) => setTimeout(resolve, 25));
}
return JSON.stringify(window.__probeHeard);
)JS";

struct Probe {
  WebKitWebView* view;
  GtkWindow* window;
  app::App* app;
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

// Whether the window shows the page: several colours, the page's background the
// most frequent one, and the yellow of the "ALPHA" badge somewhere. With
// QOB_PROBE_SNAPSHOT set, the picture is also written there as PNG for a person.
std::string describe_snapshot(cairo_surface_t* surface) {
  cairo_surface_flush(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::unordered_map<std::uint32_t, long> counts;
  long yellow = 0;
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width; ++x) {
      const std::uint32_t rgb = row[x] & 0xFFFFFF;
      ++counts[rgb];
      const int r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
      if (std::abs(r - 0xFA) <= 6 && std::abs(g - 0xCC) <= 6 && std::abs(b - 0x15) <= 6) ++yellow;
    }
  }
  std::uint32_t dominant = 0;
  long most = -1;
  long visible = 0;  // colours that cover at least 20 pixels, not only anti-aliasing
  for (const auto& [rgb, count] : counts) {
    if (count > most) {
      most = count;
      dominant = rgb;
    }
    if (count >= 20) ++visible;
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%06x", dominant);
  json::Ordered out = json::Ordered::object();
  out["width"] = width;
  out["severalColours"] = visible >= 4;
  out["dominant"] = hex;
  out["alphaYellow"] = yellow >= 50;
  return json::dump(out);
}

void snapshot_taken(GObject* view, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (surface != nullptr) {
    report("screenshot", describe_snapshot(surface));
    if (const char* path = std::getenv("QOB_PROBE_SNAPSHOT"); path != nullptr) cairo_surface_write_to_png(surface, path);
    cairo_surface_destroy(surface);
  } else {
    report("screenshot", std::string("error: ") + (error != nullptr ? error->message : "?"));
  }
  g_clear_error(&error);
  finish(static_cast<Probe*>(data));
}

void event_seen(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  report("event", script_result(view, result));
  webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               &snapshot_taken, probe);
}

void page_seen(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  report("page", script_result(view, result));
  // Events come from worker threads in the program; so do these, in this order. The
  // page listens to "seek-collection-progress" only.
  std::thread worker([app = probe->app] {
    for (int n = 1; n <= 3; ++n) {
      json::Ordered payload = json::Ordered::object();
      payload["kind"] = "probe";
      payload["n"] = n;
      app->emit(n == 2 ? "collection-progress" : "seek-collection-progress", payload);
    }
  });
  worker.join();
  run_script(probe, kEventScript, &event_seen);
}

// What the page can reach beyond its own origin: each kind of request to the loopback
// server QOB_PROBE_REACH names (which records whatever arrives), and inline code and
// style attributes; then that styles set through the CSSOM, as the page's components
// set them, and the page's own files still work.
constexpr const char* kReachScript = R"JS(
const settle = (promise) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(() => resolve('no answer'), 3000))]);
const added = [];
const load = (tag, properties) =>
  settle(new Promise((resolve) => {
    const element = Object.assign(document.createElement(tag), properties);
    element.onload = () => resolve('loaded');
    element.onerror = () => resolve('blocked');
    added.push(element);
    document.head.append(element);
  }));
const attempt = (body) => {
  try {
    return body();
  } catch (error) {
    return 'blocked';
  }
};
const out = {};
out.fetch = await settle(fetch(`${base}/fetch`).then(() => 'loaded', () => 'blocked'));
out.xhr = await settle(new Promise((resolve) => {
  const request = new XMLHttpRequest();
  request.onload = () => resolve('loaded');
  request.onerror = () => resolve('blocked');
  try {
    request.open('GET', `${base}/xhr`);
    request.send();
  } catch (error) {
    resolve('blocked');
  }
}));
out.image = await load('img', { src: `${base}/image` });
out.script = await load('script', { src: `${base}/script` });
out.style = await load('link', { rel: 'stylesheet', href: `${base}/style` });
out.font = await settle(attempt(() => new FontFace('probe', `url(${base}/font)`).load()
  .then(() => 'loaded', () => 'blocked')));
out.socket = await settle(new Promise((resolve) => {
  try {
    const socket = new WebSocket(`${base.replace('http:', 'ws:')}/socket`);
    socket.onopen = () => resolve('loaded');
    socket.onerror = () => resolve('blocked');
  } catch (error) {
    resolve('blocked');
  }
}));
out.beacon = attempt(() => (navigator.sendBeacon(`${base}/beacon`, 'probe') ? 'queued' : 'blocked'));
window.probeInline = 'blocked';
const inline = document.createElement('script');
inline.textContent = "window.probeInline = 'ran'";
added.push(inline);
document.head.append(inline);
out.inlineScript = window.probeInline;
out.eval = attempt(() => (eval('1 + 1') === 2 ? 'ran' : 'blocked'));
const box = document.createElement('div');
added.push(box);
document.body.append(box);
box.setAttribute('style', 'color: rgb(5, 6, 7)');
out.styleAttribute = getComputedStyle(box).color === 'rgb(5, 6, 7)' ? 'applied' : 'blocked';
box.removeAttribute('style');
box.style.cssText = 'color: rgb(1, 2, 3)';
box.style.marginLeft = '3px';
box.style.setProperty('--probe-width', '4px');
box.style.width = 'var(--probe-width)';
const seen = getComputedStyle(box);
out.styleProperties = [seen.color, seen.marginLeft, seen.width].join(' ');
out.ownFile = await settle(fetch('/index.html').then((response) => response.status, () => 'blocked'));
for (const element of added) element.remove();
// Time for anything sent in the background (a beacon) to arrive.
await new Promise((resolve) => setTimeout(resolve, 500));
return JSON.stringify(out);
)JS";

void reach_seen(GObject* view, GAsyncResult* result, gpointer data) {
  report("reach", script_result(view, result));
  run_script(static_cast<Probe*>(data), kPageScript, &page_seen);
}

// Starts the reach checks when asked for, and the page checks after them.
bool check_reach(Probe* probe) {
  const char* base = std::getenv("QOB_PROBE_REACH");
  if (base == nullptr) return false;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "base", "s", base);
  webkit_web_view_call_async_javascript_function(probe->view, kReachScript, -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, &reach_seen, probe);
  return true;
}

// One search through the page as a person would run it, with automatic review on:
// the keyword typed, one listing, "Search SEEK" pressed; then the first Review card
// opened. Waits up to 150 s for the run and its Review.
constexpr const char* kSearchScript = R"JS(
const waitFor = async (find, seconds) => {
  for (let i = 0; i < seconds * 40; i++) {
    const found = find();
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  return null;
};
const field = (name) => [...document.querySelectorAll('label')]
  .find((label) => label.querySelector('span')?.textContent === name)?.querySelector('input');
const type = (input, value) => {
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
};
const submit = () => document.querySelector('form button[type="submit"]');
const out = {};
out.ready = (await waitFor(() => submit() && !submit().disabled, 60)) !== null;
if (!out.ready) return JSON.stringify(out);
type(field('Keyword'), keyword);
type(field('Listing limit'), '1');
await new Promise((resolve) => setTimeout(resolve, 100));
submit().click();
const ended = await waitFor(() => submit().textContent === 'Search SEEK' &&
  /^(Processed \d+ listings|Collection stopped|Scanning stopped)/.test(document.querySelector('[data-progress]')?.textContent ?? ''), 120);
out.progress = document.querySelector('[data-progress]')?.textContent ?? null;
const card = ended && await waitFor(() => document.querySelector('li[data-review-id]'), 30);
out.reviews = document.querySelectorAll('li[data-review-id]').length;
if (card) {
  const summary = card.querySelector('summary');
  summary.click();
  summary.scrollIntoView({ block: 'start' });
  out.title = summary.querySelector('span span')?.textContent ?? null;
  out.open = card.querySelector('details').open;
  out.letters = (await waitFor(() => card.querySelector('section[aria-label^="Cover Letters"] button'), 10)) !== null;
}
await new Promise((resolve) => setTimeout(resolve, 500));
return JSON.stringify(out);
)JS";

void search_seen(GObject* view, GAsyncResult* result, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  report("search", script_result(view, result));
  webkit_web_view_get_snapshot(probe->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               &snapshot_taken, probe);
}

// Runs the search when QOB_PROBE_SEARCH names a keyword, instead of the page checks.
bool check_search(Probe* probe) {
  const char* keyword = std::getenv("QOB_PROBE_SEARCH");
  if (keyword == nullptr) return false;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "keyword", "s", keyword);
  webkit_web_view_call_async_javascript_function(probe->view, kSearchScript, -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, &search_seen, probe);
  return true;
}

// Sends the command that QOB_PROBE_INVOKE holds ({"command", "args"}) through the
// bridge, as the page would, and reports once it is sent, without waiting for its
// answer: the work it starts is what the program is then asked to end with.
constexpr const char* kInvokeScript = R"JS(
const { command, args } = JSON.parse(request);
const credential = JSON.parse(await window.webkit.messageHandlers.qob.postMessage(JSON.stringify({ kind: 'credential' }))).ok;
window.webkit.messageHandlers.qob.postMessage(JSON.stringify({ kind: 'invoke', command, args: { credential, ...args } }));
return 'sent';
)JS";

void invoke_sent(GObject* view, GAsyncResult* result, gpointer) { report("invoked", script_result(view, result)); }

bool check_invoke(Probe* probe) {
  const char* request = std::getenv("QOB_PROBE_INVOKE");
  if (request == nullptr) return false;
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "request", "s", request);
  webkit_web_view_call_async_javascript_function(probe->view, kInvokeScript, -1, g_variant_dict_end(&arguments),
                                                 nullptr, nullptr, nullptr, &invoke_sent, probe);
  return true;
}

// What "hold <what>" holds among WebKit's processes below the program: the network
// process, the web process, the D-Bus proxy, or the page's sandbox (the bubblewrap
// processes between a web process and the program) stopped, or the network process
// made to spin (the module the test loads into it spins from SIGUSR2 on). Each is
// held by a pidfd from the moment it is found, so the signal reaches that process or
// none. Answers "held", "<count> <pid>..." or "hold-failed", "<why>".
std::pair<const char*, std::string> hold(std::string_view what) {
  const std::optional<process::HeldProcess> self = process::HeldProcess::hold(::getpid());
  if (!self) return {"hold-failed", "the program cannot be held (no pidfds)"};
  const process::ProcessTree tree = process::ProcessTree::collect_below(*self);
  struct Found {
    const process::HeldProcess* process;
    process::ProcessStat stat;
  };
  std::unordered_map<pid_t, Found> below;
  for (const process::HeldProcess& process : tree.processes()) {
    if (std::optional<process::ProcessStat> stat = process::read_stat(process)) {
      below.try_emplace(process.pid(), Found{&process, *stat});
    }
  }
  const auto named = [&](std::string_view name) {
    std::vector<const process::HeldProcess*> found;
    for (const auto& [pid, entry] : below) {
      if (entry.stat.name == name) found.push_back(entry.process);
    }
    return found;
  };
  std::vector<const process::HeldProcess*> chosen;
  if (what == "network" || what == "spinning") {
    chosen = named("WebKitNetworkPr");
  } else if (what == "web") {
    chosen = named("WebKitWebProces");
  } else if (what == "proxy") {
    chosen = named("xdg-dbus-proxy");
  } else if (what == "sandbox") {
    for (const process::HeldProcess* web : named("WebKitWebProces")) {
      for (auto up = below.find(below.at(web->pid()).stat.parent); up != below.end();
           up = below.find(up->second.stat.parent)) {
        const process::HeldProcess* process = up->second.process;
        if (up->second.stat.name == "bwrap" && std::find(chosen.begin(), chosen.end(), process) == chosen.end()) {
          chosen.push_back(process);
        }
      }
    }
  } else {
    return {"hold-failed", "nothing is called " + std::string(what)};
  }
  if (chosen.empty()) return {"hold-failed", "no process to hold"};
  std::string held = std::to_string(chosen.size());
  for (const process::HeldProcess* process : chosen) {
    if (!process->signal(what == "spinning" ? SIGUSR2 : SIGSTOP)) {
      return {"hold-failed", "a process ended before it was held"};
    }
    held += " " + std::to_string(process->pid());
  }
  return {"held", held};
}

// The signals the test has the program sent, by the names it gives them.
std::optional<int> signal_named(std::string_view name) {
  for (const auto& [known, signal] :
       {std::pair{"TERM", SIGTERM}, std::pair{"INT", SIGINT}, std::pair{"HUP", SIGHUP}, std::pair{"KILL", SIGKILL}}) {
    if (name == known) return signal;
  }
  return std::nullopt;
}

// One line from the test: "close" closes the window as its close button does;
// "signal TERM|INT|HUP|KILL" sends the program that signal, as from outside (to the
// process, not a thread, so any of its threads may take it); "hold <what>" (see
// `hold`) answers on standard output.
void obey(GtkWindow* window, std::string_view line) {
  constexpr std::string_view kSignal = "signal ", kHold = "hold ";
  if (line == "close") {
    gtk_window_close(window);
    return;
  }
  if (line.starts_with(kSignal)) {
    if (const std::optional<int> signal = signal_named(line.substr(kSignal.size()))) {
      ::kill(::getpid(), *signal);
      return;
    }
  } else if (line.starts_with(kHold)) {
    const auto [answer, text] = hold(line.substr(kHold.size()));
    report(answer, text);
    return;
  }
  report("unknown-request", std::string(line));
}

// The test asks through a pipe on standard input, one request a line, and never
// signals the program itself: a signal handler here would take the signal the
// JavaScript engine in this process pauses its threads with for garbage collection
// (SIGUSR1), and its collector then waited for good; and the test, a shell, could
// never be sure that an id it had was still the program's.
struct Requests {
  GtkWindow* window;
  std::string pending;
};

gboolean read_requests(gint fd, GIOCondition, gpointer data) {
  auto* requests = static_cast<Requests*>(data);
  char bytes[256];
  const ssize_t read = ::read(fd, bytes, sizeof bytes);
  if (read < 0 && (errno == EINTR || errno == EAGAIN)) return G_SOURCE_CONTINUE;
  if (read <= 0) return G_SOURCE_REMOVE;  // the end of the input: nobody will ask
  requests->pending.append(bytes, static_cast<std::size_t>(read));
  for (std::size_t end; (end = requests->pending.find('\n')) != std::string::npos;) {
    const std::string line = requests->pending.substr(0, end);
    requests->pending.erase(0, end + 1);
    obey(requests->window, line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

void page_loaded(WebKitWebView* view, GtkWindow* window, app::App& app) {
  static bool started = false;
  if (started) return;
  started = true;
  auto* probe = new Probe{view, window, &app};
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &read_requests,
                new Requests{window, {}});
  if (!check_search(probe) && !check_reach(probe) && !check_invoke(probe)) {
    run_script(probe, kPageScript, &page_seen);
  }
}

void exiting() { report("exit", ""); }

}  // namespace qob::desktop::probe
