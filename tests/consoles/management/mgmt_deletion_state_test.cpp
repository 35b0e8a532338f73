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
void MakeStateFile(const QString& path, const QString& plant, const QStringList& meters, bool spool) {
  QFile::remove(path);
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
};

QTEST_MAIN(DeletionStateTest)
#include "mgmt_deletion_state_test.moc"
