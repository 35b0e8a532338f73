/*
 * Runs a worker body on its own system thread and tracks it with three atomic flags: Start spawns
 * it once, Run executes the body and marks it finished, and WaitFor or the destructor joins it.
 * Log lines go to the ring bound to the thread. Without a ring, they go through a main-thread
 * hand-off into a process-wide sink, and FileLog also passes them to a file sink on the calling
 * thread.
 */
#include "base/base_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>

#include "base/main_thread.h"
#include "base/text.h"

namespace calv {

namespace {
// Guards both sink pointers. Readers copy the pointer under this mutex and call the sink after
// releasing it, so a sink replaced meanwhile stays alive until that call ends.
std::mutex g_sink_mutex;
std::shared_ptr<ThreadLogSink> g_sink;
std::shared_ptr<LogFileSink> g_file_sink;

std::shared_ptr<ThreadLogSink> CurrentSink() {
  std::lock_guard lock(g_sink_mutex);
  return g_sink;
}

std::shared_ptr<LogFileSink> CurrentFileSink() {
  std::lock_guard lock(g_sink_mutex);
  return g_file_sink;
}
}  // namespace

void SetThreadLogSink(ThreadLogSink sink) {
  std::lock_guard lock(g_sink_mutex);
  // An empty function is stored as null, which the log paths take as no sink.
  g_sink = sink ? std::make_shared<ThreadLogSink>(std::move(sink)) : nullptr;
}

void SetLogFileSink(LogFileSink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_file_sink = sink ? std::make_shared<LogFileSink>(std::move(sink)) : nullptr;
}

TBaseThread::TBaseThread(const Tdata& id) : ID(id), NameID(MakeNameID(id)) {}

TBaseThread::~TBaseThread() {
  std::lock_guard lock(join_mutex_);
  // Never started, or already joined by WaitFor: nothing is left to do.
  if (!thread_.joinable()) return;
  if (!finished_.load()) {
    std::fprintf(stderr, "Thread %s freed while still running\n", NameID.c_str());
    std::terminate();
  }
  // Ended on its own; only the system thread is left to collect.
  thread_.join();
}

void TBaseThread::Start() {
  // Only the first call spawns; later calls return at once.
  if (started_.exchange(true)) return;
  try {
    std::lock_guard lock(join_mutex_);
    thread_ = Spawn([this] { Run(); });
  } catch (...) {
    finished_.store(true);
    throw;
  }
}

void TBaseThread::Terminate() {
  terminated_.store(true);
  wake_.RequestStop();
  OnTerminate();
}

void TBaseThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    InternalLog(std::string("Error : ") + e.what());
  } catch (...) {
    InternalLog("Error : unknown exception");
  }
  // Set even when Execute threw. The main thread is then woken so that a WaitFor blocked on this
  // flag checks it again.
  finished_.store(true);
  MainThread::Instance().Wake();
}

void TBaseThread::WaitFor() {
  if (!started_.load()) return;
  // Joining at once could block the main thread while the worker waits on it in a logging
  // hand-off. Serving hand-offs until finished_ is set lets that hand-off complete first.
  if (MainThread::Instance().IsMainThread()) MainThread::Instance().WaitUntil([this] { return finished_.load(); });
  std::lock_guard lock(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

void TBaseThread::Execute() {
  const std::string stars(40, '*');
  InternalLog(stars);
  InternalLog("Creating Thread ID : " + ShownLabel(ID.objectID, ID.Name));
  InternalLog(stars);
}

void TBaseThread::Dormir(int ms) {
  // Never shorter than the 50 ms its callers have always been given.
  wake_.WaitFor(std::chrono::milliseconds(std::max(ms, 50)), false);
}

void TBaseThread::InternalLog(const std::string& line) {
  if (log_ring_) {
    log_ring_->AddStampedLine(line);
    return;
  }
  // Without a sink, the hand-off to the main thread is skipped altogether.
  if (!CurrentSink()) return;
  const std::string owner = ID.OwnerID;
  try {
    // The sink is looked up again once the main thread runs the hand-off: one replaced or
    // removed meanwhile is never called.
    MainThread::Instance().Synchronize(
        [&] {
          if (auto sink = CurrentSink()) (*sink)(owner, NameID, line);
        },
        HandOff::Reentrant);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TBaseThread::InternalLog(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (log_ring_) {
    log_ring_->AddStampedLines(lines);
    return;
  }
  if (!CurrentSink()) return;
  const std::string owner = ID.OwnerID;
  try {
    MainThread::Instance().Synchronize(
        [&] {
          auto sink = CurrentSink();
          if (!sink) return;
          for (const auto& line : lines) (*sink)(owner, NameID, line);
        },
        HandOff::Reentrant);
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TBaseThread::FileLog(const std::string& line) {
  InternalLog(line);
  // By now the line has already gone to the ring or the sink; the file sink is called here, on the
  // logging thread.
  if (auto file = CurrentFileSink()) {
    try {
      (*file)(line);
    } catch (...) {
      // Logging never fails its caller.
    }
  }
}

std::string TBaseThread::Debug_txt(const std::vector<uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Three characters per byte (two hex digits and a blank), so {0x1F, 0xA0} gives "1F A0 ", the
  // last blank included.
  std::string out(bytes.size() * 3, ' ');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[i * 3] = kHex[bytes[i] >> 4];
    out[i * 3 + 1] = kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace calv
