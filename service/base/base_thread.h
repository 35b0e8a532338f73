#pragma once
// The base of every worker thread of the service: identity and key, its wake signal (every
// wait of the thread ends at once on a stop request), and its logging: straight into the log
// ring its owner gave it, without waiting for anybody but that ring's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/circular_buffer.h"
#include "base/helper_wrapper.h"
#include "base/identity.h"
#include "base/wake_signal.h"

namespace calv {

// Where the lines of a thread that no owner gave a ring end up (a thread run on its own, as
// tests do): (owner identifier, thread key, line), called on the main thread through a
// hand-off. Without a sink (also one removed while a line waited for the main thread) such
// lines are dropped; every thread of the service has a ring.
using ThreadLogSink = std::function<void(const std::string&, const std::string&, const std::string&)>;
void SetThreadLogSink(ThreadLogSink sink);
// The service log file, for the few lines a thread also writes there; called on the thread
// that logs. Without one those lines reach the ring only.
using LogFileSink = std::function<void(const std::string&)>;
void SetLogFileSink(LogFileSink sink);

class TBaseThread {
 public:
  explicit TBaseThread(const Tdata& id);
  // Stopping a thread is its owner's job (Terminate, then WaitFor), done before the object
  // goes: by then the derived part, which the thread runs in, is already destroyed. A thread
  // still running here is a fault of its owner, and ends the process.
  virtual ~TBaseThread();
  TBaseThread(const TBaseThread&) = delete;
  TBaseThread& operator=(const TBaseThread&) = delete;

  // Threads are created suspended; their owner starts them. When the thread cannot be
  // created, the failure is thrown and the thread counts as finished, so waits end.
  void Start();
  // Requests termination and raises the wake signal, which ends every wait of the thread;
  // then OnTerminate lets a derived thread wake a call that does not wait on the signal. A
  // failure of OnTerminate is thrown; the request itself stands.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // What the thread's waits sleep on. Anyone may nudge it to make the thread look at its
  // state again.
  TWakeSignal& Wake() { return wake_; }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  // Waits until Execute has returned. On the main thread pending hand-offs are served
  // meanwhile, since the thread may be blocked in one.
  void WaitFor();

  // The ring the thread's lines go to; its owner sets it before the thread starts. A ring
  // whose owner is gone drops them.
  void BindLogRing(std::shared_ptr<TCircularBuffer> ring) { log_ring_ = std::move(ring); }

  // When it returns, the line is stored (or dropped, its owner being gone).
  void InternalLog(const std::string& line);
  // Several lines at once, in order, under one lock: for a thread that logs a line per
  // database statement.
  void InternalLog(const std::vector<std::string>& lines);
  // A line for the ring and the service log file: what must outlive the ring (a plant's
  // last lines) or be seen without a console.
  void FileLog(const std::string& line);

  static std::string Debug_txt(const std::vector<uint8_t>& bytes);

  // Switches a reader into or out of plant forwarding; other threads have no such mode.
  // Called on the main thread by the plant's forwarding queues.
  virtual void SetPlantForwarding(bool /*on*/) {}

  const Tdata ID;
  const std::string NameID;
  THelperWrapper HelperWrapper;
  std::atomic<bool> Fwd_Enabled{false};

 protected:
  // Derived classes call the base Execute first: it writes the header lines.
  virtual void Execute();
  virtual void OnTerminate() {}
  // Creates the system thread that runs the body.
  virtual std::thread Spawn(std::function<void()> body) { return std::thread(std::move(body)); }
  // Sleeps ms milliseconds, at least 50; returns early once termination is requested.
  void Dormir(int ms);

 private:
  void Run();

  TWakeSignal wake_;
  std::shared_ptr<TCircularBuffer> log_ring_;
  std::thread thread_;
  std::mutex join_mutex_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

}  // namespace calv
