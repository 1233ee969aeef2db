#include "shell/app.hpp"

namespace qob::shell {

Result<std::filesystem::path> App::resolve_local_data_dir() const {
  auto dir = data_dir_ ? data_dir_() : std::nullopt;
  if (!dir) return fail("QOB could not find its local data folder.");
  return *dir;
}

void App::emit(std::string_view event, const json::Ordered& payload) const {
  try {
    events_.emit(event, json::dump(payload));
  } catch (...) {
    // A lost progress event must never end the run that sent it.
  }
}

}  // namespace qob::shell
