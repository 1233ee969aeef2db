#pragma once
// The one long run the program allows at a time, and the stop flag through which
// a cancel reaches it.
//
// A command takes the slot with begin_collection_run before any other work and
// keeps the returned guard for the whole run; the guard's flag is what
// cancel_collection sets and what the run's loops, waits and workers read. The
// latest run's flag is also reachable process-wide (collection_stop_requested), so
// that job-board pacing waits, which know nothing of the slot, see a cancel.
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/broken_lock.hpp"
#include "platform/result.hpp"

namespace qob::app {

inline constexpr std::string_view kCollectionStateUnavailable =
    "QOB collection state is unavailable. Restart QOB and try again.";
inline constexpr std::string_view kCollectionBusy =
    "QOB is already collecting jobs. Wait for the current run to finish.";
inline constexpr std::string_view kNoActiveCollection = "QOB has no active collection to cancel.";

// The stop flag of one run: false when made, only ever set, never reset. Copies
// share the one flag.
class CollectionStopFlag {
 public:
  static CollectionStopFlag create() { return CollectionStopFlag(std::make_shared<std::atomic<bool>>(false)); }

  // A plain load: a run notices a cancel at its next check, no ordering needed.
  bool is_set() const { return state_->load(std::memory_order_relaxed); }
  void set() const { state_->exchange(true, std::memory_order_seq_cst); }
  // For waits that watch a plain atomic boolean.
  const std::atomic<bool>& value() const { return *state_; }
  // Whether both name the very same flag (not whether they hold the same value).
  bool same_flag(const CollectionStopFlag& other) const { return state_ == other.state_; }

 private:
  friend void set_collection_stop_flag(const CollectionStopFlag& flag);
  explicit CollectionStopFlag(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<bool>> state_;
};

class CollectionRunGuard;

// Managed application state: empty when no run is active, else the active run's
// flag. Created once by the start-up; guards keep their own handle to it.
class CollectionSlot {
 public:
  CollectionSlot() : state_(std::make_shared<State>()) {}
  CollectionSlot(const CollectionSlot&) = delete;
  CollectionSlot& operator=(const CollectionSlot&) = delete;

  // Whether a run holds the slot (false when the slot's lock is broken).
  bool active() const;

 private:
  friend class CollectionRunGuard;
  friend struct CollectionSlotTestAccess;  // defined by the tests only
  friend Result<CollectionRunGuard> begin_collection_run(CollectionSlot& slot);
  friend Result<void> cancel_collection_run(CollectionSlot& slot);
  struct State {
    BrokenLock<std::optional<CollectionStopFlag>> active;
  };
  std::shared_ptr<State> state_;
};

// One run's hold on the slot. Destroying it frees the slot, but only while the slot
// still holds this run's flag; a stale guard never frees a newer run.
class CollectionRunGuard {
 public:
  CollectionRunGuard(CollectionRunGuard&& other) noexcept = default;
  CollectionRunGuard& operator=(CollectionRunGuard&& other) noexcept;
  CollectionRunGuard(const CollectionRunGuard&) = delete;
  CollectionRunGuard& operator=(const CollectionRunGuard&) = delete;
  ~CollectionRunGuard();

  const CollectionStopFlag& flag() const { return flag_; }

 private:
  friend Result<CollectionRunGuard> begin_collection_run(CollectionSlot& slot);
  CollectionRunGuard(std::shared_ptr<CollectionSlot::State> slot, CollectionStopFlag flag)
      : slot_(std::move(slot)), flag_(std::move(flag)) {}
  void release() noexcept;

  std::shared_ptr<CollectionSlot::State> slot_;  // null once moved from
  CollectionStopFlag flag_;
};

// Takes the slot for a new run with a new, unset flag, or gives the refusal text.
Result<CollectionRunGuard> begin_collection_run(CollectionSlot& slot);

// Sets the active run's flag; the run keeps the slot until its guard is gone.
Result<void> cancel_collection_run(CollectionSlot& slot);

// Records `flag` as the latest run's flag. Never fails.
void set_collection_stop_flag(const CollectionStopFlag& flag);

// True when the latest begun run still exists and its flag is set.
bool collection_stop_requested();

}  // namespace qob::app
