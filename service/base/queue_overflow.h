#pragma once
// The state of one capped byte queue between the moment it overflows and the moment its
// bytes are taken: a queue that nobody empties overflows on every append, and saying so each
// time would fill the log rings with one line per pass. Its owner logs the first drop and,
// once the queue is taken or emptied, the bytes dropped all that time.

#include <cstddef>
#include <utility>

namespace calv {

class TQueueOverflow {
 public:
  // Notes bytes dropped now; true when they are the first since the queue was last emptied.
  bool Dropped(std::size_t bytes) {
    const bool first = total_ == 0;
    total_ += bytes;
    return first && bytes > 0;
  }
  // The queue was taken or emptied: the bytes dropped while it was full (0 when it was not),
  // and the watch starts over.
  std::size_t Drained() { return std::exchange(total_, 0); }

 private:
  std::size_t total_ = 0;
};

}  // namespace calv
