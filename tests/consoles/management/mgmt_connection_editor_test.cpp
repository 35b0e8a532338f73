// The connection editor: TCP/IP and GSM connections created, loaded, changed and deleted,
// with the checks of hours, days and the plant.
#include <QTest>

#include "management/connection_editor.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TEditarConexiones;

namespace {

void OpenEditor(Env& env, std::function<void(TEditarConexiones&)> drive) {
  OpenThroughMenu(env, "GestionarConexiones1", std::move(drive));
}

const std::string kColumns =
    "cod_id_group, conx_name, conx_info, hora_inicio, hora_fin, fwd_enabled, local_fwd_id, tipo_conx, protocolo_conx, "
    "conx_params, conx_activa, timeout, framepause, fulllog, readdayslimit, endpause";

std::vector<QStringList> ConnectionRow(const Env& env, const std::string& id) {
  return Rows(env.config, "SELECT " + kColumns + " FROM t_Calvastro3_connections WHERE cod_id_conx = ?", {id});
}

bool Shows(QWidget* w) { return w->isVisibleTo(w->window()); }

}  // namespace

class ConnectionEditorTest : public QObject {
  Q_OBJECT

 private slots:
  void opensWithItsLists() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      QCOMPARE(w.windowTitle(), QString("EditarConexiones"));
      QCOMPARE(Items(w.ComboBoxAccionConexiones), (QStringList{"Nueva", "Editar", "Borrar"}));
      QCOMPARE(Items(w.ComboBoxPlanta), (QStringList{"1 - Norte", "2 - Sur", "3 - Vacia"}));
      QCOMPARE(Items(w.ComboBoxConexionConexiones), (QStringList{"5 - Linea_norte", "6 - Modem_norte", "7 - Linea_sur"}));
      QCOMPARE(w.ComboBoxPlanta->lineEdit()->placeholderText(), QString("Seleccionar Planta"));
      QCOMPARE(w.EditHoraInicio->text(), QString("00:00"));
      QCOMPARE(w.EditHoraFin->placeholderText(), QString("Formato hh:mm"));
      QCOMPARE(w.ComboBoxTipoConexion->currentText(), QString("TCP/IP"));
      QCOMPARE(w.EditReadDaysLimit->text(), QString("10"));
      QCOMPARE(w.ComboBoxPuertoCOM->count(), 30);
      QCOMPARE(w.ComboBoxPuertoCOM->itemText(29), QString("COM30"));
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("COM1"));
      QCOMPARE(w.ComboBoxVelocidad->currentText(), QString("9600"));
      QCOMPARE(w.ComboBoxBits->currentText(), QString("8"));
      QCOMPARE(Items(w.ComboBoxParidad), (QStringList{"N", "O", "E", "M", "S"}));
      QCOMPARE(w.ComboBoxParidad->currentText(), QString("N"));
      QVERIFY(Shows(w.GroupBoxTCPIP));
      QVERIFY(Shows(w.GroupBoxGSM));
      QVERIFY(!w.ButtonAccionSobreConexion->isEnabled());
      QCOMPARE(w.ButtonAccionSobreConexion->text(), QString("Crear Conexion"));
    });
  }

  void nuevaTcpIp() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      QCOMPARE(w.ButtonAccionSobreConexion->text(), QString("Crear Conexión"));
      QVERIFY(!w.ComboBoxConexionConexiones->isEnabled());
      QVERIFY(Shows(w.GroupBoxTCPIP));
      QVERIFY(!Shows(w.GroupBoxGSM));
      Type(w.EditNombreConexion, "Linea 3");
      Pick(w.ComboBoxPlanta, "2 - Sur");
      Type(w.EditHoraInicio, "7:30");
      Type(w.EditHoraFin, "18:00");
      Type(w.EditIP, "10.3.3.3");
      Type(w.EditPuerto, "4003");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(ConnectionRow(env, "8"), (std::vector<QStringList>{{"2", "Linea_3", "", "7:30", "18:00", "0", "0", "1", "2",
                                                                 "10.3.3.3:4003", "1", "10000", "1000", "1", "10", ""}}));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  void nuevaGsm() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Pick(w.ComboBoxTipoConexion, "GSM");
      QVERIFY(!Shows(w.GroupBoxTCPIP));
      QVERIFY(Shows(w.GroupBoxGSM));
      Type(w.EditNombreConexion, "Modem");
      Pick(w.ComboBoxPlanta, "3 - Vacia");
      Pick(w.ComboBoxPuertoCOM, "COM3");
      Pick(w.ComboBoxVelocidad, "14400");
      Pick(w.ComboBoxBits, "8");
      Pick(w.ComboBoxParidad, "E");
      Type(w.EditNumeroTelefonoGSM, "612345678");
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config, "SELECT tipo_conx || '|' || conx_params || '|' || hora_inicio || '|' || hora_fin "
                               "FROM t_Calvastro3_connections WHERE cod_id_conx = 8"),
             QString("9|COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60|00:00|00:00"));
  }

  void daysAreKeptWithinOneAndNinety_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");
    QTest::newRow("default") << "10" << "10";
    QTest::newRow("zero") << "0" << "1";
    QTest::newRow("negative") << "-4" << "1";
    QTest::newRow("ninety") << "90" << "90";
    QTest::newRow("above") << "91" << "90";
  }
  void daysAreKeptWithinOneAndNinety() {
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    Env env;
    env.Start();
    OpenEditor(env, [typed](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditReadDaysLimit, typed);
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config, "SELECT readdayslimit FROM t_Calvastro3_connections WHERE cod_id_conx = 8"), stored);
  }

  // Each refused input writes nothing and leaves the window open.
  void badInputIsRefused_data() {
    QTest::addColumn<QString>("plant");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QString>("days");
    QTest::addColumn<QString>("message");
    QTest::newRow("start after end") << "1 - Norte" << "10:01" << "10:00" << "10"
                                     << "La hora de Inicio no puede ser mayor que la de Fin";
    QTest::newRow("not an hour") << "1 - Norte" << "25:00" << "10:00" << "10" << "'25:00' is not a valid time";
    QTest::newRow("days not a number") << "1 - Norte" << "00:00" << "00:00" << "diez"
                                       << "'diez' is not a valid integer value";
    QTest::newRow("no plant") << "" << "00:00" << "00:00" << "10" << "List index out of bounds (0)";
  }
  void badInputIsRefused() {
    QFETCH(QString, plant);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QString, days);
    QFETCH(QString, message);
    Env env;
    env.Start();
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      if (!plant.isEmpty()) Pick(w.ComboBoxPlanta, plant);
      Type(w.EditHoraInicio, start);
      Type(w.EditHoraFin, end);
      Type(w.EditReadDaysLimit, days);
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{message});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections"), 3);
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  // Loading a GSM connection splits its string; only the dial number's digits come back.
  void editarLoadsAndSaves() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      QCOMPARE(w.ButtonAccionSobreConexion->text(), QString("Guardar Cambios"));
      Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
      QCOMPARE(w.EditIP->text(), QString("10.1.1.1"));
      QCOMPARE(w.EditPuerto->text(), QString("4001"));
      QVERIFY(Shows(w.GroupBoxTCPIP));
      QVERIFY(!Shows(w.GroupBoxGSM));
      Pick(w.ComboBoxConexionConexiones, "6 - Modem_norte");
      QCOMPARE(w.EditNombreConexion->text(), QString("Modem_norte"));
      QCOMPARE(w.EditHoraInicio->text(), QString("08:00"));
      QCOMPARE(w.EditHoraFin->text(), QString("09:30"));
      QCOMPARE(w.ComboBoxPlanta->currentText(), QString("1"));
      QCOMPARE(w.ComboBoxTipoConexion->currentText(), QString("GSM"));
      QCOMPARE(w.EditReadDaysLimit->text(), QString("10"));
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("COM3"));
      QCOMPARE(w.ComboBoxVelocidad->currentText(), QString("14400"));
      QCOMPARE(w.ComboBoxBits->currentText(), QString("8"));
      QCOMPARE(w.ComboBoxParidad->currentText(), QString("E"));
      QCOMPARE(w.EditNumeroTelefonoGSM->text(), QString("612345678"));
      QVERIFY(!Shows(w.GroupBoxTCPIP));
      QVERIFY(Shows(w.GroupBoxGSM));
      Type(w.EditHoraFin, "10:00");
      Type(w.EditReadDaysLimit, "30");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(ConnectionRow(env, "6"),
             (std::vector<QStringList>{{"1", "Modem_norte", "", "08:00", "10:00", "0", "0", "9", "2",
                                        "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60", "1", "10000", "1000", "1",
                                        "30", "0"}}));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
  }

  // The plant a connection leaves stops reading it at the service's next check too.
  void aConnectionMovedToAnotherPlantMarksBoth() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "7 - Linea_sur");
      Pick(w.ComboBoxPlanta, "3 - Vacia");
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config, "SELECT cod_id_group FROM t_Calvastro3_connections WHERE cod_id_conx = 7"), QString("3"));
    QCOMPARE(env.Stamp("3"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
  }

  void aStringWithTooFewPiecesStopsTheLoading() {
    Env env;
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_params = '10.9.9.9' WHERE cod_id_conx = 5");
    env.Start();
    OpenEditor(env, [&env](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
      QCOMPARE(env.hooks.Texts(), QStringList{"List index out of bounds (1)"});
      QCOMPARE(w.EditNombreConexion->text(), QString("Linea_norte"));
      QCOMPARE(w.EditIP->text(), QString("10.9.9.9"));
      QCOMPARE(w.EditPuerto->text(), QString());
    });
  }

  // Only the connection row goes; its meters stay and the window stays open for more.
  void borrarDeletesOnlyTheConnection() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Borrar");
      QCOMPARE(w.ButtonAccionSobreConexion->text(), QString("Borrar Conexion"));
      QVERIFY(!w.EditNombreConexion->isEnabled());
      QVERIFY(!w.ComboBoxPlanta->isEnabled());
      QVERIFY(!w.EditHoraInicio->isEnabled());
      QVERIFY(!w.EditHoraFin->isEnabled());
      Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(w.isVisible());
      Pick(w.ComboBoxConexionConexiones, "7 - Linea_sur");
      Click(w.ButtonAccionSobreConexion);
      QCOMPARE(w.ComboBoxConexionConexiones->count(), 3);
    });
    QVERIFY(env.hooks.shown.empty());
    QCOMPARE(Rows(env.config, "SELECT cod_id_conx FROM t_Calvastro3_connections"), (std::vector<QStringList>{{"6"}}));
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE cod_id_conx IN ('5', '7')"), 3);
    QCOMPARE(env.Stamp("1"), QString(kOldStamp));
    QCOMPARE(env.Stamp("2"), QString(kOldStamp));
  }

  // A typed list text is a value, never a column: "cod_id_conx" names no connection.
  void aTypedColumnNameDeletesNothing() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Borrar");
      Type(w.ComboBoxConexionConexiones, "cod_id_conx");
      w.ButtonAccionSobreConexion->click();
    });
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections"), 3);
  }

  void valuesAreStoredAsTyped() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditIP, "host\"1'");
      Type(w.EditPuerto, "40\"01");
      Click(w.ButtonAccionSobreConexion);
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(Value(env.config, "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 8"),
             QString("host\"1':40\"01"));
  }

  void aTypeTypedByHandStoresAnEmptyString() {
    Env env;
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditIP, "10.0.0.1");
      Type(w.EditPuerto, "1");
      Type(w.ComboBoxTipoConexion, "Radio");
      QVERIFY(Shows(w.GroupBoxTCPIP));
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config, "SELECT tipo_conx || '|' || conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 8"),
             QString("1|"));
  }
};

QTEST_MAIN(ConnectionEditorTest)
#include "mgmt_connection_editor_test.moc"
