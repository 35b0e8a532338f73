#pragma once
// A log ring of fixed size. Each line is stamped with a counter of its own: whole
// milliseconds since the service object was created, moved on by one past the line before
// when that millisecond (or a later one, after the clock was set back) is taken already.
// Readers pass back the counter of the last line they got to get only the lines after it.
//
// Any thread may write or read: a worker writes its own lines straight into its ring, under
// the ring's lock, and the command port reads it meanwhile. Counters grow strictly in ring
// order, so a reader that passes back its counter gets every line once, however many lines
// share a millisecond.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/date_time.h"

namespace calv {

struct TSBuffer {
  std::string S;
  int64_t TS = 0;  // 0 marks an empty slot
};

class TCircularBuffer {
 public:
  static constexpr int kMaxLinesPerRead = 100;

  TCircularBuffer(int size, TDateTime start);

  void OverWrite(const std::string& line);
  // Log lines: each stored as the date and time, " : " and the line.
  void AddStampedLine(const std::string& line);
  void AddStampedLines(const std::vector<std::string>& lines);
  // Appends to `lines` the stored lines newer than `counter`, oldest first, at most 100;
  // on success `counter` becomes the counter of the last line appended. A null list gives
  // false.
  bool ReadFromTimestamp(int64_t& counter, std::vector<std::string>* lines) const;
  void ClearData();
  // Its owner is gone: later lines are dropped.
  void Close();

  int Size() const { return FSize; }

  // Every code point outside 32..168 becomes one blank; an empty line a single blank.
  static std::string CleanLine(const std::string& line);

 private:
  // Under the lock.
  void Store(const std::string& cleaned);

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<TSBuffer> FBuffer;
  int FSize;
  int Findex = 0;
  TDateTime StartTS;
  // The counter of the last line stored; kept by ClearData, so counters never repeat.
  int64_t lastTS_ = 0;
};

}  // namespace calv
