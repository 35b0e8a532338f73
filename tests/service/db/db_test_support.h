/*
 * Builds the connection parameter lists and scratch resources the database tests share. MySQL
 * parameters come only from the environment, and a missing variable means the tests skip. SQLite
 * parameters point at a file the caller chooses, usually inside a TempDir, whose lifetime bounds
 * the file. UniqueTableName keeps MySQL tables apart across processes and calls. No call depends
 * on another; each returns a fresh value.
 */
#pragma once
// Connections for the database tests: SQLite on a private temporary file, MySQL on the
// server named by the CALV_MYSQL_* environment (tools/mariadb-test-server prints it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"

namespace calv::db::testing {

inline std::optional<std::vector<std::string>> MySqlParamsFromEnv() {
  const char* host = std::getenv("CALV_MYSQL_HOST");
  const char* port = std::getenv("CALV_MYSQL_PORT");
  const char* user = std::getenv("CALV_MYSQL_USER");
  const char* password = std::getenv("CALV_MYSQL_PASSWORD");
  const char* database = std::getenv("CALV_MYSQL_DATABASE");
  // All five must be set; if any one is missing the result is nullopt, which callers read as "no
  // MySQL server here" and skip.
  if (host == nullptr || port == nullptr || user == nullptr || password == nullptr ||
      database == nullptr) {
    return std::nullopt;
  }
  return std::vector<std::string>{std::string("Database=") + database,
                                  std::string("User_Name=") + user,
                                  std::string("Password=") + password,
                                  std::string("Server=") + host,
                                  std::string("Port=") + port,
                                  "UseSSL=false",
                                  "DriverID=MySQL"};
}

inline constexpr const char* kNoMySqlMessage =
    "CALV_MYSQL_HOST/PORT/USER/PASSWORD/DATABASE not set: no MySQL server for this run "
    "(eval \"$(tools/mariadb-test-server start <dir>)\" provides one)";

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "calv_db_test_XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in the buffer itself, so after success pattern holds the
    // created folder's path; failure throws instead of leaving an empty path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload is used so that a failed removal never throws out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Copies are barred because each copy's destructor would remove the same folder.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::string> SqliteParams(const std::filesystem::path& file,
                                             const std::string& password = "") {
  std::vector<std::string> p{"Database=" + file.string(), "OpenMode=CreateUTF8",
                             "foreign_keys = ON", "DateTimeFormat=Binary"};
  // An empty password leaves the file unencrypted; any other gets the "aes-256:" prefix.
  if (!password.empty()) p.push_back("Password=aes-256:" + password);
  p.push_back("DriverID=SQLite");
  return p;
}

// Table names unique to this process, so test processes running side by side on one MySQL
// database never meet.
inline std::string UniqueTableName(const std::string& stem) {
  // The pid separates processes and the counter separates calls in one process; e.g. a second call
  // with "eng" in pid 4242 gives "t_eng_4242_2".
  static std::atomic<int> counter{0};
  return "t_" + stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace calv::db::testing
