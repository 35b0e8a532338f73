#pragma once
// Builds the missing lookup indexes of a MySQL output database on a connection of its own,
// beside the storage cycles. On a large table a build runs far longer than the cycle's
// statement time-out allows, and it would keep the readings from being written meanwhile;
// the server builds the index while rows keep going in.
//
// A stop cuts a build short, and it is tried again at the next start. The stop never waits
// for the server: the builder's connection is interrupted at once (whatever it waits for),
// and the builder's thread then tells the server, when it still answers within a moment, to
// end the build.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"

namespace calv {

// Makes a connection from its parameter lines; db::CreateConnection unless a test wraps it.
using TConnectionFactory = std::function<std::unique_ptr<db::Connection>(const std::vector<std::string>&)>;

class TIndexBuilder {
 public:
  // Time a build may take before the server counts as gone.
  static constexpr int kBuildTimeoutS = 3600;
  // Time the stop gives the server to take the end of the build.
  static constexpr std::chrono::seconds kKillTimeout{1};

  // Starts building on a thread of its own; `log` is called on that thread.
  TIndexBuilder(std::vector<std::string> params, TConnectionFactory connect,
                std::function<void(const std::string&)> log);
  // Stops the build under way and joins the thread.
  ~TIndexBuilder();
  TIndexBuilder(const TIndexBuilder&) = delete;
  TIndexBuilder& operator=(const TIndexBuilder&) = delete;

  // From any thread, without waiting: ends the build under way; the server is told to end it
  // within kKillTimeout, beside whatever the caller does meanwhile.
  void Stop() noexcept;

 private:
  std::unique_ptr<db::Connection> Connect(std::vector<std::string> params) const;
  void Run();
  void BuildMissing();
  // Asks the server to end the builder's connection, within kKillTimeout.
  void EndOnServer();

  std::vector<std::string> params_;
  TConnectionFactory connect_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<db::Connection> connection_;  // made before the thread starts
  std::atomic<int64_t> connectionId_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace calv
