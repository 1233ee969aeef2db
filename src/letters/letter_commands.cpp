#include "letters/letter_commands.hpp"

// Bodies not built yet answer with a message that names the command.
namespace qob::letters {


CommandResult cover_letter_policy(const std::string&) { return not_built("cover_letter_policy"); }
CommandResult generate_cover_letter(App&, collection::CollectionSlot&, const std::string&, std::int64_t,
                                    std::int64_t, scan::ReviewLanguage) {
  return not_built("generate_cover_letter");
}
CommandResult recover_cover_letter(App&, collection::CollectionSlot&, const std::string&, std::int64_t) {
  return not_built("recover_cover_letter");
}

}  // namespace qob::letters
