#pragma once
// The secondary station of the simulated link: takes one received frame and gives the
// bytes it sends back, with no I/O of its own. It keeps the link state of every link
// address (frame-count bit, the last reply, the class-2 queue) and the session of every
// meter, answers requests from the meters' data, and applies the fault switches.
//
// Frame-count bit: a frame with FCV set whose FCB equals the FCB of the previous such
// frame is a repetition and gets the previous reply again, unprocessed. A frame answered
// with a negative acknowledgement was not taken and leaves the bit as it was. A reset of
// the remote link makes FCB 1 the next one expected. A new request drops the class-2
// replies the previous one left unread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "iec/iec_link.h"
#include "metersim/meter_data.h"

namespace calv::metersim {

using iec::Bytes;

// Clock of the simulated meters (UTC); an empty function is the system clock.
using TSimClock = std::function<std::chrono::system_clock::time_point()>;

// A fault switch that acts on replies: 0 off, -1 on every reply, n > 0 on the next n.
struct TFaultCount {
  int remaining = 0;
  // Whether the fault acts on this reply (and one use is spent).
  bool Take();
  bool On() const { return remaining != 0; }
};

struct TSimFaults {
  TFaultCount silence;      // no reply at all
  TFaultCount singleChar;   // acknowledgements and "no data" replies as the single character E5h
  TFaultCount noise;        // noise bytes before the reply
  TFaultCount badChecksum;  // the reply's checksum off by one
  bool wrongKey = false;    // every access key is refused (negative confirmation)
  // Requests of these types get a negative acknowledgement (fixed frame, function 1).
  std::set<uint8_t> nack;
  bool impossibleTags = false;  // profile records tagged at hour 31, closures ending in month 0
  TFaultCount otherAddress;     // replies sent from the next link address (a neighbour's answer)
  TFaultCount futureTags;       // profile records and closures tagged in 2099 (one use each)
  bool endless = false;         // a reading never ends: its replies come round again for ever
  // Profile records the meter does not have (a power cut), by their tags' wall-clock time.
  std::set<LocalSeconds> gaps;
  // Replies carrying the profile record of this wall-clock time go out with a wrong
  // checksum while the count lasts (2: the reply and its repetition are lost).
  LocalSeconds garbleAt{};
  TFaultCount garble;
  // Profile records of these wall-clock times go out tagged with the other time (a clock
  // fault of a record): ahead of the sequence, or back into it.
  std::map<LocalSeconds, LocalSeconds> retag;
  // Every other reading request's replies carry the access-demand bit (ACD, class-1 data
  // pending), the first one's included.
  bool accessDemandAlternate = false;
  // Profile records and closures are tagged without the summer-time flag.
  bool noSummerFlag = false;
};

// The noise sent before a reply when the noise switch is on: stray bytes, a variable
// header whose lengths disagree and a fixed start byte with a wrong sum.
extern const Bytes kNoiseBytes;

struct TSimConfig {
  std::vector<TSimMeter> meters;  // none: one meter with link address 1, measuring point 1, key 1
  uint64_t seed = 1;
  std::string zone = "Europe/Madrid";
  TSimClock clock;
  TSimFaults faults;
};

struct TSimStats {
  int frames = 0;          // frames received for one of our link addresses
  int repetitions = 0;     // of them, repetitions answered with the previous reply
  int sessionsOpened = 0;
  int keysRefused = 0;
};

class TMeterSimStation {
 public:
  // Throws std::runtime_error for an unknown zone.
  explicit TMeterSimStation(TSimConfig config);

  // A frame as the assembler hands it out; the bytes to send back (empty: silence).
  Bytes OnFrame(const Bytes& frame);

  TSimFaults& Faults() { return config_.faults; }
  const TSimStats& Stats() const { return stats_; }
  // The meter at a link address and measuring point.
  const TMeterData* Data(int32_t linkAddress, int32_t pm) const;
  bool SessionOpen(int32_t linkAddress, int32_t pm) const;
  std::chrono::system_clock::time_point Now() const;

 private:
  struct TLink {
    bool fcbKnown = false;
    bool lastFcb = false;
    std::optional<Bytes> lastReply;
    std::deque<Bytes> queue;  // class-2 data waiting for a poll
    std::vector<Bytes> endless;  // what an endless reading sends again once the queue is empty
    bool accessDemand = false;   // this reading's replies carry ACD
  };
  struct TMeterState {
    TMeterData data;
    bool session = false;
  };

  Bytes Process(TLink& link, int32_t address, uint8_t function, const Bytes& frame);
  Bytes UserData(TLink& link, int32_t address, const Bytes& frame);
  void QueueReading(TLink& link, int32_t address, TMeterState& meter, const Bytes& asdu);
  Bytes Emit(const Bytes& reply);
  TMeterState* Find(int32_t linkAddress, int32_t pm);

  TSimConfig config_;
  const date::time_zone* zone_;
  std::map<int32_t, TLink> links_;
  std::map<std::pair<int32_t, int32_t>, TMeterState> meters_;
  TSimStats stats_;
};

}  // namespace calv::metersim
