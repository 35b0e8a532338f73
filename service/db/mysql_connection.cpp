// MySQL connections through MariaDB Connector/C.
//
// Threads: the client library is initialised once per process (mysql_library_init is not
// thread-safe, so it runs under std::call_once), and every thread that touches a
// connection first runs mysql_thread_init, with mysql_thread_end when the thread ends
// (a thread_local guard). Both happen inside this file on every entry point, so callers
// need do nothing; PrepareMySqlThread() is there for a thread that wants it done early.
// A single connection is still used by one thread at a time; only EndWaitsBy() comes from
// another (db/mysql_waits.h).

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "db/db.h"
#include "db/engines.h"
#include "db/mysql_values.h"
#include "db/mysql_waits.h"

namespace calv::db {

namespace {

std::once_flag g_libraryOnce;

struct ThreadGuard {
  ThreadGuard() { mysql_thread_init(); }
  ~ThreadGuard() { mysql_thread_end(); }
  ThreadGuard(const ThreadGuard&) = delete;
  ThreadGuard& operator=(const ThreadGuard&) = delete;
};

}  // namespace

void PrepareMySqlThread() {
  std::call_once(g_libraryOnce, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw DbError("MySQL: the client library could not be initialised");
    }
  });
  thread_local ThreadGuard guard;
  (void)guard;
}

namespace detail {

namespace {

constexpr unsigned int kDefaultPort = 3306;
constexpr unsigned int kConnectTimeoutS = 5;
constexpr unsigned int kReadWriteTimeoutS = 10;
constexpr std::size_t kCachedStatements = 16;
constexpr const char* kInterrupted = "MySQL: connection interrupted";

// Owners of the connector's handles; an empty handle frees nothing.
struct StmtCloser {
  void operator()(MYSQL_STMT* stmt) const { mysql_stmt_close(stmt); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using StmtHandle = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultHandle = std::unique_ptr<MYSQL_RES, ResultFreer>;

class MySqlConnection final : public Connection {
 public:
  explicit MySqlConnection(const ConnectionParams& params) {
    host_ = params.Get("Server");
    database_ = params.Get("Database");
    user_ = params.Get("User_Name");
    password_ = params.Get("Password");
    const int64_t port = params.GetInt("Port", 0);
    if (port < 0 || port > 65535) throw DbError("MySQL: bad Port " + std::to_string(port));
    port_ = port == 0 ? kDefaultPort : static_cast<unsigned int>(port);
    useSsl_ = params.GetBool("UseSSL", false);
    connectTimeout_ = Seconds(params, "ConnectTimeout", kConnectTimeoutS);
    readTimeout_ = Seconds(params, "ReadTimeout", kReadWriteTimeoutS);
    writeTimeout_ = Seconds(params, "WriteTimeout", kReadWriteTimeoutS);
    PrepareMySqlThread();
  }

  ~MySqlConnection() override { Close(); }

  void Open() override {
    if (waits_.Ended()) {
      Close();
      throw DbError(kInterrupted, CR_SERVER_LOST);
    }
    if (mysql_ != nullptr) return;
    PrepareMySqlThread();
    MySqlWaits::Scope scope(waits_);
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) throw DbError("MySQL: out of memory");
    MySqlWaits::Attach(m);
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout_);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout_);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout_);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const my_bool enforceSsl = useSsl_ ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &enforceSsl);
    // Nobody needs the server to read files from this machine.
    const unsigned int noLocalInfile = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);

    // Found rows rather than changed rows, as SQLite counts them.
    if (mysql_real_connect(m, host_.empty() ? nullptr : host_.c_str(), user_.c_str(),
                           password_.c_str(), database_.empty() ? nullptr : database_.c_str(),
                           port_, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
      // Ended waits fail as a lost link, whichever step of connecting they cut short.
      const bool ended = waits_.Ended();
      const std::string text = ended ? kInterrupted : mysql_error(m);
      const int code = ended ? CR_SERVER_LOST : static_cast<int>(mysql_errno(m));
      mysql_close(m);
      throw DbError("MySQL: cannot connect to " + Target() + ": " + text, code);
    }
    mysql_ = m;
  }

  void Close() noexcept override {
    if (mysql_ == nullptr) return;
    try {
      PrepareMySqlThread();
    } catch (...) {
      // The library was initialised when the connection opened; nothing is lost here.
    }
    MySqlWaits::Scope scope(waits_);
    // Kept statements belong to the session: they go before it.
    cache_.clear();
    mysql_close(mysql_);
    mysql_ = nullptr;
  }

  bool IsOpen() const override { return mysql_ != nullptr; }

  // What a connect tries, as the client takes the host: no host or "localhost" is the local
  // server through its socket, whatever the port; any other host is reached at the port.
  std::string Target() const {
    if (host_.empty() || host_ == "localhost") return "localhost through the local socket";
    return host_ + ":" + std::to_string(port_);
  }
  void EndWaitsBy(std::chrono::steady_clock::time_point deadline) noexcept override { waits_.EndBy(deadline); }

  int64_t Execute(const std::string& sql, const Params& params) override {
    Open();
    PrepareMySqlThread();
    MySqlWaits::Scope scope(waits_);
    StmtHandle stmt = TakeCached(sql);
    if (stmt.get() == nullptr) {
      stmt.reset(mysql_stmt_init(mysql_));
      if (stmt.get() == nullptr) FailConnection();
      if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
        if (params.empty() && mysql_stmt_errno(stmt.get()) == ER_UNSUPPORTED_PS) {
          return ExecuteText(sql);
        }
        FailStatement(stmt.get());
      }
    }
    ParamBinding binding(params);
    BindParams(stmt.get(), params, binding);
    if (mysql_stmt_execute(stmt.get()) != 0) FailStatement(stmt.get());
    const my_ulonglong affected = mysql_stmt_affected_rows(stmt.get());
    // A statement that returned rows reports (my_ulonglong)-1; its rows go with the handle.
    if (mysql_stmt_field_count(stmt.get()) == 0) Keep(sql, std::move(stmt));
    return affected == static_cast<my_ulonglong>(-1) ? 0 : static_cast<int64_t>(affected);
  }

  ResultSet Query(const std::string& sql, const Params& params, std::size_t maxRows) override {
    Open();
    PrepareMySqlThread();
    MySqlWaits::Scope scope(waits_);
    StmtHandle stmt(mysql_stmt_init(mysql_));
    if (stmt.get() == nullptr) FailConnection();
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) {
      if (params.empty() && mysql_stmt_errno(stmt.get()) == ER_UNSUPPORTED_PS) {
        return QueryText(sql, maxRows);
      }
      FailStatement(stmt.get());
    }
    ParamBinding binding(params);
    BindParams(stmt.get(), params, binding);
    if (mysql_stmt_execute(stmt.get()) != 0) FailStatement(stmt.get());

    ResultHandle meta(mysql_stmt_result_metadata(stmt.get()));
    if (meta.get() == nullptr) {
      if (mysql_stmt_errno(stmt.get()) != 0) FailStatement(stmt.get());
      return ResultSet();  // not a statement that gives rows
    }
    const unsigned int count = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

    std::vector<std::string> names;
    std::vector<ResultColumn> cols(count);
    std::vector<MYSQL_BIND> binds(count);
    for (unsigned int i = 0; i < count; ++i) {
      names.emplace_back(fields[i].name != nullptr ? fields[i].name : "");
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      ResultColumn& c = cols[i];
      b.is_null = &c.isNull;
      b.error = &c.error;
      b.length = &c.length;
      if (IsIntegerType(fields[i].type)) {
        c.kind = ResultColumn::Kind::Integer;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.integer;
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
      } else if (IsFloatType(fields[i].type)) {
        c.kind = ResultColumn::Kind::Double;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.real;
      } else {
        // No buffer: the fetch only reports the length; the text is read column by
        // column afterwards, at its full size.
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = nullptr;
        b.buffer_length = 0;
      }
    }
    if (count > 0 && mysql_stmt_bind_result(stmt.get(), binds.data()) != 0) {
      FailStatement(stmt.get());
    }

    ResultSet result(std::move(names));
    while (result.RowCount() < maxRows) {
      const int rc = mysql_stmt_fetch(stmt.get());
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) FailStatement(stmt.get());
      std::vector<Value> row;
      row.reserve(count);
      for (unsigned int i = 0; i < count; ++i) {
        const ResultColumn& c = cols[i];
        if (c.isNull) {
          row.emplace_back(std::monostate{});
        } else if (c.kind == ResultColumn::Kind::Integer) {
          if (binds[i].is_unsigned && c.integer < 0) {
            // Above the signed range: keep it exact as text.
            row.emplace_back(std::to_string(static_cast<uint64_t>(c.integer)));
          } else {
            row.emplace_back(c.integer);
          }
        } else if (c.kind == ResultColumn::Kind::Double) {
          row.emplace_back(c.real);
        } else {
          std::string text(c.length, '\0');
          if (c.length > 0) {
            MYSQL_BIND b;
            std::memset(&b, 0, sizeof b);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = text.data();
            b.buffer_length = c.length;
            unsigned long got = 0;
            b.length = &got;
            if (mysql_stmt_fetch_column(stmt.get(), &b, i, 0) != 0) FailStatement(stmt.get());
            text.resize(std::min<unsigned long>(got, c.length));
          }
          row.emplace_back(FromText(fields[i], std::move(text)));
        }
      }
      result.AddRow(std::move(row));
    }
    // Rows beyond the cap are discarded when the statement handle closes.
    return result;
  }

  Engine Driver() const override { return Engine::DBMySQL; }

 private:
  static unsigned int Seconds(const ConnectionParams& params, const char* name,
                              unsigned int fallback) {
    const int64_t v = params.GetInt(name, fallback);
    if (v <= 0 || v > 3600) throw DbError(std::string("MySQL: bad ") + name);
    return static_cast<unsigned int>(v);
  }

  // The binding keeps the storage the statement reads at execute time.
  void BindParams(MYSQL_STMT* stmt, const Params& params, ParamBinding& binding) {
    const unsigned long needed = mysql_stmt_param_count(stmt);
    if (needed != params.size()) {
      throw DbError("MySQL: statement takes " + std::to_string(needed) + " parameters, " +
                    std::to_string(params.size()) + " given");
    }
    if (!params.empty() && mysql_stmt_bind_param(stmt, binding.binds.data()) != 0) {
      FailStatement(stmt);
    }
  }

  // Prepared statements without a result, kept for reuse while the session lasts (the most
  // recently used first): a writer runs the same few statements thousands of times, and
  // each preparation is a round trip to the server. A statement is taken out while it runs,
  // so one that fails is closed rather than kept.
  StmtHandle TakeCached(const std::string& sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first.size() == sql.size() && it->first == sql) {
        StmtHandle stmt = std::move(it->second);
        cache_.erase(it);
        return stmt;
      }
    }
    return StmtHandle();
  }

  void Keep(const std::string& sql, StmtHandle stmt) {
    if (cache_.size() >= kCachedStatements) cache_.pop_back();
    cache_.emplace_front(sql, std::move(stmt));
  }

  // Statements the server will not prepare, and only without parameters.
  int64_t ExecuteText(const std::string& sql) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) FailConnection();
    if (mysql_field_count(mysql_) > 0) {
      ResultHandle res(mysql_use_result(mysql_));
      while (res.get() != nullptr && mysql_fetch_row(res.get()) != nullptr) {
      }
      return 0;
    }
    return static_cast<int64_t>(mysql_affected_rows(mysql_));
  }

  ResultSet QueryText(const std::string& sql, std::size_t maxRows) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) FailConnection();
    if (mysql_field_count(mysql_) == 0) return ResultSet();
    ResultHandle res(mysql_use_result(mysql_));
    if (res.get() == nullptr) FailConnection();
    const unsigned int count = mysql_num_fields(res.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    std::vector<std::string> names;
    for (unsigned int i = 0; i < count; ++i) {
      names.emplace_back(fields[i].name != nullptr ? fields[i].name : "");
    }
    ResultSet result(std::move(names));
    MYSQL_ROW r;
    while (result.RowCount() < maxRows && (r = mysql_fetch_row(res.get())) != nullptr) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      std::vector<Value> row;
      for (unsigned int i = 0; i < count; ++i) {
        if (r[i] == nullptr) {
          row.emplace_back(std::monostate{});
        } else {
          row.emplace_back(FromText(fields[i], std::string(r[i], lengths[i])));
        }
      }
      result.AddRow(std::move(row));
    }
    // Freeing an unbuffered result reads and drops the rows beyond the cap.
    if (mysql_errno(mysql_) != 0) FailConnection();
    return result;
  }

  // A lost link leaves the handle useless; closing it lets the next call connect anew. Once
  // the waits have ended, whatever failed failed for that.
  [[noreturn]] void Fail(unsigned int code, std::string text) {
    if (waits_.Ended()) {
      code = CR_SERVER_LOST;
      text = kInterrupted;
    }
    if (code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST) Close();
    throw DbError(text, static_cast<int>(code));
  }

  [[noreturn]] void FailStatement(MYSQL_STMT* stmt) {
    std::string text = mysql_stmt_error(stmt);
    if (text.empty()) text = mysql_error(mysql_);
    Fail(mysql_stmt_errno(stmt), std::move(text));
  }

  [[noreturn]] void FailConnection() {
    const unsigned int code = mysql_errno(mysql_);
    Fail(code, code != 0 ? mysql_error(mysql_) : "MySQL: out of memory");
  }

  std::string host_;
  std::string database_;
  std::string user_;
  std::string password_;
  unsigned int port_ = kDefaultPort;
  bool useSsl_ = false;
  unsigned int connectTimeout_ = kConnectTimeoutS;
  unsigned int readTimeout_ = kReadWriteTimeoutS;
  unsigned int writeTimeout_ = kReadWriteTimeoutS;
  MYSQL* mysql_ = nullptr;
  std::list<std::pair<std::string, StmtHandle>> cache_;
  MySqlWaits waits_;
};

}  // namespace

std::unique_ptr<Connection> CreateMySqlConnection(const ConnectionParams& params) {
  return std::make_unique<MySqlConnection>(params);
}

}  // namespace detail

}  // namespace calv::db
