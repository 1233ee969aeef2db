#pragma once
// The application handle that the shell gives every command body that needs it: the
// local data folder, window events to the page and the clock. The collection slot is
// handed to the bodies that take it beside the handle, never through it. Tests and the
// command driver build one without a window.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace qob::app {

// What a body that looks the folder up itself answers when there is none.
inline constexpr std::string_view kNoLocalDataFolder =
    "QOB could not find its local data folder. Restart QOB and try again.";

class App {
 public:
  using DataDirResolver = std::function<std::optional<std::filesystem::path>()>;

  App(EventSink& events, DataDirResolver data_dir, const Clock& clock = system_clock())
      : events_(events), data_dir_(std::move(data_dir)), clock_(clock) {}

  // The application data folder, or "QOB could not find its local data folder.".
  Result<std::filesystem::path> resolve_local_data_dir() const;
  // Same lookup without the text, for bodies that report their own.
  std::optional<std::filesystem::path> local_data_dir() const { return data_dir_(); }

  // Broadcasts a window event to the page; a failure to emit is ignored.
  void emit(std::string_view event, const json::Ordered& payload) const;

  const Clock& clock() const { return clock_; }
  EventSink& events() const { return events_; }

  // Reads true once the application has begun to end: requests to the scan service
  // are then given up (their connections are made with this flag).
  std::shared_ptr<const std::atomic<bool>> ending() const { return ending_; }
  // Only the exit hook calls this.
  void begin_ending() { ending_->store(true); }

 private:
  EventSink& events_;
  DataDirResolver data_dir_;
  const Clock& clock_;
  std::shared_ptr<std::atomic<bool>> ending_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace qob::app
