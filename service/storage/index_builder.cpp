/*
 * Opens a connection of the builder's own with a long read time-out and, only when that succeeds,
 * starts a thread that checks each output index and creates the missing ones one after another.
 * Stop raises a shared flag and interrupts that connection from any thread. The builder's thread
 * then closes its connection and, after a stop, opens a second connection that kills the first by
 * its server-side id. The destructor stops the build, on the main thread waits for done_, and then
 * joins.
 */
#include "storage/index_builder.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/main_thread.h"
#include "storage/output_tables.h"
#include "storage/output_writer.h"

namespace calv {

namespace {

constexpr int kMySqlUnknownThread = 1094;  // the connection to end has ended already

}  // namespace

TIndexBuilder::TIndexBuilder(std::vector<std::string> params, TConnectionFactory connect,
                             std::function<void(const std::string&)> log)
    : params_(std::move(params)), connect_(std::move(connect)), log_(std::move(log)) {
  try {
    std::vector<std::string> build = params_;
    // Only the build's connection gets the kBuildTimeoutS (3600 s) read time-out; params_ stays
    // without it for the kill connection made in EndOnServer.
    build.push_back("ReadTimeout=" + std::to_string(kBuildTimeoutS));
    connection_ = Connect(std::move(build));
  } catch (const std::exception& e) {
    log_("Indexes not built, tried again at the next start: " + db::MaskPasswords(e.what()));
    // No thread starts here, so done_ is set at once: the destructor's wait for it ends
    // immediately and thread_ is not joinable.
    done_.store(true);
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

TIndexBuilder::~TIndexBuilder() {
  Stop();
  // Its last log lines wait for the main thread, which may be the one stopping it.
  if (MainThread::Instance().IsMainThread()) MainThread::Instance().WaitUntil([this] { return done_.load(); });
  if (thread_.joinable()) thread_.join();
}

void TIndexBuilder::Stop() noexcept {
  stopping_.store(true);
  // Whatever the builder waits for (a server that stopped answering included) ends now, and
  // it sends nothing more; its thread ends a build the server already has.
  if (connection_) connection_->Interrupt();
}

std::unique_ptr<db::Connection> TIndexBuilder::Connect(std::vector<std::string> params) const {
  return connect_ ? connect_(params) : db::CreateConnection(params);
}

void TIndexBuilder::Run() {
  try {
    BuildMissing();
  } catch (const std::exception& e) {
    log_("Indexes not built, tried again at the next start: " + db::MaskPasswords(e.what()));
  }
  connection_->Close();
  // Runs only after a stop; a build that finished or failed is not killed on the server.
  if (stopping_.load()) EndOnServer();
  done_.store(true);
  MainThread::Instance().Wake();
}

void TIndexBuilder::BuildMissing() {
  connection_->Open();
  const db::ResultSet id = connection_->Query("SELECT CONNECTION_ID() AS id");
  // The id is stored only when the query returns a row; otherwise it stays -1 and EndOnServer does
  // nothing.
  if (!id.Empty()) connectionId_.store(id[0].AsInt64("id"));
  for (const TOutputIndex& index : OutputIndexes()) {
    // Checked before each index, so after a stop no further build is started.
    if (stopping_.load()) return;
    const std::string what = "index " + index.Name + " on " + index.Table;
    try {
      // An index already present is skipped, so a run after a stop builds only what is still
      // missing.
      if (OutputHasIndex(*connection_, index, TSQL_Server_type::DBMySQL)) continue;
      log_("Building " + what + " on a connection of its own; readings are written meanwhile");
      const auto started = std::chrono::steady_clock::now();
      connection_->Execute(CreateIndexStatement(index, TSQL_Server_type::DBMySQL));
      const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
      log_("Built " + what + " in " + std::to_string(took.count()) + " s");
    } catch (const db::DbError& e) {
      // The interrupt from Stop surfaces here as a DbError; it is logged as a stop rather than as
      // a failure.
      if (stopping_.load()) {
        log_("Build of " + what + " stopped; it is tried again at the next start");
        return;
      }
      log_("Could not build " + what + ", tried again at the next start: " + std::string(e.what()));
      // After a lost connection every further index would fail too, so the loop ends; any other
      // error moves on to the next index.
      if (IsMySqlConnectionFailure(e.Code())) return;
    }
  }
}

void TIndexBuilder::EndOnServer() {
  const int64_t id = connectionId_.load();
  if (id < 0) return;
  try {
    // A fresh connection from the plain params_, whose waits EndWaitsBy bounds to kKillTimeout.
    const std::unique_ptr<db::Connection> killer = Connect(params_);
    killer->EndWaitsBy(std::chrono::steady_clock::now() + kKillTimeout);
    killer->Execute("KILL CONNECTION " + std::to_string(id));
  } catch (const db::DbError& e) {
    // An already ended connection is what a stop wants, so that error is not logged.
    if (e.Code() != kMySqlUnknownThread) log_("Index build not ended on the server: " + db::MaskPasswords(e.what()));
  } catch (const std::exception& e) {
    log_("Index build not ended on the server: " + db::MaskPasswords(e.what()));
  }
}

}  // namespace calv
