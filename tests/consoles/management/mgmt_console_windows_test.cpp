// The live console windows against the real service program on a port taken from the system,
// and the administrator console's service buttons against the systemd stand-in on a private
// bus: plant and thread lists, following a live log and stopping, the console of a meter's
// connection opened from the main window, and windows that close while requests still run.
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <memory>

#include "consoles/support/service_program.h"
#include "consoles/support/wait.h"
#include "management/console_windows.h"
#include "mgmt_fixture.h"
#include "private_systemd.h"
#include "support/free_port.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TFormConsola2;
using mgmt::TFormConsolaPlanta;
using test::WaitFor;

namespace {

const QString kStars(58, QLatin1Char('*'));
const QString kRule(51, QLatin1Char('-'));
const QString kUnit = QStringLiteral("Calvastro3.service");

bool HasLine(const mgmt::TConsoleForm& w, const QString& line) { return w.MemoLines().contains(line); }

int CountLines(const mgmt::TConsoleForm& w, const QString& part) {
  int n = 0;
  for (const QString& l : w.MemoLines()) n += l.contains(part) ? 1 : 0;
  return n;
}

// The lines from the last one equal to `line` on.
QStringList From(const mgmt::TConsoleForm& w, const QString& line) {
  const QStringList all = w.MemoLines();
  const int at = all.lastIndexOf(line);
  return at < 0 ? QStringList() : all.mid(at);
}

QStringList Tail(const mgmt::TConsoleForm& w, int n) {
  const QStringList all = w.MemoLines();
  return all.mid(std::max<qsizetype>(0, all.size() - n));
}

QStringList ServiceInfo(const QString& state) {
  return {kStars, "Para usar las funciones de control del servicio recuerde iniciar el programa como administrador",
          "Calvastro3 Estado : " + state, kStars};
}

// Clicks a service button and returns the state lines written once systemd has answered.
QStringList ClickForState(mgmt::TConsoleForm& w, QPushButton* button) {
  const int before = CountLines(w, "Calvastro3 Estado : ");
  Click(button);
  if (!WaitFor([&] { return CountLines(w, "Calvastro3 Estado : ") > before; })) return {"(no state line)"};
  return Tail(w, 4);
}

}  // namespace

class ConsoleWindowsTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<test::ServiceProgram> service_;
  std::unique_ptr<PrivateSystemd> bus_;

  mgmt::TConsoleSettings Settings() const {
    mgmt::TConsoleSettings s;
    s.sPuertoInstancia = static_cast<quint16>(service_->Port());
    s.bus = bus_->Address();
    return s;
  }

  // The management program on the service's own configuration database.
  struct Program {
    test::TempDir dir;
    RecordingHooks hooks;
    std::unique_ptr<mgmt::TConsoleWindows> consoles;
    std::unique_ptr<TCalvastro3> main;
  };
  std::unique_ptr<Program> StartProgram() const {
    auto p = std::make_unique<Program>();
    const QString root = QString::fromStdString(p->dir.path());
    for (const std::string& s : kReadingsTables) Exec(root + "/readings.sqlite3", s);
    const QString ini = root + "/Calvastro3Console.ini";
    test::WriteFile(ini.toStdString(),
                    "[BaseDatos]\nRutaGeneral=" + service_->Dir().path() + "/\nRutaBDConfig=" +
                        (service_->Dir() / "config.sqlite3") + "\nRutaBDLecturas=" + root.toStdString() +
                        "/readings.sqlite3\n");
    p->consoles = std::make_unique<mgmt::TConsoleWindows>(Settings());
    p->main = mgmt::StartProgram(ini, p->hooks, *p->consoles);
    return p;
  }

 private slots:
  void initTestCase() {
    service_ = std::make_unique<test::ServiceProgram>();
    QVERIFY2(service_->Port() != 0, "the service did not start");
    QVERIFY(service_->WaitForPlants());
    bus_ = std::make_unique<PrivateSystemd>();
    QVERIFY2(bus_->Ready(), "the private bus with the systemd stand-in did not come up");
  }
  void cleanupTestCase() {
    bus_.reset();
    service_.reset();
  }

  void adminConsoleListsPlantsAndThreadsAndFollowsALog() {
    TFormConsola2 w(Settings());
    w.show();
    QCOMPARE(w.MemoLines(), QStringList{""});
    for (QPushButton* b : {w.ButtonServiceInfo, w.ButtonServiceStop, w.ButtonServiceStart, w.ButtonConnect}) {
      QVERIFY(b->isEnabled());
    }
    for (QPushButton* b : {w.ButtonLeerObjectID, w.ButtonLeerThread, w.ButtonDetenerLectura}) QVERIFY(!b->isEnabled());
    QCOMPARE(w.ButtonConnect->text(), QString("Conect to calvastro thread"));

    Click(w.ButtonConnect);
    QVERIFY(WaitFor([&] { return w.ButtonLeerObjectID->isEnabled(); }));
    QStringList lines = w.MemoLines();
    QCOMPARE(lines.mid(0, 3), (QStringList{"", kStars, "obteniendo lista clientes..."}));
    QVERIFY2(lines[3].startsWith("Calvastro3 Version "), qPrintable(lines[3]));
    QCOMPARE(lines.mid(4, 4)[1], QString("objectID  : Calvastro3"));
    QCOMPARE(lines.mid(8), (QStringList{"--------", "objectID  : 1", "txt (Solar plant north)", "Name North_Farm",
                                        "--------", "objectID  : 2", "txt (Wind plant south)", "Name South_Farm",
                                        "--------", "objectID  : 3", "txt (Plant switched off)", "Name East_Farm"}));
    // The last plant is proposed; this one is switched off, so it has no threads to read.
    QCOMPARE(w.Edit1->text(), QString("3"));
    Click(w.ButtonLeerObjectID);
    QVERIFY(WaitFor([&] { return HasLine(w, "SDisabled  "); }));
    QCOMPARE(From(w, kStars), (QStringList{kStars, "obteniendo threads del  cliente ...3", "SDisabled  "}));
    QVERIFY(!w.ButtonLeerThread->isEnabled());

    Type(w.Edit1, "Calvastro3");
    Click(w.ButtonLeerObjectID);
    QVERIFY(WaitFor([&] { return w.ButtonLeerThread->isEnabled(); }));
    QCOMPARE(From(w, kStars).mid(0, 7), (QStringList{kStars, "obteniendo threads del  cliente ...Calvastro3", "--------",
                                                     "objectID  : DBSync", "txt (Config DB Sync thread)",
                                                     "Name SQLConfig", "--------"}));
    QCOMPARE(w.Edit2->text(), QString("MemInfo_ID:MeminfoThread"));

    // The command server logs every connection, so new lines come while the log is followed.
    Type(w.Edit2, "Console_ID:ConsoleServer");
    Click(w.ButtonLeerThread);
    QVERIFY(!w.ButtonLeerThread->isEnabled());
    QVERIFY(w.ButtonDetenerLectura->isEnabled());
    QCOMPARE(From(w, kStars), (QStringList{kStars, "obteniendo datos del thread ...Console_ID:ConsoleServer"}));
    QVERIFY(WaitFor([&] { return HasLine(w, " Thread status  : SRunning"); }));
    const QString knock = "Disconnection being made - 127.0.0.1";
    QVERIFY(WaitFor([&] { return CountLines(w, knock) > 0; }));
    const int before = CountLines(w, knock);
    service_->Knock();
    QVERIFY(WaitFor([&] { return CountLines(w, knock) > before; }));

    Click(w.ButtonDetenerLectura);
    QVERIFY(WaitFor([&] { return w.ButtonLeerThread->isEnabled(); }));
    QCOMPARE(Tail(w, 2), (QStringList{kStars, " lectura detenida "}));
    QVERIFY(!w.ButtonDetenerLectura->isEnabled());
    QCOMPARE(w.GetReadStat(), false);
    // It can follow a log again.
    Click(w.ButtonLeerThread);
    QVERIFY(WaitFor([&] { return CountLines(w, " Thread status  : SRunning") == 2; }));
    w.close();
    QVERIFY(w.Released());
    QCOMPARE(CountLines(w, " lectura detenida "), 2);
  }

  void adminConsoleFromTheMenuControlsTheService() {
    bus_->SetUnit(kUnit, "loaded", "active");
    bus_->ClearCalls();
    auto p = StartProgram();
    p->hooks.Expect<TFormConsola2>([&](TFormConsola2& w) {
      QCOMPARE(w.sPathInstancia, QString::fromStdString(service_->Dir() / "Calvastro3"));
      QCOMPARE(ClickForState(w, w.ButtonServiceInfo), ServiceInfo("Running"));
      // The state is read right after the command: the service is on its way.
      QCOMPARE(ClickForState(w, w.ButtonServiceStop), ServiceInfo("Stopping"));
      QCOMPARE(ClickForState(w, w.ButtonServiceStart), ServiceInfo("Stopping"));
      bus_->Settle(kUnit);
      QCOMPARE(ClickForState(w, w.ButtonServiceStart), ServiceInfo("Starting"));
    });
    p->main->findChild<QAction*>("ConsolaAdministrador1")->trigger();
    QCOMPARE(p->hooks.titles, QStringList{"Consola"});
    QCOMPARE(p->hooks.drivers.size(), std::size_t{0});
    QCOMPARE(bus_->Calls(), (QStringList{"StopUnit " + kUnit + " replace", "StartUnit " + kUnit + " replace"}));
  }

  void withoutTheUnitTheServiceButtonsDoNothing() {
    bus_->ClearCalls();
    for (const QString& where : {bus_->NoBus(), bus_->Address()}) {
      mgmt::TConsoleSettings s = Settings();
      s.bus = where;
      s.sNombreInstancia = "Calvastro3";
      if (where == bus_->Address()) bus_->SetUnit(kUnit, "not-found", "inactive");
      TFormConsola2 w(s);
      QCOMPARE(ClickForState(w, w.ButtonServiceStart), ServiceInfo("Unknown"));
      QCOMPARE(ClickForState(w, w.ButtonServiceStop), ServiceInfo("Unknown"));
    }
    QCOMPARE(bus_->Calls(), QStringList());
  }

  // systemd answers every call 3 s late: the click returns at once, the window's event loop
  // keeps turning, and the state is written when the answer comes.
  void aSlowSystemdLeavesTheWindowResponsive() {
    bus_->SetUnit(kUnit, "loaded", "active");
    bus_->SetDelay(3000);
    struct Restore {
      PrivateSystemd& bus;
      ~Restore() { bus.SetDelay(0); }
    } restore{*bus_};
    TFormConsola2 w(Settings());
    w.show();
    int ticks = 0;
    QTimer tick;
    tick.setInterval(50);
    connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start();
    QElapsedTimer clock;
    clock.start();
    Click(w.ButtonServiceInfo);
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(CountLines(w, "Estado"), 0);
    QVERIFY(WaitFor([&] { return HasLine(w, "Calvastro3 Estado : Running"); }));
    // Two calls of 3 s each (the unit, then its state) went by while the window was served.
    QVERIFY2(ticks >= 20, qPrintable(QString::number(ticks)));
    QCOMPARE(Tail(w, 4), ServiceInfo("Running"));
  }

  void connectionConsoleOfAMeterFromTheMenu() {
    auto p = StartProgram();
    TCalvastro3& main = *p->main;
    QCOMPARE(main.SelectedPlantText(), QString("1 - North Farm"));
    main.StringGridContadores->selectRow(0);
    QCOMPARE(main.SelectedMeterCell(TCalvastro3::kColConx), QString("1"));
    // The service knows the reader by its connection's name with the blank made "_".
    const QString key = "North_line_ID:1";
    p->hooks.Expect<TFormConsolaPlanta>([&](TFormConsolaPlanta& w) {
      QCOMPARE(w.PlantId(), QString("1"));
      QCOMPARE(w.ThreadKey(), key);
      QCOMPARE(w.MemoLines().mid(0, 7), (QStringList{"", kStars, key, kStars, "obteniendo lista clientes...", kStars,
                                                     "obteniendo datos del thread ..." + key}));
      QVERIFY(!w.ButtonVerLog->isEnabled());
      QVERIFY(w.ButtonDetener->isEnabled());
      QVERIFY(WaitFor([&] { return HasLine(w, " Thread status  : SRunning"); }));
      QVERIFY(WaitFor([&] { return CountLines(w, "Calvastro3 Version ") == 1; }));
      // The reader's ring lines follow its header.
      QVERIFY(WaitFor([&] {
        const QStringList after = From(w, kRule);
        return std::count_if(after.begin() + 1, after.end(),
                             [](const QString& l) { return !l.startsWith("Calvastro3 Version "); }) > 0;
      }));

      Click(w.ButtonDetener);
      QVERIFY(WaitFor([&] { return w.ButtonVerLog->isEnabled(); }));
      QCOMPARE(Tail(w, 2), (QStringList{kStars, " lectura detenida "}));
      QVERIFY(!w.ButtonDetener->isEnabled());

      // Again, and closed while both requests run: the window waits for them.
      Click(w.ButtonVerLog);
      QCOMPARE(CountLines(w, "obteniendo lista clientes..."), 2);
      w.reject();
      QVERIFY(w.Released());
      QCOMPARE(CountLines(w, " Thread status  : SRunning"), 2);
      QCOMPARE(CountLines(w, "Calvastro3 Version "), 2);
      QCOMPARE(Tail(w, 2), (QStringList{kStars, " lectura detenida "}));
    });
    main.findChild<QAction*>("MostrarConsola1")->trigger();
    QCOMPARE(p->hooks.titles, QStringList{"Consola. Planta: 1 - North Farm. Contador: North main meter"});
    QCOMPARE(p->hooks.drivers.size(), std::size_t{0});
    QVERIFY2(p->hooks.shown.empty(), qPrintable(p->hooks.Texts().join(" | ")));
  }

  void connectionConsoleOpensOnlyOnAConnection() {
    auto p = StartProgram();
    QVERIFY(p->consoles->CreatePlantConsole(p->main.get(), {"1", "", ""}) == nullptr);
    QVERIFY(p->consoles->CreatePlantConsole(p->main.get(), {"", "1", "1"}) == nullptr);
  }

  // The connection's identifier is a value, whatever it holds: here one that is also the name
  // of a column, which as quoted text in the statement would have matched every row, and one
  // with a blank in it.
  void connectionNameComesFromTheConnectionsRow() {
    test::TempDir dir;
    const QString file = QString::fromStdString(dir / "config.sqlite3");
    Exec(file,
         "CREATE TABLE t_Calvastro3_connections (COD_ID_CONX TEXT, COD_ID_GROUP TEXT, CONX_NAME TEXT);"
         "INSERT INTO t_Calvastro3_connections VALUES ('conx_name', 'P1', 'Línea 1');"
         "INSERT INTO t_Calvastro3_connections VALUES ('C9', 'P1', 'Other');"
         "INSERT INTO t_Calvastro3_connections VALUES ('C 8', 'P1', 'Dos');");
    const auto config = OpenFile(file);
    test::BoundPort closed;  // bound, never listening: every request is refused
    mgmt::TConsoleSettings s = Settings();
    s.sPuertoInstancia = static_cast<quint16>(closed.port());
    for (const auto& [conx, key] : {std::pair{"conx_name", "L_nea_1_ID:conx_name"}, std::pair{"C7", "_ID:C7"},
                                   // A blank would split the command: the key goes as the port shows it.
                                   std::pair{"C 8", "Dos_ID:C?8"}}) {
      TFormConsolaPlanta w(*config, {"P1", "M1", conx}, s);
      QCOMPARE(w.ThreadKey(), QString(key));
      QCOMPARE(w.MemoLines().mid(0, 3), (QStringList{"", kStars, key}));
      // Refused: the reader shows its header without a status and ends.
      QVERIFY(WaitFor([&] { return w.ButtonVerLog->isEnabled(); }));
      QVERIFY(HasLine(w, " Thread status  : "));
      QVERIFY(WaitFor([&] { return CountLines(w, "Connection refused") == 1; }));
    }
  }

  void closingMidRequestWaitsForEveryHandBack() {
    {
      TFormConsola2 w(Settings());
      w.show();
      Click(w.ButtonConnect);
      w.close();
      QVERIFY(w.Released());
      QCOMPARE(w.Edit1->text(), QString("3"));
      QVERIFY(HasLine(w, "Name East_Farm"));
    }
    {
      TFormConsola2 w(Settings());
      w.show();
      Click(w.ButtonConnect);
      QVERIFY(WaitFor([&] { return w.ButtonLeerObjectID->isEnabled(); }));
      Type(w.Edit1, "1");
      Click(w.ButtonLeerObjectID);
      QVERIFY(WaitFor([&] { return w.ButtonLeerThread->isEnabled(); }));
      Type(w.Edit2, "North_line_ID:1");
      // A reader and two list requests under way.
      Click(w.ButtonLeerThread);
      Click(w.ButtonConnect);
      Click(w.ButtonLeerObjectID);
      w.close();
      QVERIFY(w.Released());
      QVERIFY(HasLine(w, " lectura detenida "));
      QCOMPARE(CountLines(w, "Name East_Farm"), 2);
      QCOMPARE(CountLines(w, "Name North_line"), 2);
    }
    // Gone without being closed: the window still waits for its requests before it goes.
    for (int i = 0; i < 3; ++i) {
      const auto config = OpenFile(QString::fromStdString(service_->Dir() / "config.sqlite3"));
      auto w = std::make_unique<TFormConsolaPlanta>(*config, mgmt::ConsoleTarget{"1", "1", "1"}, Settings());
      if (i > 0) QVERIFY(WaitFor([&] { return CountLines(*w, "Thread status") == 1; }));
      w.reset();
    }
  }
};

QTEST_MAIN(ConsoleWindowsTest)
#include "mgmt_console_windows_test.moc"
