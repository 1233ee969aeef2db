#include "shell/env_secret.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qob::shell {

std::optional<std::string> take_secret_env(std::string_view name) {
  // Such a name could match part of another variable's entry.
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  std::optional<std::string> value;
  if (const char* found = std::getenv(key.c_str()); found != nullptr) value.emplace(found);
  // The block may name it more than once; getenv sees only the first.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, key.data(), key.size()) != 0 || (*entry)[key.size()] != '=') continue;
    char* bytes = *entry + key.size() + 1;
    explicit_bzero(bytes, std::strlen(bytes));
  }
  ::unsetenv(key.c_str());
  return value;
}

}  // namespace qob::shell
