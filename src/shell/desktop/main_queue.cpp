#include "shell/desktop/main_queue.hpp"

namespace qob::desktop {

MainQueue::~MainQueue() {
  std::lock_guard lock(mutex_);
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
}

void MainQueue::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  pending_.push_back(std::move(work));
  if (source_ != nullptr) return;
  source_ = g_idle_source_new();
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &MainQueue::drain, this, nullptr);
  g_source_attach(source_, context_);
}

gboolean MainQueue::drain(gpointer self) {
  auto* queue = static_cast<MainQueue*>(self);
  // One batch per turn of the loop: work posted while the batch runs waits for the
  // next turn, behind it, so input and drawing are never starved.
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue->mutex_);
    if (queue->pending_.empty()) {
      g_source_unref(queue->source_);
      queue->source_ = nullptr;
      return G_SOURCE_REMOVE;
    }
    batch.swap(queue->pending_);
  }
  for (auto& work : batch) {
    try {
      work();
    } catch (...) {
      // A failing delivery must not stop the ones behind it.
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace qob::desktop
