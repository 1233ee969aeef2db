#include "shell/desktop/desktop_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "shell/commands.hpp"
#include "shell/desktop/bridge.hpp"
#include "shell/desktop/link_opener.hpp"
#include "shell/desktop/main_queue.hpp"
#include "shell/desktop/page_processes.hpp"
#include "shell/desktop/shell_context.hpp"
#include "shell/desktop/web_assets.hpp"
#include "shell/env_secret.hpp"
#include "shell/exit_hook.hpp"
#include "shell/setup.hpp"
#ifdef QOB_WINDOW_PROBE
#include "window_probe.hpp"
#endif

namespace qob::desktop {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;
constexpr int kSetupFailedStatus = 1;
// How long the end waits for WebKit's processes once they are killed, counted from
// the kill; they are normally gone within tens of milliseconds, and the exit hook's
// work runs meanwhile. With its 500 ms for the command tasks, the program still ends
// within a second whatever is in flight.
constexpr std::chrono::milliseconds kPageEndLimit{250};

// Worker threads may still be running: the process ends here without unwinding
// anything they could be using.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  end_process(kFatalStatus);
}

// The service credential as the page gets it: the empty text when it is unset or
// not text. It is never written anywhere, and it leaves the environment, bytes and
// all, once read, so that neither /proc nor the web processes and browser helpers
// started later see it.
std::string read_credential() {
  auto value = shell::take_secret_env("QOB_API_CREDENTIAL");
  return value && text::is_valid_utf8(*value) ? std::move(*value) : std::string();
}

// Creating the shell context is deep work in some toolkits; it gets a generous
// stack of its own and the main thread waits for it.
ShellContext create_context_on_own_thread() {
  struct Job {
    std::optional<Result<ShellContext>> built;
  } job;
  auto body = [](void* data) -> void* {
    pthread_setname_np(pthread_self(), "qob-context");
    auto* job = static_cast<Job*>(data);
    try {
      job->built.emplace(create_shell_context());
    } catch (const std::exception& error) {
      job->built.emplace(fail(error.what()));
    }
    return nullptr;
  };
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  int status = pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread{};
  if (status == 0) status = pthread_create(&thread, &attributes, body, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(status)));
  pthread_join(thread, nullptr);
  if (!job.built || !*job.built) {
    fatal("the generated shell context failed during its creation: " +
          (job.built ? job.built->error() : std::string("no context was made")));
  }
  return std::move(**job.built);
}

class DesktopShell {
 public:
  DesktopShell(ShellContext context, const LinkOpener& opener, app::CollectionSlot& slot)
      : context_(std::move(context)),
        bridge_(queue_, opener, read_credential(),
                [this](shell::CommandCall&& call) {
                  if (auto unhandled = shell::dispatch_command(std::move(call), injected_, tasks_)) {
                    shell::answer_not_found(*unhandled);
                  }
                }),
        app_(bridge_, [] { return app_data_dir(); }),
        injected_{app_, slot} {}

  [[noreturn]] void run() {
    // First, so that a signal during the start also ends the program through the
    // exit hook; it is handled once the loop runs.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(signal, &DesktopShell::on_signal, this);
    g_set_prgname(std::string(context_.config.identifier).c_str());
    g_set_application_name(std::string(context_.config.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      fatal("error while building " + std::string(context_.config.product_name) +
            ": the window system could not be opened (is DISPLAY or WAYLAND_DISPLAY set?)");
    }
    g_idle_add_full(G_PRIORITY_HIGH, &DesktopShell::on_ready, this, nullptr);
    gtk_main();

    // The event loop has ended: the exit event. The page goes first, so that nothing
    // more reaches it and the window is gone at once; then the exit hook ends the
    // work in flight while WebKit's killed processes end.
    end_page();
    if (window_ != nullptr) gtk_widget_destroy(window_);
    shell::run_exit_hook(app_, injected_.slot, tasks_);
    if (page_processes_) page_processes_->wait_until_ended(kPageEndLimit);
#ifdef QOB_WINDOW_PROBE
    probe::exiting();
#endif
    end_process(exit_status_);
  }

 private:
  static gboolean on_ready(gpointer self) {
    static_cast<DesktopShell*>(self)->ready();
    return G_SOURCE_REMOVE;
  }

  // The window first, so the page starts loading; then the setup hook, which holds
  // the loop, so no page request is served before it has returned.
  void ready() {
    create_window();
    if (auto setup = shell::setup_app(app_); !setup) {
      std::fprintf(stderr, "%s\n", shell::setup_failure_report(setup.error()).c_str());
      bridge_.stop();
      exit_status_ = kSetupFailedStatus;
      quit();
      return;
    }
    serving_ = true;
  }

  void create_window() {
    // Before the web context, so that no child the program had before is taken for
    // one of WebKit's.
    page_processes_.emplace(g_get_user_runtime_dir());
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // Before the view exists, so that no web process starts outside the sandbox.
    webkit_web_context_set_sandbox_enabled(web, TRUE);
    webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), &DesktopShell::on_asset_request,
                                           this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web);
    bridge_.attach(view_, content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&DesktopShell::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&DesktopShell::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&DesktopShell::on_load_changed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string label(context_.config.window_label);
    gtk_widget_set_name(window_, label.c_str());
    gtk_window_set_role(GTK_WINDOW(window_), label.c_str());
    gtk_window_set_title(GTK_WINDOW(window_), std::string(context_.config.window_title).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), context_.config.window_width, context_.config.window_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "destroy", G_CALLBACK(&DesktopShell::on_window_destroyed), this);
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, context_.start_url.c_str());
  }

  // Ends the page on every way out, once: nothing more reaches it, WebKit ends its
  // web process (so it takes the end as asked for), and then whatever is left of
  // WebKit's processes is killed, since otherwise it would outlive the program, for a
  // moment, or for good when it is stopped or spinning; the program's end waits for
  // them (bounded).
  void end_page() {
    bridge_.stop();
    if (view_ == nullptr) return;
    webkit_web_view_terminate_web_process(view_);
    view_ = nullptr;  // the window still owns the widget
    if (page_processes_) page_processes_->kill();
  }

  void quit() {
    if (quitting_) return;
    quitting_ = true;
    gtk_main_quit();
  }

  static gboolean on_signal(gpointer self) {
    static_cast<DesktopShell*>(self)->quit();
    return G_SOURCE_CONTINUE;
  }

  // The close button destroys the window. Its children go after this handler, so the
  // view is still whole here and the page is ended now, as on every other way out.
  static void on_window_destroyed(GtkWidget*, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    shell->end_page();
    shell->window_ = nullptr;
    shell->quit();
  }

  // Serves the embedded page; any other path is not found and no file is touched.
  static void on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const EmbeddedAsset* asset = uri != nullptr ? asset_for_url(uri, shell->context_.assets) : nullptr;
    if (asset == nullptr) {
      respond(request, 404, "Not Found", "text/plain", "Not found");
      return;
    }
    auto content = decode_asset(*asset);
    if (!content) {
      respond(request, 500, "Internal Server Error", "text/plain", content.error());
      return;
    }
    respond(request, 200, "OK", std::string(asset->mime), std::move(*content));
  }

  static void respond(WebKitURISchemeRequest* request, unsigned status, const char* reason, const std::string& mime,
                      std::string body) {
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer data) { delete static_cast<std::string*>(data); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    // The same type as a header, so that the page's own requests see it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", mime.c_str());
    soup_message_headers_replace(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The page stays on the program's own origin and opens no window.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_app_url(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<DesktopShell*>(self);
    if (event == WEBKIT_LOAD_COMMITTED) shell->bridge_.page_changed();
#ifdef QOB_WINDOW_PROBE
    if (event == WEBKIT_LOAD_FINISHED && shell->serving_ && shell->view_ != nullptr) {
      probe::page_loaded(shell->view_, GTK_WINDOW(shell->window_), shell->app_);
    }
#endif
  }

  ShellContext context_;
  MainQueue queue_;
  shell::TaskRunner tasks_;
  Bridge bridge_;
  app::App app_;
  shell::Injected injected_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<PageProcesses> page_processes_;
  bool serving_ = false;
  bool quitting_ = false;
  int exit_status_ = 0;
};

}  // namespace

void run_app() {
  // In this order: the link opener, the managed collection slot, the setup hook and
  // the command dispatcher (both wired in DesktopShell), then the shell context on
  // its own thread, then the application.
  // None of these is ever destroyed: the process ends inside run().
  const LinkOpener opener;
  app::CollectionSlot slot;
  ShellContext context = create_context_on_own_thread();
  DesktopShell shell(std::move(context), opener, slot);
  shell.run();
}

}  // namespace qob::desktop
