#pragma once
// Taking a secret out of the process environment. `unsetenv` only drops the C
// library's pointer: the bytes stay in the environment block the kernel set up at
// start, which any process of the same user reads in /proc/<pid>/environ.
#include <optional>
#include <string>
#include <string_view>

namespace qob::shell {

// The value of `name` (nullopt when unset). Every "name=..." entry has its value's
// bytes overwritten with zeros where they lie, then the name leaves the
// environment, so child processes never inherit it either.
std::optional<std::string> take_secret_env(std::string_view name);

}  // namespace qob::shell
