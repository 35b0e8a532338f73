// The IEC reader's state file: progress kept across restarts, a reset by another program, and
// a file that another program keeps locked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "service/readers/iec_test_support.h"

namespace calv {
namespace {

using namespace test;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};

int CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}
int CountStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

DevicePtr DailyMeter(int reintentos = 3) {
  DevicePtr d = IecMeter(kSim, "M1");
  TIEC870Config& c = d.AsContador()->conf;
  c.curva_3 = c.cierres = c.Contrato_1 = true;
  c.cierres_dia = 1;
  c.fecha_inicio = Dt(2024, 3, 10);
  c.reintentos_dia = reintentos;
  return d;
}

std::vector<DevicePtr> One(DevicePtr d) {
  std::vector<DevicePtr> v;
  v.push_back(std::move(d));
  return v;
}

std::string StateFile(const SimLine& line) { return MeterStateFileName(line.conx.folder, "1", "P1"); }

TMeterProgress Saved(const SimLine& line, const std::string& key = "CONM1") {
  TSQLiteData file(StateFile(line));
  TMeterProgress p;
  EXPECT_EQ(file.getMeter(key, p), TMeterRowResult::Found) << file.Errmsg;
  return p;
}

// Another program holding the file's write lock until it lets go.
class LockHolder {
 public:
  explicit LockHolder(const std::string& file)
      : c_(db::CreateConnection({"Database=" + file + ".sqlite3", "OpenMode=ReadWrite", "DriverID=SQLite"})) {
    c_->Execute("BEGIN EXCLUSIVE");
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (c_) c_->Execute("COMMIT");
    c_.reset();
  }

 private:
  std::unique_ptr<db::Connection> c_;
};

TEST(IecState, ProgressIsSavedAfterEveryTryAndRestoredAtTheNextStart) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  {
    CycleRun run(line.conx, One(DailyMeter()));
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_EQ(run.Reports().size(), 1u);
    const TEmeter870_data& d = run.Report(0).DATAEM;
    EXPECT_EQ(
        d.Log,
        " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00.  Leido/s Cierre/s mensuales hasta 01/03/2024. ");
    const TMeterProgress saved = Saved(line);
    EXPECT_EQ(saved.fecha_ult_curva_3, Dt(2024, 3, 12));
    EXPECT_EQ(saved.fecha_ult_cierre, Dt(2024, 3, 1));
    EXPECT_EQ(saved.fecha_ult_intento, Dt(2024, 3, 12));
    EXPECT_EQ(saved.fecha_ult_evento, Dt(2024, 3, 9));
    EXPECT_EQ(saved.intentos_dia, 1);
  }
  // A new reader goes on from the file: only the serial number, which is not kept, is read.
  CycleRun run(line.conx, One(DailyMeter()));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  const auto lines = run.Lines();
  EXPECT_EQ(CountOf(lines, "     Dia cierres : 1    f_ult_Cierre : 01/03/2024"), 1);
  EXPECT_EQ(CountOf(lines, " f_ult_C.Diaria : 12/03/2024"), 1);
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #2. ");
  EXPECT_EQ(run.Report(0).DATAEM.SerialNumber, "G1000");
  EXPECT_EQ(Saved(line).intentos_dia, 2);
}

// What the management program's "read now" does: the tries of the day back to 0. A running
// reader keeps its own count; the next reader starts from the file.
TEST(IecState, ATriesResetByAnotherProgramTakesEffectAtTheNextStart) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.Station([](metersim::TMeterSimStation& s) { s.Faults().silence.remaining = -1; });
  line.conx.TIMEOUT = 200;
  const std::string exhausted = "METER ID  : M1 - Intentos de lectura del dia superados";
  {
    CycleRun run(line.conx, One(DailyMeter(1)));
    run.Start();
    ASSERT_TRUE(run.Cycle(2));
    ASSERT_EQ(run.Reports().size(), 2u);
    EXPECT_EQ(run.Report(1).MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
    EXPECT_EQ(Saved(line).intentos_dia, 2);
  }
  {
    CycleRun run(line.conx, One(DailyMeter(1)));
    run.Start();
    ASSERT_TRUE(run.Cycle());
    EXPECT_EQ(CountOf(run.Lines(), exhausted), 1);
    TSQLiteData other(StateFile(line));
    // The management program's "read now".
    ASSERT_TRUE(other.ExecESQLiteCommand("UPDATE eMeterData SET intentos_dia = 0 WHERE cod_id_unique = ?",
                                         {std::string("CONM1")}))
        << other.Errmsg;
    ASSERT_TRUE(run.Cycle());
    EXPECT_EQ(CountOf(run.Lines(), exhausted), 2);
    EXPECT_TRUE(run.Reports().empty());
  }
  CycleRun run(line.conx, One(DailyMeter(1)));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #1. No responde el contador en la línea Serial remota. ");
  EXPECT_EQ(Saved(line).intentos_dia, 1);
}

// Another program keeps the file locked for longer than a statement waits: the meter's row
// cannot be read and is not replaced by defaults, and progress that cannot be written is
// written once the file is free, at the latest when the reader stops.
TEST(IecState, AStateFileLockedLongerThanTheBusyTimeOutLosesNoProgress) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  {
    CycleRun run(line.conx, One(DailyMeter()));
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_EQ(run.Reports().size(), 1u);
  }
  ASSERT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 12));

  // Locked while a new reader starts: the meter is left alone in that cycle.
  line.clock.AdvanceMs(86400000);
  CycleRun run(line.conx, One(DailyMeter()));
  {
    LockHolder lock(StateFile(line));
    run.Start();
    ASSERT_TRUE(run.Cycle());
  }
  EXPECT_EQ(CountStarting(run.Lines(), "State file " + StateFile(line) +
                                           ".sqlite3 cannot be opened, its meters are not read in this cycle - "),
            1);
  EXPECT_TRUE(run.Reports().empty());

  // Free again: the saved progress is read, so this is the second try counted (not the
  // first of a fresh meter) and the daily profile, read up to 12/03, is not due yet.
  ASSERT_TRUE(run.Cycle());
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(run.Report(0).DATAEM.Log, " Intento #2. ");
  EXPECT_TRUE(run.Report(0).DATAEM.CurvaDiaria.empty());

  // Locked while the next try is written (two days on, when the daily profile is due again):
  // the try's readings are not kept in the file, so they go to the device table as they are
  // and the last-read date stays where the file has it (they are read again); the tries
  // are written when the reader stops.
  line.clock.AdvanceMs(2 * 86400000);
  {
    LockHolder lock(StateFile(line));
    ASSERT_TRUE(run.Cycle());
  }
  EXPECT_EQ(CountStarting(run.Lines(), "State file error, progress of meter M1 is written again later - "), 1);
  EXPECT_EQ(CountOf(run.Lines(), "Meter M1 is read again from its last kept dates"), 1);
  ASSERT_EQ(run.Reports().size(), 2u);
  EXPECT_EQ(run.Report(1).DATAEM.CurvaDiaria.size(), 3u);
  EXPECT_EQ(run.Report(1).DATAEM.fecha_ult_curva_3, Dt(2024, 3, 12));
  EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 12));
  run.Stop();
  const TMeterProgress saved = Saved(line);
  EXPECT_EQ(saved.fecha_ult_curva_3, Dt(2024, 3, 12));
  EXPECT_EQ(saved.intentos_dia, 3);
}

// A state file that cannot be written for a while (its journal cannot be made, as on a full
// disk): the thread's log says so at every failure, and the log file once when the outage
// begins, with its reason, and once when the file is written again, with how long it lasted
// and how many tries waited.
TEST(IecState, AnOutageOfTheStateFileReachesTheLogFileOnceAndItsEndOnce) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  LogFileLines logFile;
  CycleRun run(line.conx, One(DailyMeter(9)));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  // Two days on the daily profile is due again: one try in each of two cycles, and the
  // second cycle first writes again what the first could not.
  line.clock.AdvanceMs(2 * 86400000);
  const std::string name = StateFile(line) + ".sqlite3";
  ASSERT_TRUE(std::filesystem::create_directory(name + "-journal"));
  ASSERT_TRUE(run.Cycle(2));
  std::filesystem::remove(name + "-journal");
  ASSERT_TRUE(run.Cycle());
  EXPECT_EQ(CountStarting(run.Lines(), "State file error, progress of meter M1 is written again later - "), 3);
  EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 14));

  const std::vector<std::string> file = logFile.Lines();
  const auto count = [&](const std::string& head, const std::string& tail) {
    return std::count_if(file.begin(), file.end(), [&](const std::string& l) {
      return l.size() >= head.size() + tail.size() && l.rfind(head, 0) == 0 &&
             l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
    });
  };
  EXPECT_EQ(count("State file " + name + " cannot be written (", "): progress is written again later"), 1);
  EXPECT_EQ(count("State file " + name + " written again after ", ", 3 tries waited"), 1);
  EXPECT_EQ(file.size(), 2u) << testing::PrintToString(file);
}

// A state file that cannot be made at all (its folder is missing): the reader says so, reads
// from the meters' defaults and keeps its progress in memory only.
TEST(IecState, WithoutAStateFileTheReaderRunsFromTheDefaults) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  line.conx.folder = line.folder / "missing";
  CycleRun run(line.conx, One(DailyMeter()));
  run.Start();
  ASSERT_TRUE(run.Cycle(2));
  EXPECT_EQ(
      CountStarting(run.Lines(), "State file " + StateFile(line) + ".sqlite3 cannot be used, progress is not kept - "),
      1);
  ASSERT_EQ(run.Reports().size(), 1u);
  EXPECT_EQ(
      run.Report(0).DATAEM.Log,
      " Intento #1.  Leida Curva Diaria hasta 12/03/2024 00:00:00.  Leido/s Cierre/s mensuales hasta 01/03/2024. ");
  EXPECT_FALSE(std::filesystem::exists(StateFile(line) + ".sqlite3"));
}

// A state file made before what reads leave due was kept in it loads as it is and gains its
// table; what is due of a meter that cannot be read is named once in the log file, and the
// meter is read as its last-read dates stand.
TEST(IecState, AnOlderFileLoadsAndWhatIsDueThatCannotBeReadIsNamed) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  {
    // The file as an older service left it: the meter's row and its spool, nothing else.
    TSQLiteData older(StateFile(line));
    ASSERT_EQ(older.SQLiteInit(), "OK");
    ASSERT_TRUE(older.SpoolInit()) << older.Errmsg;
    TMeterProgress p;
    p.fecha_ult_intento = Dt(2024, 3, 12);
    p.fecha_ult_curva_3 = Dt(2024, 3, 10);
    p.fecha_ult_cierre = Dt(2024, 3, 1);
    p.fecha_ult_evento = Dt(2024, 3, 9);
    ASSERT_TRUE(older.SetMeter("CONM1", p)) << older.Errmsg;
  }
  {
    LogFileLines logFile;
    CycleRun run(line.conx, One(DailyMeter()));
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_EQ(run.Reports().size(), 1u);
    EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 12));
    EXPECT_EQ(logFile.Lines(), std::vector<std::string>{});
  }
  TSQLiteData file(StateFile(line));
  ASSERT_TRUE(file.ExecESQLiteCommand("INSERT INTO DueParts VALUES ('CONM1', 3, 'part\tx'), ('CONM1', 9, 'x')"))
      << file.Errmsg;
  line.clock.AdvanceMs(2 * 86400000);
  LogFileLines logFile;
  CycleRun run(line.conx, One(DailyMeter()));
  run.Start();
  ASSERT_TRUE(run.Cycle());
  const std::string head = "State file " + StateFile(line) + ".sqlite3: what meter M1 left due of ";
  EXPECT_EQ(logFile.Lines(),
            (std::vector<std::string>{head + "the Diaria profile cannot be read, so it is read as its last-read date "
                                             "stands",
                                      head + "reading 9 cannot be read, so it is read as its last-read date stands"}));
  EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 14));
  // Written anew with the progress: nothing is due.
  std::map<int, std::string> due;
  ASSERT_TRUE(file.GetDueParts("CONM1", due)) << file.Errmsg;
  EXPECT_TRUE(due.empty());
}

// A write that failed is written at the start of the next cycle, before anything else; the
// try it could not keep is read again.
TEST(IecState, AFailedWriteIsDoneAtTheNextCycle) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  CycleRun run(line.conx, One(DailyMeter()));
  run.Start();
  ASSERT_TRUE(run.Cycle());  // creates the file and the meter's row
  // Two days on, the daily profile is due again.
  line.clock.AdvanceMs(2 * 86400000);
  {
    LockHolder lock(StateFile(line));
    ASSERT_TRUE(run.Cycle());
  }
  EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 12));
  ASSERT_TRUE(run.Cycle());
  EXPECT_EQ(Saved(line).fecha_ult_curva_3, Dt(2024, 3, 14));
  EXPECT_EQ(Saved(line).intentos_dia, 3);
  EXPECT_EQ(run.Reports().size(), 3u);
}

}  // namespace
}  // namespace calv
