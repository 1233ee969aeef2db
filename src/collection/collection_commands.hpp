/*
 * Each command returns a CommandResult. The searches and collections first take a run guard from
 * the slot and fail at once when they cannot get one. They then run their work on a blocking
 * worker thread and reply with its result or its failure. browser_readiness and fixture_detail
 * answer directly, without the slot.
 */
#pragma once
// Bodies of the browser-helper and job-collection commands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "collection/seek_work_type.hpp"
#include "platform/command_result.hpp"

namespace qob::collection {


CommandResult browser_readiness();
CommandResult cancel_collection(app::CollectionSlot& slot);
CommandResult fixture_detail(const std::string& scenario);
CommandResult live_seek_query(app::CollectionSlot& slot, const std::string& keyword, const std::string& location,
                              std::int64_t limit, std::optional<SeekWorkType> work_type);
CommandResult live_seek_search(app::CollectionSlot& slot, const std::string& url, std::int64_t limit);
// Also fails before any worker starts when the local data folder cannot be resolved; the guard is
// then released as the body returns.
CommandResult collect_seek_jobs(app::App& app, app::CollectionSlot& slot, const std::vector<std::string>& urls);
CommandResult collect_fixture_run(app::App& app, app::CollectionSlot& slot, const std::string& scenario, std::int64_t limit);

}  // namespace qob::collection
