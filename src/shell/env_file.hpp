#pragma once
// Loading `.env` at start-up: the file is searched from the working folder up to the
// root, parsed strictly, and its `QOB_` assignments are applied to the environment
// unless a variable already holds a value.
//
// Syntax, one assignment per line:
//   NAME=value                  unquoted: ends at the first blank; a "#" after a blank
//                               starts a comment
//   export NAME=value           "export" and blanks before the name are ignored
//   NAME='literal'              nothing is interpreted between single quotes
//   NAME="a\n\"b\" $HOME"       backslash escapes and references
//   NAME=a"b c"'d'              adjacent parts are joined
// Names are a letter or "_" followed by letters, digits, "_" or ".". Blank lines and
// lines whose first non-blank character is "#" are ignored. Quoted parts may span
// lines. Escapes (outside single quotes): \\ \" \' \$ \n \t \r and "\ " (a blank).
// References, outside single quotes: $NAME or ${NAME}; a "$" not followed by a name
// or "{" stays as it is. A reference expands to the variable's environment value
// when that is set and valid UTF-8, else to the file's first earlier assignment of
// the name, else to nothing. A value may hold at most kMaxEnvValueBytes once
// expanded, and all values of the file together kMaxEnvExpandedBytes. A leading UTF-8
// byte-order mark is skipped; CR LF and a lone CR end a line as LF does.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qob::shell {

inline constexpr std::string_view kEnvFileFailure = "Could not load .env. Check its format and file permissions.";

// The most bytes one value may hold once its references are expanded, and all the
// values of one file together: each reference copies a value, so a few short lines
// could otherwise grow without bound.
inline constexpr std::size_t kMaxEnvValueBytes = 65'536;
inline constexpr std::size_t kMaxEnvExpandedBytes = 1'048'576;

// The variables `.env` reads and writes. Values are raw bytes: the process
// environment may hold text that is not UTF-8.
class Environment {
 public:
  virtual ~Environment() = default;
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  virtual Result<void> set(const std::string& name, const std::string& value) = 0;
};

// The environment of this process. Only for start-up, before other threads run.
Environment& process_environment();

struct EnvAssignment {
  std::string name;
  std::string value;  // references expanded, quotes and escapes resolved
};

// Parses the text of a `.env` file (valid UTF-8, byte-order mark already removed)
// into its assignments in file order. `env` is only read, to expand references.
// The failure text names the line, never the value.
Result<std::vector<EnvAssignment>> parse_env_text(std::string_view text, const Environment& env);

// The first regular file named ".env" in `start` or one of its parents, or none.
// A failure to inspect a candidate other than its absence fails.
Result<std::optional<std::filesystem::path>> find_env_file(const std::filesystem::path& start);

// Finds, reads, parses and applies `.env` from `start`. Only names that begin with
// "QOB_" are applied: a file in some parent folder must not be able to set what
// every child process inherits (LD_PRELOAD, NODE_OPTIONS and the like). A name
// that already has a valid-UTF-8 value keeps it, so the first assignment of a name
// in the file wins over later ones. Nothing is applied unless the whole file parses.
// Every failure but absence is kEnvFileFailure.
Result<void> load_env_file(const std::filesystem::path& start, Environment& env);

// The same from the process's working folder into the process environment. A
// working folder that no longer exists counts as no file.
Result<void> load_env_file();

}  // namespace qob::shell
