// A reading counts as done only once it is kept: the reader, the device table and the storage
// thread together, with the output database locked by another program while the meter is
// read and the service is stopped. After a start with the output free again, every reading
// of the meter is in the output database, once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite_data.h"
#include "model/devices_helper.h"
#include "model/spool_payload.h"
#include "service/readers/iec_test_support.h"
#include "service/readers/output_records.h"
#include "storage/sql_data.h"

namespace calv {
namespace {

using namespace test;

const metersim::TSimMeter kSim{1, 1, 1234, 'G', 1000};

// The service's device table behind the exchange, on the main thread as in the service.
class TableExchange : public IDeviceExchange {
 public:
  bool UpdateDevice(Tdevice& dev, bool ignoreComError) override {
    bool accepted = false;
    MainThread::Instance().Synchronize([&] { accepted = table.UpdateDevicesData(dev, ignoreComError); });
    return accepted;
  }
  std::vector<DevicePtr> TakeMeters(const std::string& plantId) override {
    std::vector<DevicePtr> out;
    MainThread::Instance().Synchronize([&] { out = table.GetMeters870(plantId); });
    return out;
  }
  TDevicesHelper table;
};

DevicePtr ProfileMeter() {
  DevicePtr d = IecMeter(kSim, "M1");
  TIEC870Config& c = d.AsContador()->conf;
  c.curva_3 = c.curva_2 = c.cierres = c.Contrato_1 = true;
  c.cierres_dia = 1;
  c.fecha_inicio = Dt(2024, 3, 9);
  return d;
}

// Another program holding the output file's write lock.
class OutputLock {
 public:
  explicit OutputLock(const std::string& file)
      : c_(db::CreateConnection({"Database=" + file, "OpenMode=CreateUTF8", "DriverID=SQLite"})) {
    c_->Execute("BEGIN EXCLUSIVE");
  }
  void Release() {
    c_->Execute("COMMIT");
    c_.reset();
  }

 private:
  std::unique_ptr<db::Connection> c_;
};

// One run of the plant: a reader with its real cycle and the storage thread's steps, run on
// the test's thread, over a device table that lives as long as the run (the process).
class PlantRun {
 public:
  PlantRun(const Tconnection& conx, const TReaderGroup& plant, const std::string& folder) {
    Tconnection c = conx;
    c.DISPOSITIVOS.push_back(ProfileMeter());
    reader = std::make_unique<GatedIecReader>(Identity(c), c, devices);
    reader->SetWaitStepMs(2);
    TStorageOptions options;
    // A locked output fails fast rather than after the engine's usual wait.
    options.Connect = [](std::vector<std::string> params) {
      params.insert(params.begin(), "BusyTimeout=100");
      return db::CreateConnection(params);
    };
    storage = std::make_unique<TSQLData>(StorageIdentity(plant), plant, folder, conx.folder, devices, options);
  }
  ~PlantRun() { StopReader(); }
  void StopReader() {
    reader->Terminate();
    reader->WaitFor();
  }

  ThreadLines lines;
  TableExchange devices;
  std::unique_ptr<GatedIecReader> reader;
  std::unique_ptr<TSQLData> storage;
};

TEST(IecSpool, ReadingsOfAServiceStoppedWhileTheOutputIsLockedLandOnceAfterTheNextStart) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  TempDir outDir;
  TSql_config output;
  output.SQL_SERVER_TYPE = TSQL_Server_type::DBSQLite;
  output.SQL_CONNECTION = "OUT1";
  output.DATABASE = outDir / "readings.sqlite3";
  TReaderGroup plant;
  plant.cod_id_group = "P1";
  plant.group_name = "Plant";
  plant.enabled = true;
  plant.sql_connection = output;
  plant.conexiones.push_back(line.conx);
  plant.conexiones[0].DISPOSITIVOS.push_back(ProfileMeter());

  TEmeter870_data read;
  OutputLock lock(output.DATABASE);
  {
    PlantRun run(line.conx, plant, outDir.path());
    ASSERT_TRUE(run.storage->PrepareOutput());
    run.reader->Start();
    ASSERT_TRUE(run.reader->RunCycles(1));
    read = run.reader->MeterAt(0).DATAEM;
    run.storage->Do_Stuff();
    // The plant stops: its reader first, then its storage thread's last cycle.
    run.StopReader();
    run.storage->StoreBeforeEnd();
    // The service ends: its device table goes.
  }
  ASSERT_FALSE(read.CurvaDiaria.empty());
  ASSERT_FALSE(read.CurvaHoraria.empty());
  ASSERT_FALSE(read.CierresFact.empty());
  lock.Release();

  // The next start: the meter has nothing due but its serial number (which is not kept).
  PlantRun run(line.conx, plant, outDir.path());
  ASSERT_TRUE(run.storage->PrepareOutput());
  run.reader->Start();
  ASSERT_TRUE(run.reader->RunCycles(1));
  run.storage->Do_Stuff();
  run.StopReader();
  run.storage->StoreBeforeEnd();

  auto out = db::CreateConnection({"Database=" + output.DATABASE, "DriverID=SQLite"});
  EXPECT_EQ(OutputProfileRecords(*out, "t_dat_iec870_load_profile_3"), RowsOf(read, iec::TCurveKind::Daily));
  EXPECT_EQ(OutputProfileRecords(*out, "t_dat_iec870_load_profile_2"), RowsOf(read, iec::TCurveKind::Hourly));
  EXPECT_EQ(out->Query("SELECT * FROM t_dat_iec870_monthly_billing", {}, db::kNoRowLimit).RowCount(),
            read.CierresFact.size());
  // One log row per try: the reading, and the next start's try for the serial number.
  const auto logs = out->Query("SELECT log FROM t_iec870_executed_tasks ORDER BY id", {}, db::kNoRowLimit);
  ASSERT_EQ(logs.RowCount(), 2u);
  EXPECT_EQ(logs[0].AsString("log"), read.Log);
  EXPECT_EQ(logs[1].AsString("log"), " Intento #2. ");
}

// The device table learns only where a spooled try is; without a usable state file the
// readings travel through it as before.
TEST(IecSpool, TheDeviceTableHoldsANoticeOfASpooledTry) {
  SimLine line(Link::Tcp, {kSim}, Dt(2024, 3, 12, 6));
  ASSERT_TRUE(line.started) << line.startError;
  for (const bool stateFile : {true, false}) {
    SCOPED_TRACE(stateFile ? "with a state file" : "without a state file");
    Tconnection conx = line.conx;
    if (!stateFile) conx.folder = line.folder / "missing";
    CycleRun run(conx, [] {
      std::vector<DevicePtr> v;
      v.push_back(ProfileMeter());
      return v;
    }());
    run.Start();
    ASSERT_TRUE(run.Cycle());
    ASSERT_EQ(run.Reports().size(), 1u);
    TContador report = run.Report(0);
    ASSERT_FALSE(report.DATAEM.CurvaHoraria.empty());
    const std::string file = MeterStateFileName(conx.folder, "1", "P1");
    EXPECT_EQ(report.SpoolFile, stateFile ? file : "");
    TDevicesHelper table;
    ASSERT_TRUE(table.UpdateDevicesData(report, false));
    const std::vector<DevicePtr> taken = table.GetMeters870("P1");
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].AsContador()->DATAEM.CurvaHoraria.empty(), stateFile);
    if (!stateFile) continue;

    // The spool holds the try as the reader had it.
    TSQLiteData spool(file);
    std::vector<TSpoolRow> rows;
    ASSERT_TRUE(spool.SpoolRows("P1", 0, 10, 1u << 24, rows)) << spool.Errmsg;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].meterKey, "CONM1");
    std::string id;
    TEmeter870_data spooled;
    ASSERT_TRUE(DecodeSpooledTry(rows[0].payload, id, spooled));
    EXPECT_EQ(id, "M1");
    EXPECT_EQ(spooled.Log, report.DATAEM.Log);
    EXPECT_EQ(spooled.CurvaDiaria, report.DATAEM.CurvaDiaria);
    EXPECT_EQ(spooled.CurvaHoraria, report.DATAEM.CurvaHoraria);
    EXPECT_EQ(spooled.CierresFact, report.DATAEM.CierresFact);
  }
}

}  // namespace
}  // namespace calv
