#pragma once
// Helpers for store tests: a temporary data folder and plain-SQL access to a
// database file that bypasses the code under test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sqlite.hpp"
#include "store/didaviz_store.hpp"

namespace qob::store::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qob-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path database() const { return path_ / "qob.sqlite3"; }

 private:
  std::filesystem::path path_;
};

// A connection with SQLite's defaults (no foreign keys, no busy timeout).
inline sqlite::Connection raw_connection(const std::filesystem::path& file) {
  auto connection = sqlite::Connection::open(file.string());
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(*connection);
}

// The store as the program opens it (schema, pragmas); a test cannot go on without it.
inline sqlite::Connection open_store_or_throw(const std::filesystem::path& folder) {
  auto connection = open_store(folder);
  if (!connection) throw std::runtime_error(connection.error());
  return std::move(*connection);
}

inline void exec_or_throw(sqlite::Connection& connection, std::string_view sql) {
  auto ran = connection.exec(sql);
  if (!ran) throw std::runtime_error(ran.error().message + " in: " + std::string(sql));
}

// Every row of a query, each value rendered as text ("NULL" for null, X'..' never expected).
inline std::vector<std::vector<std::string>> rows(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::vector<std::string>> out;
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message + " in: " + std::string(sql));
  for (;;) {
    auto row = statement->step();
    if (!row) throw std::runtime_error(row.error().message);
    if (!*row) break;
    std::vector<std::string> values;
    for (int i = 0; i < statement->column_count(); ++i) {
      if (statement->column_is_null(i)) {
        values.emplace_back("NULL");
      } else if (auto text = statement->column_text(i)) {
        values.push_back(*text);
      } else if (auto number = statement->column_i64(i)) {
        values.push_back(std::to_string(*number));
      } else {
        values.emplace_back("?");
      }
    }
    out.push_back(std::move(values));
  }
  return out;
}

inline std::vector<std::string> column(sqlite::Connection& connection, std::string_view sql) {
  std::vector<std::string> out;
  for (auto& row : rows(connection, sql)) out.push_back(row.at(0));
  return out;
}

}  // namespace qob::store::testing
