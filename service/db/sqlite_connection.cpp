// SQLite connections. SQLCipher is the only SQLite engine the service links: the same
// library opens plain files (no key) and encrypted ones (keyed with sqlite3_key).

// sqlite3_key is declared only with the codec switch on.
#define SQLITE_HAS_CODEC 1
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <list>
#include <mutex>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "db/engines.h"
#include "db/wait_deadline.h"

namespace calv::db::detail {

namespace {

constexpr std::string_view kKeyPrefix = "aes-256:";
constexpr int kDefaultBusyTimeoutMs = 5000;
constexpr std::size_t kCachedStatements = 16;
// Virtual machine steps between two looks at the connection's deadline: a few microseconds.
constexpr int kProgressSteps = 1000;
// The pauses between two tries for a lock another connection holds, as the engine's own
// busy time-out makes them (ms).
constexpr int kBusyPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
using Clock = WaitDeadline::Clock;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

bool OnlyBlanksOrSemicolons(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != ';') return false;
  }
  return true;
}

// Finalizes on every path out.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** Out() { return &stmt_; }
  sqlite3_stmt* Get() const { return stmt_; }
  sqlite3_stmt* Release() {
    sqlite3_stmt* s = stmt_;
    stmt_ = nullptr;
    return s;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(const ConnectionParams& params) {
    path_ = params.Get("Database");
    if (path_.empty()) throw DbError("SQLite: no Database file given");

    const std::string mode = params.Get("OpenMode", "CreateUTF8");
    if (StartsWithNoCase(mode, "create")) {
      flags_ = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else if (StartsWithNoCase(mode, "readwrite")) {
      flags_ = SQLITE_OPEN_READWRITE;
    } else if (StartsWithNoCase(mode, "readonly")) {
      flags_ = SQLITE_OPEN_READONLY;
    } else {
      throw DbError("SQLite: unknown OpenMode '" + mode + "'");
    }

    std::string password = params.Get("Password");
    if (StartsWithNoCase(password, kKeyPrefix)) password.erase(0, kKeyPrefix.size());
    key_ = std::move(password);

    foreignKeys_ = params.GetBool("foreign_keys", false);
    busyTimeoutMs_ = static_cast<int>(params.GetInt("BusyTimeout", kDefaultBusyTimeoutMs));
  }

  ~SqliteConnection() override { Close(); }

  // Once, before the library's first use: without its memory statistics, which take one
  // process-wide lock on every allocation, a thousand readers opening their state files do
  // not queue behind each other.
  static void ConfigureLibrary() {
    static const bool configured = [] {
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
      return true;
    }();
    (void)configured;
  }

  void Open() override {
    if (Ended()) {
      Close();
      throw DbError("SQLite: " + path_ + ": interrupted", SQLITE_INTERRUPT);
    }
    if (db_ != nullptr) return;
    ConfigureLibrary();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db, flags_, nullptr);
    if (rc != SQLITE_OK) {
      const std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      throw DbError("SQLite: cannot open " + path_ + ": " + text, rc);
    }
    sqlite3_extended_result_codes(db, 1);
    try {
      // The key must be the first thing the file sees.
      if (!key_.empty()) {
        Check(db, sqlite3_key(db, key_.data(), static_cast<int>(key_.size())), "key");
      }
      // Both look at the deadline: a lock held elsewhere and a long statement end by it.
      Check(db, sqlite3_busy_handler(db, &SqliteConnection::Busy, this), "busy handler");
      sqlite3_progress_handler(db, kProgressSteps, &SqliteConnection::Progress, this);
      // Reading the schema proves the key: a wrong key, a missing key on an encrypted file
      // or a file that is no database fails here rather than at some later statement.
      Check(db, sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
            path_);
      if (foreignKeys_) {
        Check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr),
              "foreign_keys");
      }
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
    db_ = db;
  }

  void Close() noexcept override {
    if (db_ == nullptr) return;
    // Kept statements are reset after every run, so nothing keeps the file busy; they go
    // with the connection.
    for (const auto& [text, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }

  bool IsOpen() const override { return db_ != nullptr; }

  int64_t Execute(const std::string& sql, const Params& params) override {
    Open();
    const int64_t before = sqlite3_total_changes(db_);
    if (sqlite3_stmt* cached = FindCached(sql)) {
      Run(cached, params);
      return sqlite3_total_changes(db_) - before;
    }
    const char* next = sql.c_str();
    std::size_t used = 0;
    bool ranOne = false;
    // A text may hold several statements; the parameters are taken in order across them.
    while (*next != '\0' && !OnlyBlanksOrSemicolons(next)) {
      Statement stmt;
      const char* tail = nullptr;
      Check(db_, sqlite3_prepare_v2(db_, next, -1, stmt.Out(), &tail), nullptr);
      const bool whole = next == sql.c_str() && (tail == nullptr || OnlyBlanksOrSemicolons(tail));
      next = tail;
      if (stmt.Get() == nullptr) continue;  // a comment only
      if (whole && params.size() == static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt.Get()))) {
        // A text of one statement is kept prepared for its next run.
        sqlite3_stmt* kept = Keep(sql, stmt.Release());
        Run(kept, params);
        return sqlite3_total_changes(db_) - before;
      }
      used += Bind(stmt.Get(), params, used);
      int rc;
      while ((rc = sqlite3_step(stmt.Get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) Check(db_, rc, nullptr);
      ranOne = true;
    }
    if (used != params.size()) {
      throw DbError("SQLite: " + std::to_string(params.size()) + " parameters given, " +
                    std::to_string(used) + " used");
    }
    if (!ranOne) throw DbError("SQLite: empty statement");
    return sqlite3_total_changes(db_) - before;
  }

  ResultSet Query(const std::string& sql, const Params& params, std::size_t maxRows) override {
    Open();
    Statement stmt;
    const char* tail = nullptr;
    Check(db_, sqlite3_prepare_v2(db_, sql.c_str(), -1, stmt.Out(), &tail), nullptr);
    if (stmt.Get() == nullptr) throw DbError("SQLite: empty statement");
    if (tail != nullptr && !OnlyBlanksOrSemicolons(tail)) {
      throw DbError("SQLite: a query must be a single statement");
    }
    const std::size_t used = Bind(stmt.Get(), params, 0);
    if (used != params.size()) {
      throw DbError("SQLite: " + std::to_string(params.size()) + " parameters given, " +
                    std::to_string(used) + " used");
    }

    const int columns = sqlite3_column_count(stmt.Get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const char* name = sqlite3_column_name(stmt.Get(), i);
      names.emplace_back(name != nullptr ? name : "");
    }
    ResultSet result(std::move(names));

    while (result.RowCount() < maxRows) {
      const int rc = sqlite3_step(stmt.Get());
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) Check(db_, rc, nullptr);
      std::vector<Value> row;
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) row.push_back(ReadColumn(stmt.Get(), i));
      result.AddRow(std::move(row));
    }
    return result;
  }

  Engine Driver() const override { return Engine::DBSQLite; }

  void EndWaitsBy(Clock::time_point deadline) noexcept override {
    deadline_.EndBy(deadline);
    // A pause for a lock looks at the new deadline.
    std::lock_guard lock(pauseMutex_);
    pause_.notify_all();
  }

 private:
  Clock::time_point Deadline() const { return deadline_.At(); }
  bool Ended() const { return deadline_.Passed(); }

  // Asked by the engine every kProgressSteps steps of a statement: non-zero ends it
  // (SQLITE_INTERRUPT).
  static int Progress(void* self) { return static_cast<const SqliteConnection*>(self)->Ended() ? 1 : 0; }

  // Asked by the engine while another connection holds the lock it needs, `tries` being the
  // number of times it asked before for the same lock: 0 gives up (SQLITE_BUSY). It pauses as
  // the engine's own busy time-out does, but never past the deadline.
  static int Busy(void* self, int tries) {
    auto* c = static_cast<SqliteConnection*>(self);
    const int last = static_cast<int>(std::size(kBusyPausesMs)) - 1;
    const int step = std::min(tries, last);
    int waited = 0;
    for (int i = 0; i < step; ++i) waited += kBusyPausesMs[i];
    waited += (tries - step) * kBusyPausesMs[last];
    const int pause = std::min(kBusyPausesMs[step], c->busyTimeoutMs_ - waited);
    if (pause <= 0 || c->Ended()) return 0;
    const Clock::time_point until = std::min(Clock::now() + std::chrono::milliseconds(pause), c->Deadline());
    std::unique_lock lock(c->pauseMutex_);
    c->pause_.wait_until(lock, until, [&] { return c->Deadline() < until; });
    return c->Ended() ? 0 : 1;
  }

  static void Check(sqlite3* db, int rc, const char* context) {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    std::string text = sqlite3_errmsg(db);
    if (text.empty() || text == "not an error") text = sqlite3_errstr(rc);
    throw DbError(context != nullptr ? std::string(context) + ": " + text : text, rc);
  }

  static void Check(sqlite3* db, int rc, const std::string& context) {
    Check(db, rc, context.c_str());
  }

  // Binds this statement's share of the parameters, starting at `first`; returns how many.
  std::size_t Bind(sqlite3_stmt* stmt, const Params& params, std::size_t first) {
    const int count = sqlite3_bind_parameter_count(stmt);
    if (first + static_cast<std::size_t>(count) > params.size()) {
      throw DbError("SQLite: statement needs more parameters than the " +
                    std::to_string(params.size()) + " given");
    }
    for (int i = 0; i < count; ++i) {
      const Value& v = params[first + static_cast<std::size_t>(i)];
      int rc;
      if (const auto* n = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, i + 1, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(stmt, i + 1, *d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // The values outlive every use of the binding: a statement is reset or finalized
        // before Execute and Query return.
        rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(stmt, i + 1);
      }
      Check(db_, rc, "bind");
    }
    return static_cast<std::size_t>(count);
  }

  // Prepared statements kept for reuse, the most recently used first: a writer runs the same
  // few statements thousands of times, and preparing one costs more than running it.
  sqlite3_stmt* FindCached(const std::string& sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first.size() == sql.size() && it->first == sql) {
        if (it != cache_.begin()) cache_.splice(cache_.begin(), cache_, it);
        return cache_.front().second;
      }
    }
    return nullptr;
  }

  sqlite3_stmt* Keep(const std::string& sql, sqlite3_stmt* stmt) {
    if (cache_.size() >= kCachedStatements) {
      sqlite3_finalize(cache_.back().second);
      cache_.pop_back();
    }
    cache_.emplace_front(sql, stmt);
    return stmt;
  }

  // Runs a kept statement and resets it, also when it fails, so it holds no lock.
  void Run(sqlite3_stmt* stmt, const Params& params) {
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    if (Bind(stmt, params, 0) != params.size()) {
      throw DbError("SQLite: " + std::to_string(params.size()) + " parameters given, " +
                    std::to_string(sqlite3_bind_parameter_count(stmt)) + " used");
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Check(db_, rc, nullptr);
  }

  static Value ReadColumn(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, i);
      case SQLITE_NULL:
        return std::monostate{};
      case SQLITE_BLOB: {
        const void* data = sqlite3_column_blob(stmt, i);
        const int size = sqlite3_column_bytes(stmt, i);
        return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      default: {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        const int size = sqlite3_column_bytes(stmt, i);
        if (text == nullptr) return std::string();
        return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
      }
    }
  }

  std::string path_;
  int flags_ = 0;
  std::string key_;
  bool foreignKeys_ = false;
  int busyTimeoutMs_ = kDefaultBusyTimeoutMs;
  sqlite3* db_ = nullptr;
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
  WaitDeadline deadline_;
  std::mutex pauseMutex_;
  std::condition_variable pause_;
};

}  // namespace

std::unique_ptr<Connection> CreateSqliteConnection(const ConnectionParams& params) {
  return std::make_unique<SqliteConnection>(params);
}

}  // namespace calv::db::detail
