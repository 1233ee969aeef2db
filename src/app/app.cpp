/*
 * Gives App its data-folder lookup, which fails with a user-facing text when no folder is found,
 * and its event broadcast.
 */
#include "app/app.hpp"

namespace qob::app {

Result<std::filesystem::path> App::resolve_local_data_dir() const {
  // An empty resolver is never called and counts the same as finding no folder.
  auto dir = data_dir_ ? data_dir_() : std::nullopt;
  if (!dir) return fail("QOB could not find its local data folder.");
  return *dir;
}

void App::emit(std::string_view event, const json::Ordered& payload) const {
  emit_event(events_, event, payload);
}

}  // namespace qob::app
