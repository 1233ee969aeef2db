#pragma once
// Built only into qob_didaviz_probe, the test variant of the program: it watches the
// real page through the real bridge and reports on standard output.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.hpp"

namespace qob::desktop::probe {

// The page has loaded and the setup hook has returned.
void page_loaded(WebKitWebView* view, GtkWindow* window, app::App& app);
// The exit hook has run.
void exiting();

}  // namespace qob::desktop::probe
