/*
 * Gives a database test its own folder, a log it can question afterwards and a direct SQLite
 * connection beside the code under test. A test takes file paths from TempDir, hands the code a
 * log entry built around a RecordingHook, then reads the resulting file through RawDB. Setup and
 * SQL errors are reported as gtest failures without ending the test. Declare TempDir before
 * whatever opens files in it: locals are destroyed in reverse order, so the folder then goes last.
 */
#pragma once
// Shared pieces of the database tests: a temporary folder, a logger that
// records its lines, and raw SQL access to look at what is on disk.

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/log.h"

namespace brindlemo::client::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the string must be writable and path_ is
    // copied only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "brdb-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Records every line at every level.
class RecordingHook : public utils::Hook {
 public:
  bool Accepts(utils::Level) const override { return true; }
  void Fire(const utils::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, r.message});
  }
  bool Has(utils::Level level, const std::string& message) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.first == level && l.second == message) return true;
    }
    return false;
  }
  bool AnyContains(const std::string& part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.second.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<utils::Level, std::string>> lines_;
};

inline utils::Entry RecordingEntry(const std::shared_ptr<RecordingHook>& hook) {
  auto logger = std::make_shared<utils::Logger>(utils::Level::Trace);
  logger->AddHook(hook);
  return utils::Entry(logger);
}

// A raw connection for arranging and inspecting files behind the handler.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path;
  }
  ~RawDB() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }
  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(s); i++) {
        // A null column and a column holding the text NULL look the same to the caller.
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          row.push_back("NULL");
        } else {
          // SQLite converts numbers to text here, so the integer 42 reads as "42". The explicit
          // length keeps embedded zero bytes, and a zero-length blob has a null pointer, hence the
          // empty fallback.
          const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
          row.emplace_back(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
        }
      }
      rows.push_back(std::move(row));
    }
    // sqlite3_close refuses to close a connection that still has open statements.
    sqlite3_finalize(s);
    return rows;
  }
  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty()) return "<none>";
    return rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace brindlemo::client::testing
