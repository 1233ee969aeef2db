#pragma once
// The one road from any thread to the event-loop thread: work posted here runs on
// the GLib main context in the order it was posted, so a command's reply never
// overtakes the events its run sent before it.
#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace qob::desktop {

class MainQueue {
 public:
  // `context` null: the default main context.
  explicit MainQueue(GMainContext* context = nullptr) : context_(context) {}
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Safe from any thread, the event-loop thread included.
  void post(std::function<void()> work);

 private:
  static gboolean drain(gpointer self);

  GMainContext* context_;
  std::mutex mutex_;
  std::deque<std::function<void()>> pending_;
  GSource* source_ = nullptr;  // set while a drain is scheduled
};

}  // namespace qob::desktop
