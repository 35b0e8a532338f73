/*
 * Checks the table that keeps one entry per meter key and how devices are copied.
 * UpdateDevicesData stores a report or merges it into the stored entry, keeping the readings that
 * have not been taken out yet and the earlier log texts. GetMeters870 removes a plant's entries
 * and returns them, newest first. DeletePlantDevices drops the entries a plant no longer lists,
 * while CloneDevice and CopyDevice deep-copy meters only. Each test builds its own table, and
 * readings carry a numeric tag so a merged entry shows which report each value came from.
 */
#include "model/devices_helper.h"

#include "model/held_readings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace calv {
namespace {

using M = TModoOpstate;

// Meter's key is "CON" plus the id, so id "A1" gives "CONA1", the form that Keys and FindDevice
// see.
TContador Meter(const std::string& plant, const std::string& id, M mode = M::MODEX_OK) {
  TContador m;
  m.COD_ID_GROUP = plant;
  m.COD_ID = id;
  m.COD_ID_UNIQUE = "CON" + id;
  m.MODO_OP = mode;
  return m;
}

// The time text repeats the reading, so two slots with different values differ in both fields.
TDataCurvaDiaria Slot(int32_t active) {
  TDataCurvaDiaria d;
  d.Lecturas[0] = active;
  d.Fecha = "slot " + std::to_string(active);
  return d;
}

// A report whose every reading carries `tag`, so merged readings can be told apart.
TContador Report(const std::string& id, int32_t tag, M mode = M::MODEX_OK) {
  // Every field a merge might keep, replace or append carries the tag. Tag 2 gives direnlace 2,
  // cups "cups 2" and log "log2. ", plus one daily slot, hourly slot 5, quarter-hour slot [3][24],
  // one closure and one event.
  TContador m = Meter("P", id, mode);
  m.direnlace = tag;
  m.PINGMS = static_cast<uint32_t>(tag);
  m.conf.cups = "cups " + std::to_string(tag);
  m.DATAEM.COD_ERROR = std::to_string(tag);
  m.DATAEM.CurvaDiaria = {Slot(tag)};
  TDataCurvaHoraria h;
  h[5] = Slot(tag);
  m.DATAEM.CurvaHoraria = {h};
  TDataCurvaQHoraria q;
  q[3][24] = Slot(tag);
  m.DATAEM.CurvaQHoraria = {q};
  TCierresFacturacion c;
  c.A_absoluta = static_cast<uint32_t>(tag);
  m.DATAEM.CierresFact = {c};
  m.DATAEM.Eventos = {{static_cast<uint8_t>(tag), 1, 0, 1, {1, 2, 3, 4, 5, 6, 7}}};
  m.DATAEM.Log = "log" + std::to_string(tag) + ". ";
  m.DATAEM.fecha_ult_curva_1 = tag;
  m.DATAEM.SerialNumber = "serial " + std::to_string(tag);
  return m;
}

// An empty holder shows as "<empty>", so a result list shows both the order and the gaps.
std::vector<std::string> Keys(const std::vector<DevicePtr>& devs) {
  std::vector<std::string> keys;
  for (const DevicePtr& d : devs) keys.push_back(d ? d->COD_ID_UNIQUE : "<empty>");
  return keys;
}

const TContador& Only(const std::vector<DevicePtr>& devs) {
  EXPECT_EQ(devs.size(), 1u);
  const TContador* m = devs.at(0).AsContador();
  EXPECT_NE(m, nullptr);
  return *m;
}

// Field-by-field, since devices have no equality of their own.
void ExpectSameMeter(const TContador& a, const TContador& b) {
  EXPECT_EQ(a.COD_ID_GROUP, b.COD_ID_GROUP);
  EXPECT_EQ(a.COD_ID, b.COD_ID);
  EXPECT_EQ(a.COD_ID_UNIQUE, b.COD_ID_UNIQUE);
  EXPECT_EQ(a.OPC_ID, b.OPC_ID);
  EXPECT_EQ(a.READTIMESTAMP, b.READTIMESTAMP);
  EXPECT_EQ(a.LASTVALIDREADTS, b.LASTVALIDREADTS);
  EXPECT_EQ(a.TIMEZONE, b.TIMEZONE);
  EXPECT_EQ(a.SQLSENTTIMEMP, b.SQLSENTTIMEMP);
  EXPECT_EQ(a.MODO_OP, b.MODO_OP);
  EXPECT_EQ(a.PINGMS, b.PINGMS);
  EXPECT_EQ(a.CONX_PARAMS, b.CONX_PARAMS);
  EXPECT_EQ(a.CNXFORWARDING, b.CNXFORWARDING);
  EXPECT_EQ(a.direnlace, b.direnlace);
  EXPECT_EQ(a.pm, b.pm);
  EXPECT_EQ(a.password, b.password);
  EXPECT_EQ(a.conf, b.conf);
  EXPECT_EQ(a.DATAEM, b.DATAEM);
  EXPECT_EQ(a.EarlierLogs, b.EarlierLogs);
  EXPECT_EQ(a.SpoolFile, b.SpoolFile);
}

// The plants alternate as they are stored, yet each take-out returns only its own plant's keys, in
// reverse order of insertion. Taking entries out also removes them: after "A" the count drops from
// 6 to 3, and a second call returns nothing.
TEST(DeviceTable, TakeOutReturnsPlantMetersLastInsertedFirst) {
  TDevicesHelper table;
  for (const auto& [plant, id] : std::vector<std::pair<std::string, std::string>>{
           {"B", "B0"}, {"A", "A1"}, {"B", "B1"}, {"A", "A2"}, {"A", "A3"}, {"B", "B2"}}) {
    TContador m = Meter(plant, id);
    ASSERT_TRUE(table.UpdateDevicesData(m, false));
  }

  EXPECT_EQ(Keys(table.GetMeters870("A")), (std::vector<std::string>{"CONA3", "CONA2", "CONA1"}));
  EXPECT_EQ(table.Count(), 3u);
  EXPECT_TRUE(table.GetMeters870("A").empty());
  EXPECT_TRUE(table.GetMeters870("a").empty());  // plant identifiers match exactly
  EXPECT_TRUE(table.GetMeters870("").empty());
  // The other plant's entries kept their relative order.
  EXPECT_EQ(Keys(table.GetMeters870("B")), (std::vector<std::string>{"CONB2", "CONB1", "CONB0"}));
  EXPECT_EQ(table.Count(), 0u);
}

// The table keeps its own copy, so clearing the reporter's curve and log after the update changes
// nothing that comes out.
TEST(DeviceTable, TakenOutMetersAreIndependentOfLaterReports) {
  TDevicesHelper table;
  TContador m = Report("1", 1);
  ASSERT_TRUE(table.UpdateDevicesData(m, false));
  m.DATAEM.CurvaDiaria.clear();  // the reporter goes on with its own object
  m.DATAEM.Log.clear();
  ExpectSameMeter(Only(table.GetMeters870("P")), Report("1", 1));
}

// Both refusals share one table, so a case that stored anything would show up in the next case's
// count.
TEST(DeviceTable, RefusedReportsLeaveTheTableEmpty) {
  struct Case {
    const char* name;
    std::unique_ptr<Tdevice> dev;
  };
  std::vector<Case> cases;
  {
    auto m = std::make_unique<TContador>(Report("1", 1));
    m->COD_ID_UNIQUE.clear();
    cases.push_back({"empty key", std::move(m)});
  }
  {
    auto d = std::make_unique<Tdevice>();
    d->COD_ID_GROUP = "P";
    d->COD_ID_UNIQUE = "UNK1";
    d->MODO_OP = M::MODEX_OK;
    cases.push_back({"not a meter", std::move(d)});
  }
  TDevicesHelper table;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(table.UpdateDevicesData(*c.dev, false));
    EXPECT_EQ(table.Count(), 0u);
  }
}

// Each case uses a new table. The first report is always stored, even in the unknown state, and
// the second one is then accepted or refused.
TEST(DeviceTable, UpdateAcceptance) {
  struct Case {
    M stored;
    M reported;
    bool ignoreComError;
    bool accepted;
  };
  // With ignoring on, a communication error is refused over OK or ERR but accepted over a stored
  // communication error. Without ignoring, it replaces OK.
  const Case cases[] = {
      // A first report is stored whatever its state; a later unknown one never counts.
      {M::MODEX_UNKNOW, M::MODEX_OK, false, true},
      {M::MODEX_OK, M::MODEX_UNKNOW, false, false},
      {M::MODEX_UNKNOW, M::MODEX_UNKNOW, false, false},
      {M::MODEX_OK, M::MODEX_UNKNOW, true, false},
      // A communication failure hides a better state only when asked to.
      {M::MODEX_OK, M::MODEX_COMM_ERROR, true, false},
      {M::MODEX_ERR, M::MODEX_COMM_ERROR, true, false},
      {M::MODEX_COMM_ERROR, M::MODEX_COMM_ERROR, true, true},
      {M::MODEX_OK, M::MODEX_COMM_ERROR, false, true},
      {M::MODEX_COMM_ERROR, M::MODEX_ERR, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ModoOpName(c.stored) + " <- " + ModoOpName(c.reported) +
                 (c.ignoreComError ? " ignoring" : ""));
    TDevicesHelper table;
    TContador first = Report("1", 1, c.stored);
    ASSERT_TRUE(table.UpdateDevicesData(first, c.ignoreComError));
    TContador second = Report("1", 2, c.reported);

    EXPECT_EQ(table.UpdateDevicesData(second, c.ignoreComError), c.accepted);

    const std::vector<DevicePtr> out = table.GetMeters870("P");
    const TContador& entry = Only(out);
    // A refused report adds nothing: the entry equals the first report down to its tag-1 readings.
    if (c.accepted) {
      EXPECT_EQ(entry.MODO_OP, c.reported);
    } else {
      ExpectSameMeter(entry, Report("1", 1, c.stored));
    }
  }
}

// The reports are ERR tag 1 with SQLSENTTIMEMP 5, an unknown-state tag 9 that is refused, then OK
// tag 2 with 7. Tag 9 must leave no trace, and the stored 5 wins over 7.
TEST(DeviceTable, LaterReportKeepsReadingsStillWaiting) {
  TDevicesHelper table;
  TContador first = Report("1", 1, M::MODEX_ERR);
  first.SQLSENTTIMEMP = 5;
  ASSERT_TRUE(table.UpdateDevicesData(first, false));
  TContador refused = Report("1", 9, M::MODEX_UNKNOW);
  ASSERT_FALSE(table.UpdateDevicesData(refused, false));
  TContador second = Report("1", 2, M::MODEX_OK);
  second.SQLSENTTIMEMP = 7;

  ASSERT_TRUE(table.UpdateDevicesData(second, false));
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_EQ(second.SQLSENTTIMEMP, 5);  // written back into the reporter's object

  // Everything but the waiting readings and the logs comes from the later report.
  TContador expected = Report("1", 2, M::MODEX_OK);
  expected.SQLSENTTIMEMP = 5;
  // Each source holds one element per list, and the merged lists hold the tag-1 element followed
  // by the tag-2 element.
  const TEmeter870_data one = Report("1", 1).DATAEM;
  const TEmeter870_data two = expected.DATAEM;
  expected.DATAEM.CurvaDiaria = {one.CurvaDiaria[0], two.CurvaDiaria[0]};
  expected.DATAEM.CurvaHoraria = {one.CurvaHoraria[0], two.CurvaHoraria[0]};
  expected.DATAEM.CurvaQHoraria = {one.CurvaQHoraria[0], two.CurvaQHoraria[0]};
  expected.DATAEM.CierresFact = {one.CierresFact[0], two.CierresFact[0]};
  expected.DATAEM.Eventos = {one.Eventos[0], two.Eventos[0]};
  // Each try keeps its own log text (one log row each), never run together.
  expected.EarlierLogs = {"log1. "};
  // The stored log moves into EarlierLogs, and the current log is the newest report's.
  expected.DATAEM.Log = "log2. ";
  ExpectSameMeter(Only(table.GetMeters870("P")), expected);

  // Once taken out, readings are not carried into the next entry.
  TContador third = Report("1", 3);
  // GetMeters870 emptied the entry, so tag 3 stands alone, with no tag-1 or tag-2 readings and no
  // earlier logs.
  ASSERT_TRUE(table.UpdateDevicesData(third, false));
  ExpectSameMeter(Only(table.GetMeters870("P")), Report("1", 3));
}

// A report whose readings a spool keeps leaves only a note of the file: the entry holds
// what could not be spooled, nothing more.
TEST(DeviceTable, ASpooledReportIsANotice) {
  // A spooled report stores its scalar fields (COD_ERROR, fecha_ult_curva_1, SerialNumber) and its
  // SpoolFile, but its lists and log are emptied in the table's copy only.
  TDevicesHelper table;
  TContador first = Report("1", 1);
  first.SpoolFile = "/data/IEC870_1_P";
  ASSERT_TRUE(table.UpdateDevicesData(first, false));
  TContador expected = Report("1", 1);
  expected.SpoolFile = "/data/IEC870_1_P";
  expected.DATAEM.CurvaDiaria.clear();
  expected.DATAEM.CurvaHoraria.clear();
  expected.DATAEM.CurvaQHoraria.clear();
  expected.DATAEM.CierresFact.clear();
  expected.DATAEM.Eventos.clear();
  expected.DATAEM.Log.clear();
  ExpectSameMeter(Only(table.GetMeters870("P")), expected);
  EXPECT_EQ(first.DATAEM, Report("1", 1).DATAEM) << "the reporter's own object is left alone";

  // Not spooled (the state file could not keep it), then spooled again: the entry keeps the
  // unspooled readings and log, and the newer note.
  TContador second = Report("1", 2);
  TContador third = Report("1", 3);
  third.SpoolFile = "/data/IEC870_2_P";
  // Order: tag 1 spooled, tag 2 not spooled, tag 3 spooled. Only tag 2's readings stay in the
  // entry, because the other two live in their spool files.
  ASSERT_TRUE(table.UpdateDevicesData(first, false));
  ASSERT_TRUE(table.UpdateDevicesData(second, false));
  ASSERT_TRUE(table.UpdateDevicesData(third, false));
  expected = Report("1", 3);
  expected.SpoolFile = "/data/IEC870_2_P";
  // Tag 2 supplies the readings, while the scalar fields come from tag 3, the newest report. Tag
  // 2's log moves to EarlierLogs, and tag 3's log was spooled, so the current log is empty.
  expected.DATAEM = Report("1", 2).DATAEM;
  expected.DATAEM.COD_ERROR = "3";
  expected.DATAEM.fecha_ult_curva_1 = 3;
  expected.DATAEM.SerialNumber = "serial 3";
  expected.EarlierLogs = {"log2. "};
  expected.DATAEM.Log.clear();
  ExpectSameMeter(Only(table.GetMeters870("P")), expected);

  // A refused report still tells the table where its readings are.
  TContador kept = Report("1", 4);
  // Tag 5 is refused for its unknown state, yet its SpoolFile replaces the stored one while the
  // tag-4 readings stay.
  ASSERT_TRUE(table.UpdateDevicesData(kept, false));
  TContador refused = Report("1", 5, M::MODEX_UNKNOW);
  refused.SpoolFile = "/data/IEC870_3_P";
  EXPECT_FALSE(table.UpdateDevicesData(refused, false));
  expected = Report("1", 4);
  expected.SpoolFile = "/data/IEC870_3_P";
  ExpectSameMeter(Only(table.GetMeters870("P")), expected);
}

// A plant without a storage thread takes nothing out: the meter's one entry stays within its
// limits, keeping the newest readings and log texts.
TEST(DeviceTable, AnEntryNobodyTakesOutStaysBounded) {
  // There are kHeldLimits.logs + 50 reports, and none is taken out. The hourly and quarter-hourly
  // lists stop at their limits and keep the newest, so with a limit of 3 and 10 reports the front
  // tag is 10 - 3 + 1 = 8. The daily list keeps every report, and the earlier logs plus the
  // current one total kHeldLimits.logs.
  TDevicesHelper table;
  const int reports = static_cast<int>(kHeldLimits.logs) + 50;
  for (int i = 1; i <= reports; ++i) {
    TContador m = Report("1", i);
    ASSERT_TRUE(table.UpdateDevicesData(m, false));
  }
  ASSERT_EQ(table.Count(), 1u);
  const std::vector<DevicePtr> out = table.GetMeters870("P");
  const TContador& entry = Only(out);
  EXPECT_EQ(entry.DATAEM.CurvaQHoraria.size(), kHeldLimits.quarterHourlyDays);
  EXPECT_EQ(entry.DATAEM.CurvaHoraria.size(), kHeldLimits.hourlyDays);
  EXPECT_EQ(entry.DATAEM.CurvaDiaria.size(), static_cast<size_t>(reports));
  EXPECT_EQ(entry.EarlierLogs.size() + 1, kHeldLimits.logs);
  EXPECT_EQ(entry.EarlierLogs.back(), "log" + std::to_string(reports - 1) + ". ");
  EXPECT_EQ(entry.DATAEM.Log, "log" + std::to_string(reports) + ". ");
  EXPECT_EQ(entry.DATAEM.CurvaQHoraria.back()[3][24], Slot(reports));
  EXPECT_EQ(entry.DATAEM.CurvaQHoraria.front()[3][24],
            Slot(reports - static_cast<int32_t>(kHeldLimits.quarterHourlyDays) + 1));
}

// "CONA" and "CONa" are separate entries. FindDevice gives the table position, 1 for the second
// one stored, and -1 when no key matches exactly.
TEST(DeviceTable, KeyLookupIsCaseSensitive) {
  TDevicesHelper table;
  TContador upper = Meter("P", "A");
  TContador lower = Meter("P", "a");
  ASSERT_TRUE(table.UpdateDevicesData(upper, false));
  EXPECT_TRUE(table.UpdateDevicesData(lower, false));
  EXPECT_EQ(table.Count(), 2u);
  EXPECT_EQ(table.FindDevice("CONa"), 1);
  EXPECT_EQ(table.FindDevice("COna"), -1);
}

// Table order is CON1 (A), CONX (B), CON2 (A), CON3 (A). Keys in assigned match whatever their
// letter case, while the plant must match exactly. Listed keys absent from the table, and other
// plants' entries, are ignored.
TEST(DeviceTable, DeletePlantDevices) {
  struct Case {
    const char* name;
    std::string plant;
    std::vector<std::string> assigned;
    std::vector<std::string> remaining;  // in table order
  };
  const Case cases[] = {
      {"all still configured", "A", {"CON1", "CON2", "CON3"}, {"CON1", "CONX", "CON2", "CON3"}},
      {"listed in another case", "A", {"con1", "Con2", "cON3"}, {"CON1", "CONX", "CON2", "CON3"}},
      {"one dropped", "A", {"CON1", "CON3", "CONY"}, {"CON1", "CONX", "CON3"}},
      {"nothing listed", "A", {}, {"CONX"}},
      {"other plant's key listed", "A", {"CONX"}, {"CONX"}},
      {"plant compared exactly", "a", {}, {"CON1", "CONX", "CON2", "CON3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TDevicesHelper table;
    for (const auto& [plant, id] :
         std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "X"}, {"A", "2"}, {"A", "3"}}) {
      TContador m = Meter(plant, id);
      ASSERT_TRUE(table.UpdateDevicesData(m, false));
    }

    table.DeletePlantDevices(c.plant, c.assigned);

    ASSERT_EQ(table.Count(), c.remaining.size());
    // Comparing FindDevice with each index checks that the remaining entries keep their relative
    // order.
    for (size_t i = 0; i < c.remaining.size(); ++i) EXPECT_EQ(table.FindDevice(c.remaining[i]), static_cast<int>(i));
  }
}

// The clone equals the source field by field, and changing its nested quarter-hour reading, event
// tag or conf leaves the source as it was. A plain device or a null pointer gives an empty holder.
TEST(DeviceCopies, CloneIsADeepCopyOfMetersOnly) {
  TContador source = Report("1", 1);
  source.SQLSENTTIMEMP = 3;
  source.READTIMESTAMP = 4;
  source.OPC_ID = "opc";
  source.CNXFORWARDING = true;

  DevicePtr clone = TDevicesHelper::CloneDevice(&source);
  ASSERT_TRUE(clone.AsContador());
  ExpectSameMeter(*clone.AsContador(), source);
  clone.AsContador()->DATAEM.CurvaQHoraria[0][3][24].Lecturas[0] = -1;
  clone.AsContador()->DATAEM.Eventos[0].IECDate.clear();
  clone.AsContador()->conf.cups.clear();
  EXPECT_EQ(source.DATAEM, Report("1", 1).DATAEM);
  EXPECT_EQ(source.conf, Report("1", 1).conf);

  const Tdevice plain;
  EXPECT_FALSE(TDevicesHelper::CloneDevice(&plain));
  EXPECT_FALSE(TDevicesHelper::CloneDevice(nullptr));

  std::vector<DevicePtr> devs;
  devs.push_back(std::make_unique<TContador>(source));
  devs.push_back(std::make_unique<Tdevice>());
  devs.push_back(nullptr);
  devs.push_back(std::make_unique<TContador>(Report("2", 2)));
  const std::vector<DevicePtr> clones = TDevicesHelper::CloneDevices(devs);
  // CloneDevices keeps positions: [meter, plain, null, meter] becomes CON1, <empty>, <empty>,
  // CON2.
  EXPECT_EQ(Keys(clones), (std::vector<std::string>{"CON1", "<empty>", "<empty>", "CON2"}));
  EXPECT_NE(clones[0].get(), devs[0].get());
}

// CopyDevice fails unless both pointers are meters, and on failure the destination stays
// unchanged.
TEST(DeviceCopies, CopyNeedsTwoMeters) {
  const TContador meter = Report("1", 1);
  struct Case {
    const char* name;
    const Tdevice* source;
    std::unique_ptr<Tdevice> dest;
  };
  auto plain = [] {
    auto d = std::make_unique<Tdevice>();
    d->COD_ID_UNIQUE = "UNK7";
    return d;
  };
  std::vector<Case> cases;
  cases.push_back({"meter into plain device", &meter, plain()});
  const auto plainSource = plain();
  cases.push_back({"plain device into meter", plainSource.get(), std::make_unique<TContador>(Report("2", 2))});
  cases.push_back({"plain into plain", plainSource.get(), plain()});
  cases.push_back({"nothing into meter", nullptr, std::make_unique<TContador>(Report("2", 2))});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken through the virtual Clone, so a meter destination is compared as a
    // meter afterwards.
    const DevicePtr before = c.dest->Clone();
    EXPECT_FALSE(TDevicesHelper::CopyDevice(c.source, c.dest.get()));
    EXPECT_EQ(c.dest->COD_ID_UNIQUE, before->COD_ID_UNIQUE);
    // Only a meter destination gets the full comparison, while a plain one is checked by its key.
    if (const TContador* m = AsContador(c.dest.get())) ExpectSameMeter(*m, *before.AsContador());
  }
  EXPECT_FALSE(TDevicesHelper::CopyDevice(&meter, nullptr));

  TContador dest = Report("2", 2);
  dest.SQLSENTTIMEMP = 8;
  // On success every field is overwritten, so SQLSENTTIMEMP 8 gives way to the source's value.
  EXPECT_TRUE(TDevicesHelper::CopyDevice(&meter, &dest));
  ExpectSameMeter(dest, meter);
}

}  // namespace
}  // namespace calv
