/*
 * Tests loading of a .env file: find_env_file walks up from a folder to the nearest usable .env,
 * parse_env_text turns its text into ordered assignments and expands $ references from earlier
 * lines and from an Environment, and load_env_file does both and applies the result.
 * FakeEnvironment stands in for the process environment and counts writes, so a test can show that
 * a failed load applied nothing. EnvFileTree builds real folders, links and permissions under a
 * private temporary folder; the parse tests feed text directly, including the bounds on how large
 * expanded values may grow.
 */
#include "shell/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qob::shell {
namespace {

namespace fs = std::filesystem;

// Values live in a map; sets counts the calls to set, so sets == 0 shows that nothing was written.
class FakeEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  Result<void> set(const std::string& name, const std::string& value) override {
    values[name] = value;
    ++sets;
    return {};
  }
  std::map<std::string, std::string> values;
  int sets = 0;
};

// A private folder tree under the system's temporary folder.
class EnvFileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX and creates the folder, returning nullptr on failure;
    // the string's own buffer is written in place.
    std::string pattern = (fs::temp_directory_path() / "qob-env-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first so remove_all can enter folders a test locked; error
    // codes keep cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path dir(const std::string& relative) {
    fs::path path = root_ / relative;
    fs::create_directories(path);
    return path;
  }
  void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  // Nothing above the temporary folder may hold a `.env` for absence to be seen.
  bool ancestors_clean() {
    // The search fails on an error and otherwise may hold a path; the tree is clean only when the
    // search succeeds and finds nothing.
    auto found = find_env_file(root_.parent_path());
    return found && !*found;
  }

  fs::path root_;
};

TEST_F(EnvFileTree, SearchFindsTheNearestRegularFileUpwards) {
  if (!ancestors_clean()) GTEST_SKIP() << "a .env above the temporary folder";
  fs::path deep = dir("a/b/c");
  // None anywhere: no file, and loading sets nothing.
  auto none = find_env_file(deep);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  FakeEnvironment env;
  // A missing file is not an error: the load succeeds and writes nothing.
  EXPECT_TRUE(load_env_file(deep, env));
  EXPECT_EQ(env.sets, 0);

  // In a grandparent only: found there.
  write(root_ / "a/.env", "QOB_X=1\n");
  auto found = find_env_file(deep);
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, root_ / "a/.env");

  // A folder named .env and a dangling link are passed over as if absent.
  dir("a/b/c/.env");
  // The link's target does not exist, so it is dangling.
  fs::create_symlink(root_ / "missing", root_ / "a/b/.env");
  found = find_env_file(deep);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, root_ / "a/.env");

  // A nearer file ends the search before the parent's; a link to a file counts.
  fs::remove(root_ / "a/b/.env");
  write(root_ / "a/b/real", "QOB_X=2\n");
  fs::create_symlink(root_ / "a/b/real", root_ / "a/b/.env");
  found = find_env_file(deep);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, root_ / "a/b/.env");
  // Appending "" adds a trailing separator, and the search still starts from the same folder.
  ASSERT_TRUE(load_env_file(deep / "", env));
  EXPECT_EQ(env.values, (std::map<std::string, std::string>{{"QOB_X", "2"}}));
}

TEST_F(EnvFileTree, FailuresOtherThanAbsenceFailTheLoad) {
  FakeEnvironment env;
  // A candidate that cannot be inspected: a link that points at itself.
  fs::path looping = dir("loop/inner");
  // The relative target resolves to the link itself, so inspecting it fails instead of finding
  // nothing.
  fs::create_symlink(".env", root_ / "loop/.env");
  EXPECT_FALSE(find_env_file(looping));
  auto loaded = load_env_file(looping, env);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kEnvFileFailure);

  // A file found that cannot be read (memory that is not mapped reads as an error).
  fs::path unreadable = dir("unreadable");
  fs::create_symlink("/proc/self/mem", unreadable / ".env");
  loaded = load_env_file(unreadable, env);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kEnvFileFailure);

  // Not UTF-8, and a line that does not parse; nothing is applied from either.
  fs::path bad_text = dir("bad-text");
  // The byte \xE9 alone is not valid UTF-8.
  write(bad_text / ".env", "QOB_A=1\nQOB_B=caf\xE9\n");
  EXPECT_FALSE(load_env_file(bad_text, env));
  fs::path bad_line = dir("bad-line");
  write(bad_line / ".env", "QOB_A=1\nnot an assignment\n");
  loaded = load_env_file(bad_line, env);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kEnvFileFailure);
  // Both files began with a valid QOB_A=1, yet nothing was set: the whole text must parse before
  // any value is applied.
  EXPECT_EQ(env.sets, 0);
}

TEST_F(EnvFileTree, FolderThatCannotBeSearchedFails) {
  // The superuser passes permission checks, so the locked folder would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  fs::path locked = dir("locked");
  fs::path inside = dir("locked/inside");
  // Read without execute lets the folder be listed but not entered.
  fs::permissions(locked, fs::perms::owner_read, fs::perm_options::replace);
  FakeEnvironment env;
  EXPECT_FALSE(load_env_file(inside, env));
  // Execute is restored so the folder can take a file and be removed later.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::replace);

  write(locked / ".env", "QOB_A=1\n");
  // This time the search succeeds and finds the file, but reading it fails.
  fs::permissions(locked / ".env", fs::perms::none, fs::perm_options::replace);
  EXPECT_FALSE(load_env_file(locked, env));
}

TEST_F(EnvFileTree, ApplyingKeepsSetValuesTakesFirstAssignmentsAndOnlyQobNames) {
  fs::path here = dir("work");
  write(here / ".env",
        "\xEF\xBB\xBF# settings\n"
        "QOB_SET=from-file\n"
        "QOB_TWICE=first\n"
        "QOB_TWICE=second\n"
        "QOB_NOT_UTF8=replaced\n"
        "QOB_EMPTY=\n"
        "LD_PRELOAD=/tmp/evil.so\n"
        "NODE_OPTIONS=--require=/tmp/evil.js\n"
        "BASE=/srv\n"
        "QOB_FROM_BASE=$BASE/data\n");
  FakeEnvironment env;
  env.values = {{"QOB_SET", "from-env"}, {"QOB_NOT_UTF8", "\xFF"}, {"QOB_KEEP_EMPTY", ""}};
  ASSERT_TRUE(load_env_file(here, env));
  // QOB_SET keeps the value already set, QOB_TWICE takes the first assignment, QOB_NOT_UTF8 is
  // replaced because its current value is not valid UTF-8, and QOB_KEEP_EMPTY stays set though
  // empty. LD_PRELOAD, NODE_OPTIONS and BASE are not QOB_ names and are not applied, yet BASE
  // still expands in QOB_FROM_BASE. The leading byte order mark is skipped.
  EXPECT_EQ(env.values, (std::map<std::string, std::string>{
                            {"QOB_SET", "from-env"},
                            {"QOB_TWICE", "first"},
                            {"QOB_NOT_UTF8", "replaced"},
                            {"QOB_EMPTY", ""},
                            {"QOB_KEEP_EMPTY", ""},
                            {"QOB_FROM_BASE", "/srv/data"},
                        }));
}

// The name labels each instance, through the lambda at instantiation and through operator<< in
// messages.
struct ParseCase {
  const char* name;
  std::string text;
  std::vector<EnvAssignment> want;  // ignored when `fails`
  bool fails = false;
};

std::ostream& operator<<(std::ostream& out, const ParseCase& c) { return out << c.name; }

class EnvFileParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParse, ReadsAssignments) {
  const ParseCase& c = GetParam();
  FakeEnvironment env;
  // HOME serves the reference cases; BAD holds invalid UTF-8 and expands to nothing, like an
  // unknown name.
  env.values = {{"HOME", "/home/u"}, {"BAD", "\xFF"}};
  auto parsed = parse_env_text(c.text, env);
  if (c.fails) {
    // The streamed message is built only when the check fails, that is when parsing succeeded, so
    // parsed-> is valid there.
    EXPECT_FALSE(parsed) << "parsed " << parsed->size() << " assignments";
    return;
  }
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->size(), c.want.size());
  for (std::size_t i = 0; i < c.want.size(); ++i) {
    EXPECT_EQ((*parsed)[i].name, c.want[i].name) << i;
    EXPECT_EQ((*parsed)[i].value, c.want[i].value) << i;
  }
}

// Duplicate names are all returned, and a reference takes the first value, as in
// reference_to_first_assignment, where B gets 1. A # starts a comment only after a blank, single
// quotes expand nothing, and a lone CR ends a line as LF does.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvFileParse,
    ::testing::Values(
        ParseCase{"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
        ParseCase{"blank_and_comment_lines", "\n  \n# c\n\t# c2\nA=1", {{"A", "1"}}},
        ParseCase{"blanks_around", "  A =  v  \n", {{"A", "v"}}},
        ParseCase{"empty_value", "A=\nB= # comment\n", {{"A", ""}, {"B", ""}}},
        ParseCase{"export_prefix", "export A=1\nexport\tB=2\nexport=3\n", {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
        ParseCase{"inline_comment_needs_blank", "A=v # c\nB=v#c\n", {{"A", "v"}, {"B", "v#c"}}},
        ParseCase{"single_quotes_literal", "A='a $HOME \\n \"q\" # x'\n", {{"A", "a $HOME \\n \"q\" # x"}}},
        ParseCase{"double_quote_escapes", "A=\"\\\\ \\\" \\' \\$ \\n\\t\\r\\ \"\n", {{"A", "\\ \" ' $ \n\t\r "}}},
        ParseCase{"unquoted_escapes", "A=a\\ b\\$c\n", {{"A", "a b$c"}}},
        ParseCase{"references", "A=$HOME/x\nB=\"${HOME}y\"\nC=${A}\nD=$A.bak\n",
                  {{"A", "/home/u/x"}, {"B", "/home/uy"}, {"C", "/home/u/x"}, {"D", "/home/u/x.bak"}}},
        ParseCase{"reference_to_first_assignment", "A=1\nA=2\nB=$A\n", {{"A", "1"}, {"A", "2"}, {"B", "1"}}},
        ParseCase{"unknown_and_invalid_env_reference", "A=[$NOPE][${BAD}]\n", {{"A", "[][]"}}},
        ParseCase{"lone_dollar_kept", "A=\"5$ and $-\"\nB=$\n", {{"A", "5$ and $-"}, {"B", "$"}}},
        ParseCase{"joined_parts", "A=a\"b c\"'d'\n", {{"A", "ab cd"}}},
        ParseCase{"multi_line_quotes", "A=\"one\ntwo\"\nB='x\n# not a comment'\n", {{"A", "one\ntwo"}, {"B", "x\n# not a comment"}}},
        ParseCase{"crlf", "A=1\r\nB=\"2\"\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"crlf_without_final_lf", "A=1\r\nQOB_SCAN_CONCURRENCY=4\r",
                  {{"A", "1"}, {"QOB_SCAN_CONCURRENCY", "4"}}},
        ParseCase{"lone_cr_ends_a_line", "A=1\rB=2\r# c\rC='x'\r\r", {{"A", "1"}, {"B", "2"}, {"C", "x"}}},
        ParseCase{"escaped_cr_stays", "A=\"a\\rb\"\r", {{"A", "a\rb"}}},
        ParseCase{"utf8_value", "A=Zürich—東京\nB=\"a — b\"\n", {{"A", "Zürich—東京"}, {"B", "a — b"}}},
        ParseCase{"dotted_name", "a.b=1\n", {{"a.b", "1"}}},
        ParseCase{"no_equals", "A\n", {}, true},
        ParseCase{"export_without_assignment", "export A\n", {}, true},
        ParseCase{"space_in_unquoted_value", "A=a b\n", {}, true},
        ParseCase{"name_with_digit_first", "1A=x\n", {}, true},
        ParseCase{"name_with_dash", "A-B=x\n", {}, true},
        ParseCase{"unclosed_double", "A=\"abc\nB=1\n", {}, true},
        ParseCase{"unclosed_single", "A='abc\n", {}, true},
        ParseCase{"unknown_escape", "A=\"\\q\"\n", {}, true},
        ParseCase{"trailing_backslash", "A=abc\\", {}, true},
        ParseCase{"unclosed_brace_reference", "A=${HOME\n", {}, true},
        ParseCase{"empty_brace_reference", "A=${}\n", {}, true},
        ParseCase{"text_after_quotes", "A=\"x\" y\n", {}, true},
        ParseCase{"nul_in_value", std::string("A=x\0y\n", 6), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnvFileParse, FailureNamesTheLineNotTheValue) {
  FakeEnvironment env;
  for (const char* text : {"A=1\nB=\"secret\nvalue\" tail\n", "A=1\rB=\"secret\r\nvalue\" tail\r"}) {
    auto parsed = parse_env_text(text, env);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().rfind("line 3: ", 0), 0u) << parsed.error();
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos);
  }
}

// Each line of this file copies the previous value eight times: unbounded, the 11
// lines of 19 bytes would expand to about 17 GB.
std::string doubling_file() {
  std::string text = "A=0123456789abcdef\n";
  // B to K are ten lines, each the name, "=" and eight references to the previous letter.
  for (char name = 'B'; name <= 'K'; ++name) {
    text += std::string(1, name) + "=";
    for (int i = 0; i < 8; ++i) text += std::string("$") + static_cast<char>(name - 1);
    text += "\n";
  }
  return text;
}

TEST(EnvFileParse, ExpandedValuesAreBounded) {
  ASSERT_EQ(doubling_file().size(), 209u);
  const std::string big(kMaxEnvValueBytes, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> environment;
    std::size_t failing_line;  // 0: parses
  };
  std::string whole_file = "A=" + big + "\n";
  const std::size_t copies = kMaxEnvExpandedBytes / kMaxEnvValueBytes;  // the file's bound, with A itself
  for (std::size_t i = 1; i < copies; ++i) whole_file += "B" + std::to_string(i) + "=$A\n";
  const std::string at_file_bound = whole_file;
  whole_file += "C=\"$A\"\n";
  const Case cases[] = {
      {"value at the bound", "A=" + big + "\n", {}, 0},
      {"value one byte over", "A=" + big + "y\n", {}, 1},
      {"expanded to the bound", "A=" + big.substr(1) + "\nB=$A'y'\n", {}, 0},
      {"expanded one byte over", "A=" + big + "\nB=${A}y\n", {}, 2},
      {"each line copies the last eight times", doubling_file(), {}, 6},
      {"environment value over the bound", "A=1\nB=\"[$HUGE]\"\n", {{"HUGE", big}}, 2},
      {"whole file at its bound", at_file_bound, {}, 0},
      {"whole file over its bound", whole_file, {}, copies + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnvironment env;
    env.values = c.environment;
    auto parsed = parse_env_text(c.text, env);
    if (c.failing_line == 0) {
      EXPECT_TRUE(parsed) << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().rfind("line " + std::to_string(c.failing_line) + ": ", 0), 0u) << parsed.error();
  }
}

TEST_F(EnvFileTree, AFileThatExpandsBeyondItsBoundStopsTheStart) {
  fs::path here = dir("doubling");
  // QOB_FIRST parses, but the later line past the bound fails the whole load before anything is
  // applied.
  write(here / ".env", "QOB_FIRST=1\n" + doubling_file());
  FakeEnvironment env;
  auto loaded = load_env_file(here, env);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), kEnvFileFailure);
  EXPECT_EQ(env.sets, 0);
}

}  // namespace
}  // namespace qob::shell
