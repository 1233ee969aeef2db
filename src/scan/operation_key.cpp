/*
 * Formats a random libuuid UUID as 36 lower-case characters, dropping the terminator.
 */
#include "scan/operation_key.hpp"

#include <uuid/uuid.h>

namespace qob::scan {

std::string new_operation_key() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

}  // namespace qob::scan
