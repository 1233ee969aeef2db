/*
 * Turns the Cover Letter operations into command replies. Each command passes its arguments
 * through, adds the program's default service connection settings where the operation takes them,
 * and sends back either the letter list as JSON or the operation's failure unchanged.
 */
#include "letters/letter_commands.hpp"

#include "letters/cover_letters.hpp"
#include "scan/cover_letter_requests.hpp"

namespace qob::letters {

namespace {

// A failure passes through as the command's own failure; success renders the whole list, newest
// first as the operation returns it, through scan::to_json.
CommandResult letters_reply(Result<LetterList>&& letters) {
  if (!letters) return letters.failure();
  return Reply(scan::to_json(*letters));
}

}  // namespace

CommandResult cover_letter_policy(app::App& app, const std::string& credential) {
  // The connection result goes to cover_letter_policy_reply as it is, with no check here.
  auto reply = scan::cover_letter_policy_reply(scan::open_api_connection(app), credential);
  if (!reply) return reply.failure();
  return Reply(std::move(*reply));
}

CommandResult generate_cover_letter(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                    std::int64_t job_id, std::int64_t evidence_id, scan::ReviewLanguage language) {
  // This resolves to the seven-argument operation in cover_letters.hpp, not to itself, because of
  // the extra settings argument.
  return letters_reply(generate_cover_letter(app, slot, credential, job_id, evidence_id, language,
                                             scan::default_connection_settings(app)));
}

CommandResult recover_cover_letter(app::App& app, app::CollectionSlot& slot, const std::string& credential,
                                   std::int64_t job_id) {
  return letters_reply(recover_cover_letter(app, slot, credential, job_id, scan::default_connection_settings(app)));
}

}  // namespace qob::letters
