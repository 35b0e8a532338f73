// What deleting a meter, a connection or a plant leaves in the service's meter state files,
// made by the service's own code: the rows of the meters that go (their progress and their
// readings still waiting for the output database) go from both tables, every other meter's rows
// stay, and a file that cannot be changed costs the deletion nothing but one sentence.
#include <QFile>
#include <QTest>

#include "db/sqlite_data.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;

namespace {

// A state file as the service makes it: each meter's progress row and, with `spool`, one try's
// readings waiting in its spool (an older service's file has no spool).
void WriteTries(const QString& path, const QString& plant, const QStringList& meters, bool spool) {
  TSQLiteData file(path.chopped(QStringLiteral(".sqlite3").size()).toStdString());
  QCOMPARE(QString::fromStdString(file.SQLiteInit()), QString("OK"));
  if (spool) QVERIFY2(file.SpoolInit(), file.Errmsg.c_str());
  for (const QString& meter : meters) {
    const std::string key = "CON" + meter.toStdString();
    TMeterProgress progress;
    // 10/03/2026, and 09/03/2026 23:45 read last.
    progress.fecha_ult_intento = 46091;
    progress.fecha_ult_curva_1 = 46090 + 23.75 / 24;
    progress.intentos_dia = 2;
    const TSpoolRow row{0, plant.toStdString(), key, "readings of " + key, "10/03/2026 10:00:00", {}};
    QVERIFY2(spool ? file.SaveTry(key, progress, &row) : file.SetMeter(key, progress), file.Errmsg.c_str());
  }
}

void MakeStateFile(const QString& path, const QString& plant, const QStringList& meters, bool spool) {
  QFile::remove(path);
  WriteTries(path, plant, meters, spool);
}

// What the last try of a meter deleted while it was read brings after the deletion: its
// progress row and waiting readings in its state file, and the readings its plant stores.
void LateWriteBack(Env& env, const QString& stateFile, const QString& plant, const std::string& meter) {
  WriteTries(stateFile, plant, {QString::fromStdString(meter)}, true);
  auto readings = OpenFile(env.readings);
  for (const char* table : {"t_dat_iec870_load_profile_1", "t_dat_iec870_load_profile_2"}) {
    AddProfile(*readings, table, meter, "2026-03-10 01:00:00", 42);
  }
  AddProfile(*readings, "t_dat_iec870_load_profile_3", meter, "2026-03-10 00:00:00", 42);
  AddLog(*readings, meter, "2026-03-10 10:05:00", "Lectura OK");
}

QStringList Ids(const Env& env, const std::string& column, const std::string& table) {
  QStringList out;
  for (const QStringList& row : Rows(env.config, "SELECT " + column + " FROM " + table + " ORDER BY rowid")) {
    out << row[0];
  }
  return out;
}

QStringList MeterIds(const Env& env) { return Ids(env, "id_cnt", "t_meter_params_iec870"); }

// The configuration's identifier columns declared as the service's own copy declares them,
// text keys the database never assigns.
void TextKeys(Env& env) {
  auto conn = OpenFile(env.config);
  for (const auto& [table, key] : {std::pair{"t_Calvastro3_groups", "COD_ID_GROUP"},
                                   std::pair{"t_Calvastro3_connections", "COD_ID_CONX"},
                                   std::pair{"t_meter_params_iec870", "id_cnt"}}) {
    const std::string t = table;
    std::string sql = Value(env.config, "SELECT sql FROM sqlite_master WHERE name = ?", {t}).toStdString();
    const std::string integerKey = std::string(key) + " INTEGER PRIMARY KEY";
    QVERIFY(sql.find(integerKey) != std::string::npos);
    sql.replace(sql.find(integerKey), integerKey.size(), std::string(key) + " TEXT NOT NULL UNIQUE PRIMARY KEY");
    conn->Execute("ALTER TABLE " + t + " RENAME TO old_rows");
    conn->Execute(sql);
    conn->Execute("INSERT INTO " + t + " SELECT * FROM old_rows");
    conn->Execute("DROP TABLE old_rows");
  }
}

// The program's record of identifiers as a configuration backup holds it, made when plants up
// to 3, connections up to 7 and meters up to 21 had been given.
void RestoredRecord(Env& env) {
  Exec(env.config,
       "CREATE TABLE t_Calvastro3Console_ids (id_table TEXT NOT NULL PRIMARY KEY, highest INTEGER NOT NULL);"
       "INSERT INTO t_Calvastro3Console_ids VALUES ('t_Calvastro3_groups', 3), ('t_Calvastro3_connections', 7), "
       "('t_meter_params_iec870', 21);");
}

// A new row and the identifier it must get, with what was there before.
struct NewIdCase {
  const char* name;
  std::function<void(Env&)> before;  // on the files, before the program starts
  std::function<void(Env&)> act;     // in the program: deletes, then adds the new row
  std::string column, table;
  QStringList ids;  // the table's identifiers afterwards
};

const std::vector<NewIdCase>& NewIdCases() {
  static const std::vector<NewIdCase> cases = {
      {"plant after the last plant was deleted", [](Env&) {},
       [](Env& e) {
         DeletePlant(e, "3 - Vacia");
         AddPlant(e, "Nueva");
       },
       "cod_id_group", "t_Calvastro3_groups", {"1", "2", "4"}},
      {"connection after the last connection was deleted", [](Env&) {},
       [](Env& e) {
         DeleteConnection(e, "7 - Linea_sur");
         AddConnection(e, "2 - Sur", "Nueva");
       },
       "cod_id_conx", "t_Calvastro3_connections", {"5", "6", "8"}},
      {"meter after the last meter was deleted", [](Env&) {},
       [](Env& e) {
         DeleteMeter(e, "2 - Sur", "21 - Contador_C");
         AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1));
       },
       "id_cnt", "t_meter_params_iec870", {"11", "12", "22"}},
      // Deleted by the program before it kept its record: what the service's files still hold.
      {"plant a state file is named after",
       [](Env& e) { CreateStateFile(e.StateFile("9", "4"), {{"CON30", 0}}); },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "5"}},
      {"connection a state file is named after",
       [](Env& e) { CreateStateFile(e.StateFile("9", "4"), {{"CON30", 0}}); },
       [](Env& e) { AddConnection(e, "2 - Sur", "Nueva"); }, "cod_id_conx", "t_Calvastro3_connections",
       {"5", "6", "7", "10"}},
      {"meter a state file keeps rows of",
       [](Env& e) { WriteTries(e.StateFile("7", "2"), "2", {"21", "25"}, true); },
       [](Env& e) { AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1)); }, "id_cnt", "t_meter_params_iec870",
       {"11", "12", "21", "26"}},
      // Deleted before the program kept its record, leaving rows that still name it: a new
      // row given its identifier would take them over.
      {"plant a connection still names",
       [](Env& e) { Exec(e.config, "UPDATE t_Calvastro3_connections SET cod_id_group = '4' WHERE cod_id_conx = 7"); },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "5"}},
      {"plant a meter still names",
       [](Env& e) { Exec(e.config, "UPDATE t_meter_params_iec870 SET cod_id_group = '4' WHERE id_cnt = 21"); },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "5"}},
      {"connection a meter still names",
       [](Env& e) { Exec(e.config, "UPDATE t_meter_params_iec870 SET cod_id_conx = '8' WHERE id_cnt = 21"); },
       [](Env& e) { AddConnection(e, "2 - Sur", "Nueva"); }, "cod_id_conx", "t_Calvastro3_connections",
       {"5", "6", "7", "9"}},
      {"plant, text keys", TextKeys, [](Env& e) { AddPlant(e, "Nueva"); }, "typeof(cod_id_group) || cod_id_group",
       "t_Calvastro3_groups", {"text1", "text2", "text3", "text4"}},
      {"connection, text keys", TextKeys, [](Env& e) { AddConnection(e, "2 - Sur", "Nueva"); },
       "typeof(cod_id_conx) || cod_id_conx", "t_Calvastro3_connections", {"text5", "text6", "text7", "text8"}},
      {"meter, text keys", TextKeys, [](Env& e) { AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1)); },
       "typeof(id_cnt) || id_cnt", "t_meter_params_iec870", {"text11", "text12", "text21", "text22"}},
      {"meter with readings",
       [](Env& e) { AddLog(*OpenFile(e.readings), "31", "2026-03-09 10:05:00", "Lectura OK"); },
       [](Env& e) { AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1)); }, "id_cnt", "t_meter_params_iec870",
       {"11", "12", "21", "32"}},
      {"plant a report state file is named after",
       [](Env& e) { test::WriteFile((e.common + "/Autoreport_6.sqlite3").toStdString(), ""); },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "7"}},
      // The configuration restored from a backup, with the program's record as it was then:
      // what the service's files hold of what was added since is looked at all the same.
      {"plant a state file is named after, record restored",
       [](Env& e) {
         RestoredRecord(e);
         CreateStateFile(e.StateFile("9", "4"), {{"CON30", 0}});
       },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "5"}},
      {"plant a report state file is named after, record restored",
       [](Env& e) {
         RestoredRecord(e);
         test::WriteFile((e.common + "/Autoreport_6.sqlite3").toStdString(), "");
       },
       [](Env& e) { AddPlant(e, "Nueva"); }, "cod_id_group", "t_Calvastro3_groups", {"1", "2", "3", "7"}},
      {"connection a state file is named after, record restored",
       [](Env& e) {
         RestoredRecord(e);
         CreateStateFile(e.StateFile("9", "4"), {{"CON30", 0}});
       },
       [](Env& e) { AddConnection(e, "2 - Sur", "Nueva"); }, "cod_id_conx", "t_Calvastro3_connections",
       {"5", "6", "7", "10"}},
      {"meter a state file keeps rows of, record restored",
       [](Env& e) {
         RestoredRecord(e);
         WriteTries(e.StateFile("7", "2"), "2", {"21", "25"}, true);
       },
       [](Env& e) { AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1)); }, "id_cnt", "t_meter_params_iec870",
       {"11", "12", "21", "26"}},
      {"meter with readings, record restored",
       [](Env& e) {
         RestoredRecord(e);
         AddLog(*OpenFile(e.readings), "31", "2026-03-09 10:05:00", "Lectura OK");
       },
       [](Env& e) { AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1)); }, "id_cnt", "t_meter_params_iec870",
       {"11", "12", "21", "32"}},
      // As it happens: a meter added and read, then the configuration restored from a backup
      // made before it; the next meter added does not take over its readings and progress.
      {"meter added and read before a backup was restored", [](Env&) {},
       [](Env& e) {
         AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1));
         QCOMPARE(MeterIds(e), (QStringList{"11", "12", "21", "22"}));
         WriteTries(e.StateFile("7", "2"), "2", {"22"}, true);
         AddLog(*OpenFile(e.readings), "22", "2026-03-10 10:05:00", "Lectura OK");
         Exec(e.config,
              "DELETE FROM t_meter_params_iec870 WHERE id_cnt = 22;"
              "UPDATE t_Calvastro3Console_ids SET highest = 21 WHERE id_table = 't_meter_params_iec870';");
         AddMeter(e, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 2));
       },
       "id_cnt", "t_meter_params_iec870", {"11", "12", "21", "23"}},
  };
  return cases;
}

// "<table> <key>" for every row of both tables that the file holds.
QStringList StateRows(const QString& path) {
  QStringList out;
  for (const char* table : {"EmeterData", "PendingReadings"}) {
    if (Count(path, "SELECT * FROM sqlite_master WHERE name = ?", {std::string(table)}) == 0) continue;
    for (const QStringList& row : Rows(path, std::string("SELECT cod_id_unique FROM ") + table)) {
      out << QString::fromLatin1(table) + " " + row[0];
    }
  }
  out.sort();
  return out;
}

QStringList Without(QStringList rows, const QStringList& meters) {
  for (const QString& m : meters) {
    rows.removeAll("EmeterData CON" + m);
    rows.removeAll("PendingReadings CON" + m);
  }
  return rows;
}

QByteArray Bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct DeletionCase {
  const char* name;
  std::function<void(Env&)> act;  // opens the window and deletes, answering Yes
  std::string configLeft;         // counts 0 rows once the configuration deletion is done
  QStringList goneNorth;          // meters whose rows leave IEC870_5_1 (plant 1's connection 5)
  QStringList goneSouth;          // meters whose rows leave IEC870_7_2 (plant 2's connection 7)
  QString notCleared;             // the sentence when IEC870_5_1 cannot be changed; %1 is the file
};

// On the sample with meter 22 of plant 2 added on plant 1's connection 5: the service reads it
// under plant 1, so its rows are in plant 1's file.
const std::vector<DeletionCase>& DeletionCases() {
  static const std::vector<DeletionCase> cases = {
      {"meter",
       [](Env& e) { DeleteMeter(e, "1 - Norte", "12 - Contador_B"); },
       "SELECT * FROM t_meter_params_iec870 WHERE id_cnt = 12",
       {"12"},
       {},
       "Meter 12 is deleted, but its saved progress could not be cleared from %1."},
      {"connection",
       [](Env& e) { DeleteConnection(e, "5 - Linea_norte"); },
       "SELECT * FROM t_Calvastro3_connections WHERE cod_id_conx = 5",
       {"11", "12", "22"},
       {},
       "Connection 5 is deleted, but the saved progress of meters 11, 12 and 22 could not be cleared from %1."},
      {"plant",
       [](Env& e) { DeletePlant(e, "1 - Norte"); },
       "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 1",
       {"11", "12", "22"},
       {},
       "Plant 1 is deleted, but the saved progress of meters 11, 12 and 22 could not be cleared from %1."},
      {"plant with a meter on another plant's connection",
       [](Env& e) { DeletePlant(e, "2 - Sur"); },
       "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 2",
       {"22"},
       {"21"},
       "Plant 2 is deleted, but the saved progress of meter 22 could not be cleared from %1."},
  };
  return cases;
}

// How plant 1's state file IEC870_5_1 stands when the deletion comes.
const char* const kFileStates[] = {"as the service keeps it", "older, without the spool", "none yet",
                                   "locked by another program", "not a database"};

}  // namespace

class DeletionStateTest : public QObject {
  Q_OBJECT

 private slots:
  void deletedMetersLeaveNoRowBehind_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("state");
    for (std::size_t i = 0; i < DeletionCases().size(); ++i) {
      for (const char* state : kFileStates) {
        QTest::newRow(qPrintable(QString("%1, file %2").arg(DeletionCases()[i].name, state)))
            << static_cast<int>(i) << QString(state);
      }
    }
  }
  void deletedMetersLeaveNoRowBehind() {
    QFETCH(int, index);
    QFETCH(QString, state);
    const DeletionCase& c = DeletionCases()[static_cast<std::size_t>(index)];
    Env env;
    Exec(env.config,
         "INSERT INTO t_meter_params_iec870 (id_cnt, cod_id_conx, cod_id_group, description, direnlace, pm, password) "
         "VALUES (22, '5', '2', 'Contador_D', 4, 1, 7)");
    const QString north = env.StateFile("5", "1");
    const QString south = env.StateFile("7", "2");
    MakeStateFile(north, "1", {"11", "12", "22"}, state != "older, without the spool");
    MakeStateFile(south, "2", {"21"}, true);
    const QStringList northBefore = StateRows(north);
    const QStringList southBefore = StateRows(south);
    if (state == "none yet") QFile::remove(north);
    if (state == "not a database") test::WriteFile(north.toStdString(), std::string(4096, 'x'));
    const QByteArray northBytes = Bytes(north);
    std::unique_ptr<db::Connection> holder;
    if (state == "locked by another program") {
      holder = OpenFile(north);
      holder->Execute("BEGIN EXCLUSIVE");
    }

    TCalvastro3& main = env.Start();
    // The lock is held for the whole test: no wait for it to go.
    main.StateFileBusyMs = 0;
    env.hooks.answers = {true};
    c.act(env);

    QCOMPARE(env.hooks.questions.size(), 1);
    QCOMPARE(Count(env.config, c.configLeft), 0);
    const bool blocked = holder != nullptr || state == "not a database";
    if (blocked) {
      QCOMPARE(env.hooks.shown.size(), std::size_t{1});
      QCOMPARE(env.hooks.shown[0].kind, Shown::Error);
      QCOMPARE(env.hooks.shown[0].text, c.notCleared.arg(north));
      const QString detail = env.hooks.shown[0].detail;
      QVERIFY2(detail.contains(holder ? "locked" : "not a database"), qPrintable(detail));
    } else {
      QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    }
    QCOMPARE(StateRows(south), Without(southBefore, c.goneSouth));
    if (state == "none yet") {
      QVERIFY(!QFile::exists(north));
    } else if (blocked) {
      holder.reset();
      QCOMPARE(Bytes(north), northBytes);
    } else {
      const QStringList after = StateRows(north);
      QCOMPARE(after, Without(northBefore, c.goneNorth));
      QVERIFY(after.size() < northBefore.size());
    }
    QCOMPARE(OpenHandlesTo(north), 0);
    QCOMPARE(OpenHandlesTo(south), 0);
  }

  // A meter deleted while the service reads it: the try under way ends after the deletion and
  // writes its progress and readings back under the old identifier. The next meter added gets
  // an identifier of its own, starts from its own dates and has none of those rows; so does the
  // one after it, once that one is deleted too and nothing of it is left anywhere.
  void aNewMeterNeverTakesUpADeletedOne() {
    Env env;
    const QString south = env.StateFile("7", "2");
    MakeStateFile(south, "2", {"21"}, true);
    env.Start();
    env.hooks.answers = {true, true};
    DeleteMeter(env, "2 - Sur", "21 - Contador_C");
    QCOMPARE(StateRows(south), QStringList());
    LateWriteBack(env, south, "2", "21");

    AddMeter(env, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 1));
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(MeterIds(env), (QStringList{"11", "12", "22"}));
    QCOMPARE(Value(env.config, "SELECT fecha_inicio || ' ' || fecha_fin FROM t_meter_params_iec870 WHERE id_cnt = 22"),
             QString("01/03/2026 31/12/2026"));
    QCOMPARE(StateRows(south), (QStringList{"EmeterData CON21", "PendingReadings CON21"}));
    QCOMPARE(RowsOfMeterAnywhere(env, "22"), 0);
    QCOMPARE(RowsOfMeterAnywhere(env, "21"), 4);

    DeleteMeter(env, "2 - Sur", "22 - Nuevo");
    AddMeter(env, "2 - Sur", "7 - Linea_sur", QDate(2026, 3, 2));
    QCOMPARE(MeterIds(env), (QStringList{"11", "12", "23"}));
  }

  void newRowsGetIdentifiersNeverGivenBefore_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < NewIdCases().size(); ++i) {
      QTest::newRow(NewIdCases()[i].name) << static_cast<int>(i);
    }
  }
  void newRowsGetIdentifiersNeverGivenBefore() {
    QFETCH(int, index);
    const NewIdCase& c = NewIdCases()[static_cast<std::size_t>(index)];
    Env env;
    c.before(env);
    env.Start();
    env.hooks.answers = {true};
    c.act(env);
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(Ids(env, c.column, c.table), c.ids);
  }
};

QTEST_MAIN(DeletionStateTest)
#include "mgmt_deletion_state_test.moc"
