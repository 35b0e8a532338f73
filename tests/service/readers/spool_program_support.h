#pragma once
// The real service program reading simulated meters into an SQLite output database that the
// test can lock like another program would, stopped or killed at any moment: the rig of the
// tests that check that every reading reaches the output database once.
//
// One plant "P1"; each connection is a simulated line of its own with a few meters that read
// their daily and hourly profiles from a few days back. The simulated meters' clock stands
// still a minute into the rig's day: they hold every record up to that day's midnight and
// none later, so whenever the program (which keeps the machine's clock) runs, across
// midnight too, the records it can store are the same.

#include <date/tz.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "iec/iec.h"
#include "metersim/server.h"
#include "service/config/config_test_support.h"
#include "service/readers/output_records.h"
#include "support/console_client.h"
#include "support/free_port.h"
#include "support/program_runner.h"
#include "support/temp_dir.h"

namespace calv::test {

class SpoolServiceRig {
 public:
  using Record = ProfileRecord;

  SpoolServiceRig(int lines, int metersPerLine, int days) : program_(dir_) {
    zone_ = date::current_zone();
    today_ = std::floor(Now());
    first_ = today_ - days;
    simNow_ = zone_->to_sys(Local(today_ + 1.0 / 1440), date::choose::earliest);
    std::string why;
    source_ = cfgtest::SourceDb::Create(cfgtest::Engine::SQLite, dir_.path(), {}, &why);
    if (!source_) {
      error = why;
      return;
    }
    WriteFile(dir_ / "Calvastro3.ini", "[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=source.db\n");

    cfgtest::SrcPlant plant;
    plant.id = "P1";
    plant.name = "Plant_P1";
    for (int l = 1; l <= lines; ++l) {
      metersim::TSimConfig sim;
      sim.zone = zone_->name();
      sim.seed = static_cast<uint64_t>(l);
      sim.clock = [now = simNow_] { return now; };
      cfgtest::SrcConnection conx;
      conx.id = "C" + std::to_string(l);
      conx.name = "Line" + std::to_string(l);
      conx.hora_inicio = conx.hora_fin = "00:00";  // no reading window
      conx.tipo = 1;
      conx.protocolo = "2";
      conx.timeout = 3000;
      conx.framepause = 0;
      conx.endpause = 0;
      conx.readDays = days + 2;
      conx.fulllog = 0;
      for (int m = 1; m <= metersPerLine; ++m) {
        sim.meters.push_back(metersim::TSimMeter{m, m, 1000 + m, 'Z', static_cast<uint32_t>(100 * l + m)});
        cfgtest::SrcMeter meter;
        meter.id = std::to_string(100 * l + m);
        meter.direnlace = meter.pm = m;
        meter.password = 1000 + m;
        meter.eventos = meter.curva_1 = meter.cierres = 0;
        meter.curva_2 = meter.curva_3 = 1;
        meter.reintentos_dia = 99;  // a try cut short by a kill is not counted, a finished one is
        meter.fecha_inicio = FormatDateTime(kSortableDatePattern, first_);
        conx.meters.push_back(meter);
        meters_.push_back({meter.id, conx.id, static_cast<size_t>(l - 1), m});
      }
      auto server = std::make_unique<metersim::TMeterSimServer>(sim, metersim::TSimServerOptions{});
      if (!server->Start(&why)) {
        error = why;
        return;
      }
      conx.params = "127.0.0.1:" + std::to_string(server->Port());
      plant.connections.push_back(conx);
      servers_.push_back(std::move(server));
    }
    cfgtest::SrcInstance instance;
    instance.consoleport = consolePort_ = FreeLoopbackPort();
    source_->Put(instance);
    cfgtest::SrcSqlConfig output;
    output.type = "DBSQLite";
    output.database = OutputFile();
    output.password.clear();  // a plain file, which the test locks as another program would
    source_->Put(output);
    source_->Put(plant);
  }

  ~SpoolServiceRig() {
    lock_.reset();
    program_.Signal(SIGKILL);
    program_.Wait();
  }

  std::string error;
  bool Ok() const { return error.empty(); }
  size_t Meters() const { return meters_.size(); }

  void Start() { program_.Start(); }
  // Signals the program and waits for its end; the exit code (-1 when killed).
  int Stop(int sig) {
    program_.Signal(sig);
    return program_.Wait();
  }
  const ProgramRunner& Program() const { return program_; }
  std::string OutputFile() const { return dir_ / "readings.db"; }
  int CountLog(const std::string& message) const { return program_.CountLog(message); }
  std::string LogText() const {
    std::string text;
    for (const auto& line : LogMessages(program_.LogPath())) text += line + "\n";
    return text;
  }

  // Another program holding the output file's write lock, until released.
  void LockOutput() {
    lock_ = db::CreateConnection({"Database=" + OutputFile(), "OpenMode=CreateUTF8", "DriverID=SQLite"});
    lock_->Execute("BEGIN EXCLUSIVE");
  }
  void ReleaseOutput() {
    if (lock_) lock_->Execute("COMMIT");
    lock_.reset();
  }

  // How many meters' state file rows say their profiles are read up to today.
  size_t ReadCount() const {
    size_t n = 0;
    for (const MeterRef& m : meters_) {
      if (!std::filesystem::exists(StateFile(m.conx) + ".sqlite3")) continue;
      TSQLiteData state(StateFile(m.conx), 1000, false);
      TMeterProgress p;
      if (state.getMeter("CON" + m.id, p) != TMeterRowResult::Found) continue;
      if (p.fecha_ult_curva_3 >= today_ && p.fecha_ult_curva_2 >= today_) ++n;
    }
    return n;
  }
  bool AllRead() const { return ReadCount() == meters_.size(); }
  // Rows waiting in the state files' spools.
  int SpoolLeft() const {
    int n = 0;
    for (const MeterRef& m : meters_) {
      if (m.meter != 1) continue;  // one file per connection
      TSQLiteData state(StateFile(m.conx), 1000, false);
      bool has = false;
      if (!state.SpoolHasRows("P1", has)) return -1;
      n += has ? 1 : 0;
    }
    return n;
  }

  // Polls until the condition holds or the time is up.
  template <class F>
  static bool WaitFor(F done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // The profile records of a meter in the output database, sorted.
  std::vector<Record> OutputRecords(size_t meter, iec::TCurveKind kind) const {
    auto out = db::CreateConnection({"Database=" + OutputFile(), "OpenMode=ReadWrite", "DriverID=SQLite"});
    return OutputProfileRecords(
        *out, kind == iec::TCurveKind::Daily ? "t_dat_iec870_load_profile_3" : "t_dat_iec870_load_profile_2",
        meters_.at(meter).id);
  }
  // How many records of both profiles the output database holds for all meters.
  int OutputCount() const {
    try {
      auto out = db::CreateConnection(
          {"Database=" + OutputFile(), "OpenMode=ReadWrite", "BusyTimeout=200", "DriverID=SQLite"});
      const auto rows = [&](const char* table) {
        return out->Query(std::string("SELECT id FROM ") + table, {}, db::kNoRowLimit).RowCount();
      };
      return static_cast<int>(rows("t_dat_iec870_load_profile_3") + rows("t_dat_iec870_load_profile_2"));
    } catch (const db::DbError&) {
      return 0;  // not made yet, or busy
    }
  }

  // The records the simulated meter holds for the reader's days: from the first day's end
  // (daily) or its first hour up to today's midnight.
  std::vector<Record> Expected(size_t meter, iec::TCurveKind kind) const {
    const MeterRef& m = meters_.at(meter);
    const metersim::TMeterData& data =
        *servers_.at(m.line)->WithStation([&](metersim::TMeterSimStation& s) { return s.Data(m.meter, m.meter); });
    const TDateTime from = kind == iec::TCurveKind::Daily ? first_ + 1 : first_ + 1.0 / 1440;
    return SimProfileRecords(data.Profile(kind, Local(from), Local(today_), simNow_));
  }
  int ExpectedCount() const {
    size_t n = 0;
    for (size_t i = 0; i < meters_.size(); ++i) {
      n += Expected(i, iec::TCurveKind::Daily).size() + Expected(i, iec::TCurveKind::Hourly).size();
    }
    return static_cast<int>(n);
  }
  // A thread's live log from the running program ("SQLStorage_ID:SQL1", "Line1_ID:C1"), for
  // a failure's message; empty when the console cannot be reached.
  std::string ThreadLog(const std::string& key) const {
    ConsoleClient console;
    if (console.ConnectAndGreet(consolePort_).empty() || console.Unlock() != "200 OK\r\n") return "";
    std::string log;
    std::string counter = "0";
    for (int i = 0; i < 50; ++i) {
      const std::string reply = console.Command("bufferlog P1 " + key + " " + counter);
      const size_t comma = reply.find(',');
      if (reply.rfind("200 ", 0) != 0 || comma == std::string::npos) break;
      const std::string next = reply.substr(4, comma - 4);
      if (next == counter) break;
      counter = next;
      log += reply.substr(comma);
    }
    return log;
  }

  // Every meter's records in the output database are exactly the simulated meter's: none
  // missing, none twice.
  void ExpectEveryRecordOnce() const {
    for (size_t m = 0; m < meters_.size(); ++m) {
      SCOPED_TRACE("meter " + meters_[m].id);
      for (const auto kind : {iec::TCurveKind::Daily, iec::TCurveKind::Hourly}) {
        EXPECT_EQ(OutputRecords(m, kind), Expected(m, kind));
      }
    }
  }

 private:
  struct MeterRef {
    std::string id;
    std::string conx;
    size_t line;
    int meter;
  };

  std::string StateFile(const std::string& conx) const { return MeterStateFileName(dir_ / "CommonData", conx, "P1"); }
  static metersim::LocalSeconds Local(TDateTime v) {
    const date::local_days base{date::year(1899) / 12 / 30};
    return metersim::LocalSeconds(base) + std::chrono::seconds(std::llround(v * 86400.0));
  }

  TempDir dir_;
  ProgramRunner program_;
  const date::time_zone* zone_ = nullptr;
  TDateTime today_ = 0;
  TDateTime first_ = 0;
  metersim::SysSeconds simNow_{};
  int consolePort_ = 0;
  std::unique_ptr<cfgtest::SourceDb> source_;
  std::vector<std::unique_ptr<metersim::TMeterSimServer>> servers_;
  std::vector<MeterRef> meters_;
  std::unique_ptr<db::Connection> lock_;
};

}  // namespace calv::test
