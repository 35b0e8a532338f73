#pragma once
// The meter reader of protocol 2: the master of the meter protocol (IEC 60870-5-102 in
// unbalanced mode) over the connection's transport. It sequences the codec of iec/ (frames,
// requests, decoders, step logic) over the link exchange of iec/ (TLinkExchange), which it
// gives its transport, its stop and its log; the pauses and the meters' progress are its own.
//
// Everything here runs on the reader's thread. The meters are the reader's own device copies;
// `Registered` points at them. The closures and events are read in iec_closures_events.cpp,
// the state file is kept in iec_state_file.cpp.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/outage_watch.h"
#include "db/sqlite_data.h"
#include "iec/iec.h"
#include "readers/connection_reader.h"

namespace calv {

// What reads left due of a meter (iec::TPartDue): a day of each profile (by kind), the
// closures and the events, until a read takes it or the days to recover no longer reach it.
struct TMeterDue {
  std::array<std::optional<iec::TPartDue>, 4> day;
  std::optional<iec::TPartDue> closures;
  std::optional<iec::TPartDue> events;
};

// Session progress of a registered meter.
struct TContadorIEC870_C {
  TContador* Cont = nullptr;
  // The meter answered the link-status request in the latest session attempt.
  bool CONT_OK = false;
  // The last session step reached (0 to 12).
  int32_t step = 0;
  // The meter's progress is known: read from the state file, or the defaults when the file
  // has no row for it or cannot be used at all. A meter whose row could not be read (the
  // file locked by another program, say) is not tried, so that the write after a try does
  // not replace its saved progress; it is read again at the start of the next cycle.
  bool progressKnown = false;
  // The last write of the meter's progress to the state file failed; it is written again.
  bool unsaved = false;
  // The progress the state file holds (or the defaults a file without the meter's row stands
  // for): where the meter's last-read dates go back to when a try cannot be kept there.
  TMeterProgress durable;
  // What reads left due, kept in the state file with the progress so that a restart goes on
  // with it; what the file holds of it, where it goes back to with the last-read dates; and
  // whether the file holds any.
  TMeterDue due;
  TMeterDue durableDue;
  bool dueInFile = false;
};

class TIEC_60870_102_C : public TconnectionReader {
 public:
  TIEC_60870_102_C(const Tdata& identity, const Tconnection& conx, IDeviceExchange& devices);
  ~TIEC_60870_102_C() override;

  // --- Link exchange ------------------------------------------------------------------

  // One exchange of the link (TLinkExchange::Exchange): the frame, sent a second time when
  // no answer came within the time-out. A poll names the ASDUs that answer it (none: any).
  // True when `Data` holds the answer.
  bool SendAndReceive(const iec::Bytes& frame, std::vector<iec::TAsduAnswer> asdus = {});

  // --- Session ------------------------------------------------------------------------

  bool OpenSession(int meter);
  void CloseSession(int meter);

  // --- Readings inside an open session --------------------------------------------------

  // Days of a profile (kind 1 quarter-hourly, 2 hourly, 3 daily) from its last-read date.
  bool ReadCurveRange(int meter, int kind, TDateTime last);
  bool ReadDailyCurve(int meter, TDateTime day);
  bool ReadHourlyCurve(int meter, TDateTime day);
  bool ReadQuarterHourlyCurve(int meter, TDateTime day);
  // The closures of every enabled contract; their last-read date moves only once all of
  // them are read, so a contract that fails has every contract asked again next time.
  bool ReadClosures(int meter);
  // One contract's closures: the latest period end read, none when the contract failed or
  // when the meter ended them without a closure kept (its closures refused, which
  // ReadClosures counts against the closures' read).
  std::optional<TDateTime> ReadContractClosures(int meter, int contract, TDateTime start, TDateTime end);
  bool ReadEvents(int meter, TDateTime last);
  bool ReadEventGroups(int meter, int contract, const std::vector<TEventTypeIEC>& groups, TDateTime start,
                       TDateTime end);
  bool ReadSerialNumber(int meter);

  // --- Reading cycle -------------------------------------------------------------------

  // Sets the six flags for the meter; true when anything is due.
  bool CheckPendingReads(int meter, bool quiet);
  // One try of every due meter with a try left, over one link opening.
  void ReadMeters();
  // One try of a due meter: the link opened when it is not yet, a session, the readings due,
  // and the try kept. A try cut short by a stop is the service's, not the meter's: it costs
  // no try of the day, sets no error on the meter and says it was stopped; what it read
  // before the stop is kept.
  void TryMeter(int meter, bool& linked);
  // Keeps the try (its readings in the state file's spool, with the meter's progress) and
  // hands the meter to the device table. A try the state file cannot keep moves no last-read
  // date, so its readings are read again; they go to the device table as they are.
  void StoreMeterResult(const std::string& outcome, int meter);

  const std::vector<TContadorIEC870_C>& RegisteredMeters() const { return Registered; }
  TContador& MeterAt(int meter) { return *Registered.at(static_cast<size_t>(meter)).Cont; }

  // What is due for the meter in hand (set by CheckPendingReads).
  bool GetCurvaDiaria = false;
  bool GetCurvaHoraria = false;
  bool GetCurvaQHoraria = false;
  bool GetCierre = false;
  bool GetEventos = false;
  bool GetSerialNumber = false;

 protected:
  void Do_Stuff() override;
  // The reader's loop, then the progress whose writing failed is written once more.
  void Execute() override;

  // The request period of one day of a profile. Tests put the quarter-hourly period as it
  // was first written here, to show what it did.
  virtual std::pair<TDateTime, TDateTime> ProfileWindow(iec::TCurveKind kind, TDateTime day) const;

  // WaitLoop(FRAMEPAUSE): the pause before a request.
  void Pause();
  // A fixed frame with the control byte to the meter's link address.
  bool SendFixed(int meter, uint8_t control, std::vector<iec::TAsduAnswer> asdus = {});
  // The class-2 poll that goes next (its frame-count bit flipped from the frame before).
  bool SendPoll(int meter, std::vector<iec::TAsduAnswer> asdus = {});
  // The meter's clock: the plant's zone (a connection without one: the server's clock).
  TDateTime MeterNow() const;
  // The zone the meters tag their records in.
  std::string MeterZone() const;
  // The next poll of a record phase that takes at most `cap` replies, `frames` of them taken
  // so far: after the pause, the poll, its reply in `Data`. Cut once the replies are used up
  // (and logged), NoAnswer when the poll went unanswered; none when the reply came.
  std::optional<iec::TPhaseEnd> PollRecordPhase(int meter, const std::vector<iec::TAsduAnswer>& records, size_t frames,
                                                size_t cap);
  // The polls that end a record phase, with the pause before the last one.
  void SendClosingPolls(int meter);

  std::vector<TContadorIEC870_C> Registered;
  // The answer of the last exchange; empty when it had none.
  iec::Bytes Data;
  std::unique_ptr<TSQLiteData> SQLiteData;
  bool SQLiteOK = false;

 private:
  // What the link exchange needs of the reader: its transport, its stop and its log.
  class TLinkPort final : public iec::ILinkPort {
   public:
    explicit TLinkPort(TIEC_60870_102_C& reader) : reader_(reader) {}
    bool Write(const iec::Bytes& frame) override { return reader_.Write(frame); }
    void Receive(size_t capacity, iec::TLinkTime deadline,
                 const std::function<bool(std::span<const uint8_t>)>& take) override {
      reader_.Receive(capacity, deadline, take);
    }
    bool CanGoOn() const override { return reader_.CanExecuteLoop(); }
    void Log(const std::string& line) override { reader_.InternalLog(line); }

   private:
    TIEC_60870_102_C& reader_;
  };
  TLinkPort linkPort_{*this};
  iec::TLinkExchange link_{linkPort_};

  // The state file is opened and read on the reader's own thread, at the start of its first
  // cycle: a file that another program keeps locked holds up that reader only, never the
  // plant start-up on the main thread. A file that exists but cannot be opened is tried
  // again at the next cycle; one that cannot be made at all leaves the reader without one.
  // A meter's progress is read once the file is open (and again at the start of a cycle
  // while it could not be read) and written after every try.
  void OpenStateFile();
  void RestoreProgress(int meter);
  // Writes the meter's progress and what reads left due, and with `withTry` the try's readings
  // and log text into the spool, in one transaction. True when the try's readings are in the
  // spool. When nothing could be written the last-read dates and what is due go back to what
  // the file holds, and the progress is written again later.
  bool SaveProgress(int meter, bool withTry);
  // What the state file holds as left due of the meter, read with its progress; a part that
  // cannot be read is named in the log file and dropped.
  TMeterDue DueOfFile(int meter, const std::map<int, std::string>& texts);
  // The readings due in an open session; what they add to the outcome of the try. A reading
  // a stop cut short adds no error of its own, and none is begun after a stop.
  std::string ReadDue(int meter);

  // The day of the service's clock.
  static TDateTime Today();

  bool stateFileOpened_ = false;
  // The state file's outage: its first failure and its end (how long, how many tries
  // waited) go to the log file once each, "State file <name> cannot be <why>: <consequence>"
  // and "State file <name> <done> again after ..."; the ring hears of every failure.
  TOutageWatch stateFileOutage_;
  void StateFileFailed(const std::string& why, const std::string& consequence);
  void StateFileWorked(const char* done);

  // The request of a profile's period and its confirmation, common to the three profiles; the
  // polls go on from there.
  bool CurveRequestPhase(int meter, iec::TCurveKind kind, TDateTime from, TDateTime to);
  bool TakeDailyRecord(int meter, const iec::TProfileRecord& r, TDateTime from, TDateTime to);
  bool ReadIntervalCurve(int meter, iec::TCurveKind kind, TDateTime day);
  // How the day's record phase ended; what it took and refused (out of the period, from the
  // meter's future, out of order, off the intervals, or bad) goes into `read`, whose trace
  // says what the meter said it has not got. The polling goes on past a refused record.
  iec::TPhaseEnd PollDayRecords(int meter, iec::TProfileDayBuffer& buffer, iec::TDayRead& read);
  // "Parsing Error" for a record the decoder would not take, and why when it can say.
  void LogRefusal(const iec::TProfileRecord& r);
  // Keeps what a day came to and moves the last-read date; true when the day counts as read.
  bool ApplyDay(int meter, iec::TCurveKind kind, const iec::TDayConclusion& day, const iec::TProfileDayBuffer* records);
  // "Horaria profile, day 11/03/2024", as the log file names a day.
  static std::string DayPart(iec::TCurveKind kind, TDateTime day);
  // A part left due that the days to recover (`days`) no longer reach from `reach` on: the log
  // file names what it goes without (`what`), and it is forgotten. True when it was given up.
  bool GiveUpBefore(int meter, std::optional<iec::TPartDue>& due, TDateTime reach, const std::string& what, int days);
  // Days before a reading's range that were not read (`first` up to the day before `start`)
  // are passed over with their line, naming them as `what` names a first and a last day, and
  // the reading's last-read date goes to the start.
  void PassOverUnread(int meter, TDateTime& lastRead, TDateTime first, TDateTime start,
                      const std::function<std::string(TDateTime, TDateTime)>& what, int days);
  // A profile's last-read date in the meter's reading record.
  static TDateTime& LastRead(TEmeter870_data& d, iec::TCurveKind kind);
  // A refused record in the read of a day: its answer in the trace becomes a refusal, and the
  // read remembers it by its key.
  void NoteRefused(iec::TProfileDayBuffer& buffer, iec::TDayRead& read);
  // How a contract's closure records ended, `latest` the latest period end taken.
  iec::TPhaseEnd ReadClosureRecords(int meter, const iec::TDateRange& window, std::optional<TDateTime>& latest);
  // What the closures' and the events' read refused so far (by their bytes, with their names
  // and refusal lines), and whether the last contract's closures ended with the meter's end
  // of data.
  std::map<std::string, std::string> closuresRefused_;
  bool contractEnded_ = false;
  std::map<std::string, std::string> eventsRefused_;
  struct TEventsRead;
  void ReadEventGroup(int meter, int contract, TEventTypeIEC group, const iec::TDateRange& range, TEventsRead& read);
  // A group's event frames: cut short unless they end with the meter's end of data; an
  // event refused for its date is noted.
  void ReadEventRecords(int meter, const iec::TDateRange& range, TEventsRead& read);
};

}  // namespace calv
