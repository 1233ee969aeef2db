#include "app/collection_slot.hpp"

namespace qob::app {

namespace {

// A weak reference, so a finished run's flag goes away with the run even though the
// registry is only ever replaced, never cleared.
BrokenLock<std::weak_ptr<std::atomic<bool>>>& stop_registry() {
  static BrokenLock<std::weak_ptr<std::atomic<bool>>> registry;
  return registry;
}

}  // namespace

bool CollectionSlot::active() const {
  auto held = state_->active.lock();
  return !held.broken() && held->has_value();
}

Result<CollectionRunGuard> begin_collection_run(CollectionSlot& slot) {
  auto held = slot.state_->active.lock();
  if (held.broken()) return fail(std::string(kCollectionStateUnavailable));
  if (held->has_value()) return fail(std::string(kCollectionBusy));
  auto flag = CollectionStopFlag::create();
  // Registered while the slot is held (slot before registry, always), so the
  // registry never names an older run than the slot.
  set_collection_stop_flag(flag);
  *held = flag;
  return CollectionRunGuard(slot.state_, std::move(flag));
}

Result<void> cancel_collection_run(CollectionSlot& slot) {
  auto held = slot.state_->active.lock();
  if (held.broken() || !held->has_value()) return fail(std::string(kNoActiveCollection));
  (*held)->set();
  return {};
}

CollectionRunGuard& CollectionRunGuard::operator=(CollectionRunGuard&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
    flag_ = std::move(other.flag_);
  }
  return *this;
}

CollectionRunGuard::~CollectionRunGuard() { release(); }

void CollectionRunGuard::release() noexcept {
  if (!slot_) return;
  {
    auto held = slot_->active.lock();
    if (!held.broken() && held->has_value() && (*held)->same_flag(flag_)) held->reset();
  }
  slot_.reset();
}

void set_collection_stop_flag(const CollectionStopFlag& flag) {
  auto held = stop_registry().lock();
  if (held.broken()) return;
  *held = flag.state_;
}

bool collection_stop_requested() {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto held = stop_registry().lock();
    if (held.broken()) return false;
    flag = held->lock();
  }
  return flag && flag->load(std::memory_order_relaxed);
}

}  // namespace qob::app
