#include "collection/collection_commands.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::collection {

using shell::not_built;

CommandResult browser_readiness() { return not_built("browser_readiness"); }
CommandResult cancel_collection(CollectionSlot& slot) {
  auto cancelled = cancel_collection_run(slot);
  if (!cancelled) return cancelled.failure();
  return shell::Reply(json::Ordered(nullptr));
}
CommandResult fixture_detail(const std::string&) { return not_built("fixture_detail"); }
CommandResult live_seek_query(CollectionSlot&, const std::string&, const std::string&, std::int64_t,
                              std::optional<SeekWorkType>) {
  return not_built("live_seek_query");
}
CommandResult live_seek_search(CollectionSlot&, const std::string&, std::int64_t) {
  return not_built("live_seek_search");
}
CommandResult collect_seek_jobs(App&, CollectionSlot&, const std::vector<std::string>&) {
  return not_built("collect_seek_jobs");
}
CommandResult collect_fixture_run(App&, CollectionSlot&, const std::string&, std::int64_t) {
  return not_built("collect_fixture_run");
}

}  // namespace qob::collection
