/*
 * Declares the three Cover Letter command bodies, which take the application, a credential and,
 * for generation and recovery, the collection slot and job.
 */
#pragma once
// Bodies of the Cover Letter commands.
#include <cstdint>
#include <string>

#include "app/app.hpp"
#include "app/collection_slot.hpp"
#include "platform/command_result.hpp"
#include "records/review_language.hpp"

namespace qob::letters {


CommandResult cover_letter_policy(app::App& app, const std::string& credential);
// Shares its name with the operation in cover_letters.hpp; the missing settings argument tells
// them apart.
CommandResult generate_cover_letter(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                    std::int64_t job_id, std::int64_t evidence_id, scan::ReviewLanguage language);
CommandResult recover_cover_letter(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                   std::int64_t job_id);

}  // namespace qob::letters
