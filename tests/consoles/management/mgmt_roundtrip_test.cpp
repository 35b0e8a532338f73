// The management program and the real service on one configuration database: a plant made in
// the program's editors is started by the running service once it reloads its configuration.
#include <QTest>

#include <chrono>
#include <thread>

#include "management/connection_editor.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "mgmt_fixture.h"
#include "support/console_client.h"
#include "support/free_port.h"
#include "support/program_runner.h"

using namespace calv;
using namespace calv::mgmttest;

class RoundTripTest : public QObject {
  Q_OBJECT

 private slots:
  // The steps run in a fixed order: the service is listening before the program starts, and each
  // editor picks what the one before it made ("1 - Ronda", then "1 - Linea"), so the plant, then
  // the connection, then the meter must be saved in turn before the reload.
  void aPlantMadeInTheProgramIsStartedByTheService() {
    Env env({Schema::Current, false, {}});
    // A port of 0 or less means no free loopback port was found, and the test stops there.
    const int consolePort = test::FreeLoopbackPort();
    QVERIFY(consolePort > 0);
    // The bound parameter fills the "?" with consolePort, so the service's console listens on the
    // port the client connects to later; the second row points the readings database at
    // readings.sqlite3.
    Exec(env.config,
         "INSERT INTO t_Calvastro3_instances VALUES ('1', 'Calvastro3', 'Round trip', '', ?, 0, 0, '', 0, 0);"
         "INSERT INTO t_Calvastro3_sql_config VALUES (1, 'Lecturas', '', 'readings.sqlite3', '', '', 0, 'DBSQLite');",
         {int64_t{consolePort}});
    // The settings file makes the service read its configuration from config.sqlite3 through the
    // DBSQLite driver.
    test::WriteFile(env.root.toStdString() + "/Calvastro3.ini",
                    "[SERVICE]\nID=Calvastro3\n[SQL]\nSQL_SERVER_TYPE=DBSQLite\nDATABASE=config.sqlite3\n");
    test::ProgramRunner service(env.dir);
    service.Start();
    // The program's editors are driven only after the service answers on the console port, so the
    // later reload reaches a running service.
    QVERIFY(service.WaitUntilListening(consolePort, 30));

    env.Start();
    // The program must open with no message windows; if any appear, their texts become the failure
    // message.
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    // Each Expect is registered before the action that opens its window, so the handler is in
    // place to fill and save the form when that window appears.
    env.hooks.Expect<mgmt::TEditarPlanta>([](mgmt::TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Nueva");
      Type(w.EditNombrePlanta, "Ronda");
      Type(w.EditNombrePropietario, "Prueba");
      Toggle(w.CheckBoxHabilitado);
      Click(w.ButtonAccionSobrePlanta);
    });
    env.main->findChild<QAction*>("GestionarPlantas1")->trigger();
    // The meter port is only written into the connection; nothing in this test listens on it.
    const int meterPort = test::FreeLoopbackPort();
    env.hooks.Expect<mgmt::TEditarConexiones>([meterPort](mgmt::TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Type(w.EditNombreConexion, "Linea");
      Pick(w.ComboBoxPlanta, "1 - Ronda");
      Type(w.EditIP, "127.0.0.1");
      Type(w.EditPuerto, QString::number(meterPort));
      Click(w.ButtonAccionSobreConexion);
    });
    env.main->findChild<QAction*>("GestionarConexiones1")->trigger();
    env.hooks.Expect<mgmt::TFormNuevaPlanta>([](mgmt::TFormNuevaPlanta& w) {
      Pick(w.ComboBoxPlanta, "1 - Ronda");
      Pick(w.ComboBoxConexion, "1 - Linea");
      Type(w.EditNombreCont, "Contador");
      Type(w.EditEnlace, "1");
      Type(w.EditPM, "1");
      Type(w.EditPass, "7");
      Click(w.ButtonAfegirNovaInst);
    });
    // The meter form opens from a button on the main window, not from a menu action like the two
    // editors before it.
    Click(env.main->ButtonNuevoContador);
    // Left with the editor's defaults, the meter is told to be one the service will not read;
    // the plant starts all the same.
    QCOMPARE(env.hooks.Texts(),
             QStringList{"Meter 1 - Contador is saved, but the service will not read it: its \"Fecha FinLecturas\" "
                         "10/03/2026 is not after its \"Fecha Inicio Lecturas\" 10/03/2026, so no day is left to read "
                         "it on; none of \"Curva Cuartihoraria\", \"Curva Horaria\", \"Curva Diaria\" and \"Cierre "
                         "Mensual\" is ticked."});
    // Any window that appeared without a matching Expect handler would be counted here.
    QCOMPARE(env.hooks.unexpectedWindows, 0);
    // After the save, the main grid holds exactly one entry.
    QCOMPARE(env.Grid().size(), std::size_t{1});

    test::ConsoleClient console;
    QVERIFY(!console.ConnectAndGreet(consolePort).empty());
    // The console takes commands only after Unlock; both Unlock and reload must answer exactly
    // "200 OK\r\n".
    QCOMPARE(QString::fromStdString(console.Unlock()), QString("200 OK\r\n"));
    QCOMPARE(QString::fromStdString(console.Command("reload")), QString("200 OK\r\n"));
    // If the line never appears, the whole service log is the failure message.
    QVERIFY2(service.WaitForLog("Starting Plant ID : 1 (Ronda)", 60),
             test::ReadFile(service.LogPath()).c_str());

    // The service must end on SIGTERM with exit status 0.
    service.Signal(SIGTERM);
    QCOMPARE(service.Wait(), 0);
  }
};

QTEST_MAIN(RoundTripTest)
#include "mgmt_roundtrip_test.moc"
