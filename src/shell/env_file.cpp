/*
 * Finds a `.env` file by walking from a start folder up to the root, reads it as a regular file,
 * checks that it is UTF-8, and drops a byte-order mark. It then normalizes line endings and hands
 * the text to Parser, which turns it into assignments in file order. Only after the whole file
 * parses are the `QOB_` names written through an Environment, skipping names that already hold a
 * value. Parser keeps the first value of each name so that later references can expand it.
 * ProcessEnvironment connects that interface to getenv and setenv for the real process.
 */
#include "shell/env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/text.hpp"

namespace qob::shell {
namespace {

// load_env_file compares names to this with starts_with, so the match is case-sensitive and
// "qob_X" is never applied.
constexpr std::string_view kAppliedPrefix = "QOB_";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool starts_name(char c) { return text::is_ascii_alpha(c) || c == '_'; }
// A bare reference stops at "." so that "$DIR.bak" reads DIR; assignments and
// braced references accept it.
bool continues_bare_name(char c) { return text::is_ascii_alphanumeric(c) || c == '_'; }
// Used for assignment names and inside "${...}".
bool continues_name(char c) { return continues_bare_name(c) || c == '.'; }

// get returns a copy of the getenv string; set passes 1 so an existing value is replaced, and its
// failure text comes from errno.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  Result<void> set(const std::string& name, const std::string& value) override {
    if (::setenv(name.c_str(), value.c_str(), 1) != 0) return fail(std::strerror(errno));
    return {};
  }
};

class Parser {
 public:
  Parser(std::string_view text, const Environment& env) : text_(text), env_(env) {}

  // The first failure ends the run, and the assignments read so far are dropped with it.
  Result<std::vector<EnvAssignment>> run() {
    while (true) {
      skip_blanks();
      if (at_end()) break;
      char c = text_[pos_];
      if (c == '\n') {
        next_line();
        continue;
      }
      if (c == '#') {
        skip_to_line_end();
        continue;
      }
      // read_assignment stops on the '\n' or at the end of the text, so the next pass of the loop
      // takes the newline through next_line.
      if (auto assignment = read_assignment(); !assignment) return assignment.failure();
    }
    return std::move(assignments_);
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Past the end this gives '\0', which no blank, name or escape test accepts. So lookahead at the
  // end of the text fails cleanly.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  bool at_line_end() const { return at_end() || text_[pos_] == '\n'; }
  void skip_blanks() {
    while (!at_end() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_to_line_end() {
    while (!at_line_end()) ++pos_;
  }
  void next_line() {
    ++pos_;
    ++line_;
  }
  Failure error(std::string_view what) const { return error_at(line_, what); }
  static Failure error_at(std::size_t line, std::string_view what) {
    return fail("line " + std::to_string(line) + ": " + std::string(what));
  }
  // Checked as the value grows, so a value that copies others is stopped at the
  // bound instead of after it has grown.
  Result<void> check_value_size(const std::string& value) const {
    if (value.size() > kMaxEnvValueBytes) {
      return error_at(assignment_line_, "a value is longer than " + std::to_string(kMaxEnvValueBytes) +
                                            " bytes once its references are expanded");
    }
    return {};
  }

  Result<void> read_assignment() {
    assignment_line_ = line_;
    // "export" counts only when a blank follows it, so "export=1" and "exportX=1" are plain names.
    if (text_.substr(pos_).starts_with("export") && is_blank(peek(6))) {
      pos_ += 6;
      skip_blanks();
    }
    if (at_end() || !starts_name(text_[pos_])) return error("expected a variable name");
    std::size_t start = pos_;
    while (!at_end() && continues_name(text_[pos_])) ++pos_;
    std::string name(text_.substr(start, pos_ - start));
    skip_blanks();
    if (at_end() || text_[pos_] != '=') return error("expected \"=\" after the name");
    ++pos_;
    // A "#" is a comment only after a blank: "A= #x" gives an empty value, while "A=#x" gives
    // "#x".
    bool after_blank = !at_end() && is_blank(text_[pos_]);
    skip_blanks();

    std::string value;
    if (!(after_blank && peek() == '#')) {
      auto read = read_value(value);
      if (!read) return read;
      // Measured again after the value: "A=b #c" gives "b" plus a comment, while "A=b#c" gives
      // "b#c".
      after_blank = !at_end() && is_blank(text_[pos_]);
      skip_blanks();
    }
    if (!at_line_end()) {
      if (!(after_blank && text_[pos_] == '#')) return error("unexpected text after the value");
      skip_to_line_end();
    }
    // setenv takes C strings, so a value with a NUL byte would be cut short there.
    if (value.find('\0') != std::string::npos) return error("a value holds a NUL character");
    // Each assignment counts, repeated names included. For example, 16 values of 65,536 bytes
    // reach the 1,048,576 total exactly, and one more byte fails.
    expanded_bytes_ += value.size();
    if (expanded_bytes_ > kMaxEnvExpandedBytes) {
      return error_at(assignment_line_, "the values of the file are longer than " +
                                            std::to_string(kMaxEnvExpandedBytes) + " bytes once expanded");
    }
    // try_emplace keeps the first value of a name. This matches load_env_file, where a later
    // assignment finds the name already set and is skipped.
    first_values_.try_emplace(name, value);
    assignments_.push_back({std::move(name), std::move(value)});
    return {};
  }

  // Reads unquoted, single- and double-quoted parts up to a blank or the line end.
  Result<void> read_value(std::string& out) {
    // A blank or newline ends the value only outside quotes. Inside quotes both are kept, and
    // line_ advances so that later errors name the right line.
    while (!at_line_end() && !is_blank(text_[pos_])) {
      char c = text_[pos_];
      if (c == '\'') {
        ++pos_;
        while (true) {
          if (at_end()) return error("a single quote is not closed");
          char q = text_[pos_];
          if (q == '\'') break;
          if (q == '\n') ++line_;
          out.push_back(q);
          ++pos_;
          if (auto size = check_value_size(out); !size) return size;
        }
        ++pos_;
      } else if (c == '"') {
        ++pos_;
        while (true) {
          if (at_end()) return error("a double quote is not closed");
          char q = text_[pos_];
          if (q == '"') break;
          if (q == '\\') {
            if (auto escaped = read_escape(out); !escaped) return escaped;
          } else if (q == '$') {
            if (auto ref = read_reference(out); !ref) return ref;
          } else {
            if (q == '\n') ++line_;
            out.push_back(q);
            ++pos_;
          }
          if (auto size = check_value_size(out); !size) return size;
        }
        ++pos_;
      } else if (c == '\\') {
        if (auto escaped = read_escape(out); !escaped) return escaped;
      } else if (c == '$') {
        if (auto ref = read_reference(out); !ref) return ref;
      } else {
        out.push_back(c);
        ++pos_;
      }
      if (auto size = check_value_size(out); !size) return size;
    }
    return {};
  }

  Result<void> read_escape(std::string& out) {
    // A backslash at the end of the text, or before a newline, reaches the default case and fails,
    // so there is no line continuation.
    char c = peek(1);
    char decoded = 0;
    switch (c) {
      case '\\': case '"': case '\'': case '$': case ' ':
        decoded = c;
        break;
      case 'n': decoded = '\n'; break;
      case 't': decoded = '\t'; break;
      case 'r': decoded = '\r'; break;
      default:
        return error("unknown escape sequence");
    }
    out.push_back(decoded);
    pos_ += 2;
    return {};
  }

  Result<void> read_reference(std::string& out) {
    // "${A.B}" looks up "A.B", and a "${" with no "}" on the same run of name characters fails.
    if (peek(1) == '{') {
      std::size_t start = pos_ + 2;
      std::size_t end = start;
      if (end >= text_.size() || !starts_name(text_[end])) return error("expected a variable name after \"${\"");
      while (end < text_.size() && continues_name(text_[end])) ++end;
      if (end >= text_.size() || text_[end] != '}') return error("a \"${\" reference is not closed");
      out += lookup(std::string(text_.substr(start, end - start)));
      pos_ = end + 1;
      return {};
    }
    // "$5", "$-" and a trailing "$" are kept literally.
    if (!starts_name(peek(1))) {
      out.push_back('$');
      ++pos_;
      return {};
    }
    std::size_t start = pos_ + 1;
    std::size_t end = start;
    while (end < text_.size() && continues_bare_name(text_[end])) ++end;
    out += lookup(std::string(text_.substr(start, end - start)));
    pos_ = end;
    return {};
  }

  // The value the name has once the file is applied up to here.
  std::string lookup(const std::string& name) const {
    // An environment value that is not valid UTF-8 is passed over in favour of the file's own
    // first value.
    if (auto value = env_.get(name); value && text::is_valid_utf8(*value)) return *value;
    if (auto it = first_values_.find(name); it != first_values_.end()) return it->second;
    return {};
  }

  std::string_view text_;
  const Environment& env_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  // Size errors use this line rather than line_, so a quoted value spanning lines is reported
  // where it began.
  std::size_t assignment_line_ = 1;
  std::size_t expanded_bytes_ = 0;  // all values so far
  std::vector<EnvAssignment> assignments_;
  // The transparent comparator allows lookups without building a key of a different type.
  std::map<std::string, std::string, std::less<>> first_values_;
};

// Reads the whole file; none when it no longer exists.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO swapped in after the search cannot hang the start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(std::strerror(errno));
  }
  // Closes the descriptor on every return once open has succeeded.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  // Checked on the opened descriptor, not the path, so a directory, FIFO or device swapped in
  // after the search is refused.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string content;
  char buffer[16384];
  while (true) {
    // Reads until end of file rather than trusting st_size; EINTR retries the read.
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(content));
}

}  // namespace

Environment& process_environment() {
  // Built on the first call; every caller shares this one instance.
  static ProcessEnvironment environment;
  return environment;
}

Result<std::vector<EnvAssignment>> parse_env_text(std::string_view text, const Environment& env) {
  // CR LF and a lone CR both end a line, as LF does; an escaped "\r" still gives a CR.
  std::string normalized;
  // "A=1\r\nB=2\r" becomes "A=1\nB=2\n". Text without a CR is parsed as it is, with no copy.
  // normalized outlives the parse because run finishes within this scope.
  if (text.find('\r') != std::string_view::npos) {
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\r') {
        normalized.push_back(text[i]);
      } else if (i + 1 == text.size() || text[i + 1] != '\n') {
        normalized.push_back('\n');
      }
    }
    text = normalized;
  }
  return Parser(text, env).run();
}

Result<std::optional<std::filesystem::path>> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start, ec);
  if (ec) return fail(ec.message());
  // Removes "." and ".." textually; symbolic links are not resolved.
  dir = dir.lexically_normal();
  // "/x/y/" keeps an empty filename after normalizing. Without this, its parent would be "/x/y"
  // and the same folder would be searched twice. The root has no relative path and is left alone.
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  while (true) {
    std::filesystem::path candidate = dir / ".env";
    struct stat st {};
    // stat follows links. A non-regular ".env", such as a folder, is passed over and the search
    // goes up, but errors such as EACCES fail.
    if (::stat(candidate.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode)) return std::optional<std::filesystem::path>(candidate);
    } else if (errno != ENOENT) {
      return fail(std::strerror(errno));
    }
    std::filesystem::path parent = dir.parent_path();
    // At the root, parent_path returns the same path, which ends the walk.
    if (parent == dir || parent.empty()) return std::optional<std::filesystem::path>();
    dir = std::move(parent);
  }
}

Result<void> load_env_file(const std::filesystem::path& start, Environment& env) {
  auto found = find_env_file(start);
  if (!found) return fail(std::string(kEnvFileFailure));
  if (!*found) return {};
  auto content = read_file(**found);
  if (!content) return fail(std::string(kEnvFileFailure));
  if (!*content) return {};  // gone between the search and the read
  std::string_view text = **content;
  // A byte-order mark is itself valid UTF-8, so the check can run before it is removed.
  if (!text::is_valid_utf8(text)) return fail(std::string(kEnvFileFailure));
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto assignments = parse_env_text(text, env);
  if (!assignments) return fail(std::string(kEnvFileFailure));
  for (const EnvAssignment& assignment : *assignments) {
    if (!assignment.name.starts_with(kAppliedPrefix)) continue;
    if (auto current = env.get(assignment.name); current && text::is_valid_utf8(*current)) continue;
    // A failing set returns at once, and the names applied before it stay set.
    if (!env.set(assignment.name, assignment.value)) return fail(std::string(kEnvFileFailure));
  }
  return {};
}

Result<void> load_env_file() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return fail(std::string(kEnvFileFailure));
  }
  return load_env_file(cwd, process_environment());
}

}  // namespace qob::shell
