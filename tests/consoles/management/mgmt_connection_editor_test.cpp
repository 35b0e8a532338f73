// The connection editor: TCP/IP and GSM connections created, loaded, changed and deleted,
// with the checks of hours, days and the plant.
#include <QTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

// A pseudo-terminal, a character device as a serial port is; its far end is held open.
class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
      path_ = QString::fromLocal8Bit(::ptsname(master_));
  }
  ~Pty() {
    if (master_ >= 0) ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return !path_.isEmpty(); }
  const QString& path() const { return path_; }

 private:
  int master_;
  QString path_;
};

// A modem connection's string with the given dial command, on a port the machine lacks.
QString ModemParams(const QString& dial) { return "COM3,14400,8,E,1,2,AT&FE0," + dial + ",1,60"; }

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
      // The machine has no serial device: none is offered, and a name can be typed.
      QCOMPARE(w.ComboBoxPuertoCOM->count(), 0);
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString());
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
      Type(w.ComboBoxPuertoCOM, "ttyUSB3");
      Pick(w.ComboBoxVelocidad, "14400");
      Pick(w.ComboBoxBits, "8");
      Pick(w.ComboBoxParidad, "E");
      Type(w.EditNumeroTelefonoGSM, "612345678");
      QVERIFY(Shows(w.LabelDialCommand));
      QCOMPARE(w.LabelDialCommand->text(), QString("The modem will dial \"ATDT 612345678\"."));
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config,
                   "SELECT tipo_conx || '|' || conx_params || '|' || hora_inicio || '|' || hora_fin "
                   "FROM t_Calvastro3_connections WHERE cod_id_conx = 8"),
             QString("9|ttyUSB3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60|00:00|00:00"));
  }

  // The port list offers the machine's serial devices (links to pseudo-terminals stand in
  // for them here), in natural order, the first chosen; names that are no serial device, files
  // and dangling links are left out. A name typed by hand that the service cannot open below
  // /dev is kept as typed and refused by the save.
  void portListOffersTheMachinesSerialDevices() {
    Env env;
    std::vector<std::unique_ptr<Pty>> ptys;
    for (const char* name : {"ttyUSB0", "ttyS10", "ttyACM1", "ttyS2", "rfcomm0"}) {
      ptys.push_back(std::make_unique<Pty>());
      QVERIFY(ptys.back()->ok());
      QVERIFY(QFile::link(ptys.back()->path(), env.devices + "/" + name));
    }
    QVERIFY(QFile::link("/dev/null", env.devices + "/null"));
    QVERIFY(QFile::link(env.devices + "/gone", env.devices + "/ttyUSB9"));
    test::WriteFile((env.devices + "/ttyS7").toStdString(), "not a device");
    QCOMPARE(mgmt::SerialDeviceNames(env.devices), (QStringList{"rfcomm0", "ttyACM1", "ttyS2", "ttyS10", "ttyUSB0"}));

    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      QCOMPARE(Items(w.ComboBoxPuertoCOM), (QStringList{"rfcomm0", "ttyACM1", "ttyS2", "ttyS10", "ttyUSB0"}));
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("rfcomm0"));
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Type(w.EditNombreConexion, "Modem");
      Pick(w.ComboBoxPlanta, "3 - Vacia");
      Pick(w.ComboBoxTipoConexion, "GSM");
      Type(w.EditNumeroTelefonoGSM, "612345678");
      Type(w.ComboBoxPuertoCOM, "../tty,USB 7:");
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("../tty,USB 7:"));
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(w.isVisible());
      Pick(w.ComboBoxPuertoCOM, "ttyUSB0");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{"\"Puerto\" needs the name of a serial device below /dev, such as ttyUSB0: "
                                            "at most 64 letters, digits, \"_\", \".\" and \"-\", not starting with "
                                            "\".\"."});
    QCOMPARE(Value(env.config, "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 8"),
             QString("ttyUSB0,9600,8,N,1,2,AT&FE0,ATDT 612345678,1,60"));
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
      Type(w.EditNombreConexion, "Linea");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditIP, "10.0.0.1");
      Type(w.EditPuerto, "4000");
      Type(w.EditReadDaysLimit, typed);
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(Value(env.config, "SELECT readdayslimit FROM t_Calvastro3_connections WHERE cod_id_conx = 8"), stored);
  }

  // Each refused input writes nothing, leaves the window open, names its field in one message
  // and puts the focus on it. A row starts from a usable new connection of its link kind and
  // changes one field, which keeps every key typed into it.
  void badInputIsRefused_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::newRow("no name") << "TCP/IP" << "EditNombreConexion" << ""
                             << "¡Faltan datos! \"Nombre Conexion\" cannot be empty.";
    QTest::newRow("no plant") << "TCP/IP" << "ComboBoxPlanta" << ""
                              << "¡Faltan datos! \"Planta\" needs one of the plants of its list.";
    QTest::newRow("unknown plant") << "TCP/IP" << "ComboBoxPlanta" << "9"
                                   << "\"Planta\" needs one of the plants of its list; there is no plant 9.";
    QTest::newRow("start after end") << "TCP/IP" << "EditHoraInicio" << "22:01"
                                     << "La hora de Inicio no puede ser mayor que la de Fin";
    QTest::newRow("not an hour") << "TCP/IP" << "EditHoraInicio" << "25:00"
                                 << "\"Hora Inicio\" needs a time of day as hh:mm.";
    QTest::newRow("no end hour") << "TCP/IP" << "EditHoraFin" << ""
                                 << "¡Faltan datos! \"Hora Fin\" needs a time of day as hh:mm.";
    QTest::newRow("days not a number")
        << "TCP/IP" << "EditReadDaysLimit" << "diez"
        << "\"Dias Reintento Lectura (Max 90)\" needs a whole number (below 1 is stored as 1, above 90 as 90).";
    QTest::newRow("type typed by hand") << "TCP/IP" << "ComboBoxTipoConexion" << "Radio"
                                        << "\"Tipo Conexión\" needs TCP/IP or GSM.";
    QTest::newRow("no address") << "TCP/IP" << "EditIP" << "" << "¡Faltan datos! \"IP\" cannot be empty.";
    QTest::newRow("port not a number") << "TCP/IP" << "EditPuerto" << "40 01"
                                       << "\"Puerto\" needs a whole number from 1 to 65535.";
    QTest::newRow("port too high") << "TCP/IP" << "EditPuerto" << "70000"
                                   << "\"Puerto\" needs a whole number from 1 to 65535.";
    QTest::newRow("port zero") << "TCP/IP" << "EditPuerto" << "0" << "\"Puerto\" needs a whole number from 1 to 65535.";
    // A GSM link needs the number and modem settings the service can dial with.
    QTest::newRow("no number") << "GSM" << "EditNumeroTelefonoGSM" << ""
                               << "¡Faltan datos! \"Telefono\" needs the number's digits.";
    QTest::newRow("number with blanks") << "GSM" << "EditNumeroTelefonoGSM" << "612 345 678"
                                        << "\"Telefono\" needs the number's digits.";
    QTest::newRow("no serial port")
        << "GSM"
        << "ComboBoxPuertoCOM"
        << ""
        << "¡Faltan datos! \"Puerto\" needs the name of a serial device below /dev, such as "
           "ttyUSB0: at most 64 letters, digits, \"_\", \".\" and \"-\", not starting with \".\".";
    QTest::newRow("unknown speed") << "GSM" << "ComboBoxVelocidad" << "9601"
                                   << "\"Velocidad\" needs 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, "
                                      "38400, 56000, 57600, 115200, 128000 or 256000.";
    QTest::newRow("bits") << "GSM" << "ComboBoxBits" << "9" << "\"Bits\" needs 5, 6, 7 or 8.";
    QTest::newRow("parity") << "GSM" << "ComboBoxParidad" << "X" << "\"Paridad\" needs N, O, E, M or S.";
  }
  void badInputIsRefused() {
    QFETCH(QString, link);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, message);
    Env env;
    env.Start();
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Type(w.EditNombreConexion, "Linea");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditHoraInicio, "06:00");
      Type(w.EditHoraFin, "22:00");
      Pick(w.ComboBoxTipoConexion, link);
      Type(w.EditIP, "10.0.0.1");
      Type(w.EditPuerto, "4000");
      Type(w.EditNumeroTelefonoGSM, "612345678");
      Type(w.ComboBoxPuertoCOM, "ttyUSB0");
      ExpectRefused(w, field, typed, w.ButtonAccionSobreConexion);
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
    // Only the two changed columns change; the time-out and every other column the form does
    // not show keep what they held.
    QCOMPARE(ConnectionRow(env, "6"),
             (std::vector<QStringList>{{"1", "Modem_norte", "", "08:00", "10:00", "0", "0", "9", "2",
                                        "COM3,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60", "1", "5000", "1000", "1",
                                        "30", "0"}}));
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
  }

  // A new number for a modem link leaves the modem's own settings as they were stored.
  void anEditedModemLinkKeepsItsModemSettings() {
    Env env;
    Exec(env.config,
         "UPDATE t_Calvastro3_connections SET conx_params = 'COM3,14400,8,E,1,1,ATZ&C1,ATDP 612345678,0,90' "
         "WHERE cod_id_conx = 6");
    env.Start();
    OpenEditor(env, [](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "6 - Modem_norte");
      Type(w.EditNumeroTelefonoGSM, "699000111");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(Value(env.config, "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 6"),
             QString("COM3,14400,8,E,1,1,ATZ&C1,ATDP 699000111,0,90"));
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
      QCOMPARE(env.hooks.Texts(), QStringList{"Connection 5 could not be loaded completely."});
      QCOMPARE(env.hooks.Details(), QStringList{"List index out of bounds (1)"});
      QCOMPARE(w.EditNombreConexion->text(), QString("Linea_norte"));
      QCOMPARE(w.EditIP->text(), QString("10.9.9.9"));
      QCOMPARE(w.EditPuerto->text(), QString());
    });
  }

  // A modem field edited alone changes that field of the stored string and nothing else: the
  // dial command stays byte for byte, with its letters, symbols and blanks (the form shows only
  // its digits, and says under them what the modem dials), and so does a port name the machine
  // does not have. A number edited in place keeps the command's waits and symbols; another
  // number is written as typed after the command's words. Saved without a change, the row stays
  // as it was but for its plant's change mark.
  void anEditedModemFieldKeepsTheStoredDialCommand_data() {
    QTest::addColumn<QString>("dial");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("written");  // the string afterwards
    const struct {
      const char* name;
      QString dial;
    } dials[] = {{"pause W", "ATDT 9W912345678"},
                 {"star and hash", "ATD*99#"},
                 {"settings before the dial", "ATX3DT 9W912345678"},
                 {"blanks", " ATDT 91 234 56 78 "},
                 {"number longer than the field takes when typed", "ATDT 9W00349123456789012345"}};
    for (const auto& d : dials) {
      const QString stored = ModemParams(d.dial);
      QString port = stored, speed = stored, bits = stored, parity = stored;
      port.replace(0, 4, "ttyUSB1");
      speed.replace("14400", "9600");
      bits.replace(",8,E,", ",7,E,");
      parity.replace(",8,E,", ",8,O,");
      QTest::newRow(qPrintable(QString(d.name) + ", port")) << d.dial << "port" << port;
      QTest::newRow(qPrintable(QString(d.name) + ", speed")) << d.dial << "speed" << speed;
      QTest::newRow(qPrintable(QString(d.name) + ", bits")) << d.dial << "bits" << bits;
      QTest::newRow(qPrintable(QString(d.name) + ", parity")) << d.dial << "parity" << parity;
      QTest::newRow(qPrintable(QString(d.name) + ", hours")) << d.dial << "hours" << stored;
      QTest::newRow(qPrintable(QString(d.name) + ", nothing")) << d.dial << "nothing" << stored;
    }
    const struct {
      const char* name;
      QString dial, typed, written;
    } numbers[] = {
        {"last digit, wait W", "ATDT 9W912345678", "9912345679", "ATDT 9W912345679"},
        {"star and hash", "ATD*99#", "98", "ATD*98#"},
        {"settings before the dial", "ATX3DT 9W912345678", "9912345679", "ATX3DT 9W912345679"},
        {"blanks", " ATDT 91 234 56 78 ", "912345679", " ATDT 91 234 56 79 "},
        {"digit added, blanks", " ATDT 91 234 56 78 ", "9123456789", " ATDT 91 234 56 789 "},
        {"another number, wait W", "ATDT 9W912345679", "600111222", "ATDT 600111222"},
        {"another number, first digit the same", "ATDT 9W912345678", "900111222", "ATDT 900111222"},
        {"another number, star and hash", "ATD*99#", "12345", "ATD12345"},
    };
    for (const auto& n : numbers) {
      QTest::newRow(qPrintable(QString("number, ") + n.name)) << n.dial << "number " + n.typed << ModemParams(n.written);
    }
  }
  void anEditedModemFieldKeepsTheStoredDialCommand() {
    QFETCH(QString, dial);
    QFETCH(QString, field);
    QFETCH(QString, written);
    Env env;
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_params = ? WHERE cod_id_conx = 6",
         {ModemParams(dial).toStdString()});
    env.Start();
    const TableCells before = ConfigCells(env);
    auto dialing = [](const QString& dialCommand) { return "The modem will dial \"" + dialCommand + "\"."; };
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "6 - Modem_norte");
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("COM3"));
      QVERIFY(Shows(w.LabelDialCommand));
      QCOMPARE(w.LabelDialCommand->text(), dialing(dial.split(',')[0]));
      if (field == "port") Type(w.ComboBoxPuertoCOM, "ttyUSB1");
      if (field == "speed") Pick(w.ComboBoxVelocidad, "9600");
      if (field == "bits") Pick(w.ComboBoxBits, "7");
      if (field == "parity") Pick(w.ComboBoxParidad, "O");
      if (field == "hours") Type(w.EditHoraFin, "10:00");
      if (field.startsWith("number ")) Type(w.EditNumeroTelefonoGSM, field.mid(7));
      // What the save writes, said before it.
      QCOMPARE(w.LabelDialCommand->text(), dialing(written.split(',')[7]));
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QStringList changes;
    if (field == "hours") changes << "t_Calvastro3_connections 6 hora_fin: 10:00";
    if (written != ModemParams(dial)) changes << "t_Calvastro3_connections 6 conx_params: " + written;
    QCOMPARE(CellChanges(before, ConfigCells(env)), changes);
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
  }

  // Only the connection row goes; its meters stay, its plant is marked changed so the service
  // stops reading them, and the window stays open for more with the connections that are left.
  void borrarDeletesOnlyTheConnection() {
    Env env;
    env.Start();
    env.hooks.answers = {true, true};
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
      QCOMPARE(Items(w.ComboBoxConexionConexiones), (QStringList{"6 - Modem_norte", "7 - Linea_sur"}));
      QCOMPARE(w.ComboBoxConexionConexiones->currentText(), QString());
      Pick(w.ComboBoxConexionConexiones, "7 - Linea_sur");
      Click(w.ButtonAccionSobreConexion);
      QCOMPARE(Items(w.ComboBoxConexionConexiones), QStringList{"6 - Modem_norte"});
      // A deleted connection typed again is refused, naming it.
      ExpectRefused(w, "ComboBoxConexionConexiones", "5", w.ButtonAccionSobreConexion);
    });
    QCOMPARE(
        env.hooks.Texts(),
        QStringList{"\"Seleccionar Conexion\" needs one of the connections of its list; there is no connection 5."});
    QCOMPARE(env.hooks.questions,
             (QStringList{"Connection 5 - Linea_norte will be deleted, leaving 2 meters without a connection",
                          "Connection 7 - Linea_sur will be deleted, leaving 1 meter without a connection"}));
    QCOMPARE(Rows(env.config, "SELECT cod_id_conx FROM t_Calvastro3_connections"), (std::vector<QStringList>{{"6"}}));
    QCOMPARE(Count(env.config, "SELECT * FROM t_meter_params_iec870 WHERE cod_id_conx IN ('5', '7')"), 3);
    QCOMPARE(env.Stamp("1"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("2"), QString("10-03-2026 12:34:56"));
    QCOMPARE(env.Stamp("3"), QString(kOldStamp));
  }

  // After a deletion the form still shows the deleted connection, with no connection chosen:
  // "Guardar Cambios" says so, and writes and marks nothing. A connection typed that is not
  // there is refused the same way.
  void guardarCambiosWithoutAChosenConnectionChangesNothing() {
    Env env;
    env.Start();
    env.hooks.answers = {true};
    OpenEditor(env, [&env](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Borrar");
      Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
      Click(w.ButtonAccionSobreConexion);
      QCOMPARE(w.ComboBoxConexionConexiones->currentText(), QString());
      Exec(env.config, "UPDATE t_Calvastro3_groups SET updated_timestamp = ?", {std::string(kOldStamp)});
      const TableCells before = ConfigCells(env);
      Pick(w.ComboBoxAccionConexiones, "Editar");
      QCOMPARE(w.ButtonAccionSobreConexion->text(), QString("Guardar Cambios"));
      QCOMPARE(w.EditNombreConexion->text(), QString("Linea_norte"));
      ExpectRefused(w, "ComboBoxConexionConexiones", "", w.ButtonAccionSobreConexion);
      ExpectRefused(w, "ComboBoxConexionConexiones", "5", w.ButtonAccionSobreConexion);
      QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
      for (const QString plant : {"1", "2", "3"}) QCOMPARE(env.Stamp(plant), QString(kOldStamp));
    });
    QCOMPARE(env.hooks.Texts(),
             (QStringList{"¡Faltan datos! \"Seleccionar Conexion\" needs one of the connections of its list.",
                          "\"Seleccionar Conexion\" needs one of the connections of its list; there is no "
                          "connection 5."}));
  }

  // "Telefono" shows the digits of the dial command the service dials, its eighth field, also
  // when a field before it or the command itself is empty; a new number goes into that field.
  void theNumberShownIsTheOneTheServiceDials_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("written");  // with the number 699000111
    QTest::newRow("empty flow control") << "COM3,14400,8,E,1,,AT&FE0,ATDT 612345678,1,60" << "612345678"
                                        << "COM3,14400,8,E,1,,AT&FE0,ATDT 699000111,1,60";
    QTest::newRow("empty dial command") << "COM3,14400,8,E,1,2,AT&FE0,,1,60" << ""
                                        << "COM3,14400,8,E,1,2,AT&FE0,ATDT 699000111,1,60";
  }
  void theNumberShownIsTheOneTheServiceDials() {
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(QString, written);
    Env env;
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_params = ? WHERE cod_id_conx = 6", {stored.toStdString()});
    env.Start();
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "6 - Modem_norte");
      QCOMPARE(w.EditNumeroTelefonoGSM->text(), shown);
      Type(w.EditNumeroTelefonoGSM, "699000111");
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(Value(env.config, "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 6"), written);
  }

  // A stored host longer than the field lets the operator type is shown whole; with the port
  // changed it is refused by name, never written cut short.
  void aStoredHostLongerThanItsFieldIsNeverCut() {
    Env env;
    const QString host = QString(120, 'h') + ".example";
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_params = ? WHERE cod_id_conx = 5",
         {(host + ":4001").toStdString()});
    env.Start();
    const TableCells before = ConfigCells(env);
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "5 - Linea_norte");
      QCOMPARE(w.EditIP->text(), host);
      Type(w.EditPuerto, "4009");
      Click(w.ButtonAccionSobreConexion);
    });
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
    QCOMPARE(env.hooks.Texts(), QStringList{"\"IP\" takes at most 100 characters."});
  }

  // A modem string whose dial command holds a "," (a pause) has more fields than the service
  // takes, which reads what follows the "," as the automatic dial: opened, the connection says
  // so in one sentence, "Telefono" shows no number, and the string is never written back as
  // it is. A number typed writes the dial command anew; the fields before it and the last two
  // stay. Saved without touching the modem, the row stays as it was.
  void aDialCommandHoldingACommaIsSaidAndNeverStored_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refused");  // the save's sentence; empty: the window closes
    QTest::addColumn<QStringList>("changes");
    // A pause in the dial command: the fields around it can be told apart.
    const QString pause = "COM3,14400,8,E,1,1,ATZ,ATDW0,912345678,0,90";
    QTest::newRow("nothing") << pause << "" << "" << QStringList{};
    QTest::newRow("hours") << pause << "hours" << "" << QStringList{"t_Calvastro3_connections 6 hora_fin: 10:00"};
    QTest::newRow("port") << pause << "port" << "¡Faltan datos! \"Telefono\" needs the number's digits."
                          << QStringList{};
    QTest::newRow("number") << pause << "number" << ""
                            << QStringList{"t_Calvastro3_connections 6 conx_params: "
                                           "COM3,14400,8,E,1,1,ATZ,ATDT 0912345678,0,90"};
    QTest::newRow("number and port") << pause << "number port" << ""
                                     << QStringList{"t_Calvastro3_connections 6 conx_params: "
                                                    "ttyUSB1,14400,8,E,1,1,ATZ,ATDT 0912345678,0,90"};
    // Commas in the modem's initialisation: no field can be placed, none is cut.
    const QString init = "COM3,14400,8,E,1,1,AT+CGDCONT=1,\"IP\",ATDT912345678,1,60";
    const QString untold = "The modem settings were not changed: which of their 11 fields is which cannot be told, so "
                           "mend them in the configuration database.";
    QTest::newRow("init: hours") << init << "hours" << "" << QStringList{"t_Calvastro3_connections 6 hora_fin: 10:00"};
    QTest::newRow("init: number") << init << "number" << untold << QStringList{};
    QTest::newRow("init: number and port") << init << "number port" << untold << QStringList{};
  }
  void aDialCommandHoldingACommaIsSaidAndNeverStored() {
    QFETCH(QString, stored);
    QFETCH(QString, change);
    QFETCH(QString, refused);
    QFETCH(QStringList, changes);
    Env env;
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_params = ? WHERE cod_id_conx = 6",
         {stored.toStdString()});
    env.Start();
    const TableCells before = ConfigCells(env);
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Editar");
      Pick(w.ComboBoxConexionConexiones, "6 - Modem_norte");
      const QString opened = "Connection 6 - Modem_norte: its modem settings \"" + stored +
                             "\" have 11 fields separated by \",\" where the service takes 10";
      QCOMPARE(env.hooks.Texts(),
               QStringList{opened + (stored.contains("ATDW0")
                                         ? ", as the dial command holds a \",\", so the service refuses them; type "
                                           "the number in \"Telefono\" to write the dial command anew as \"ATDT\" "
                                           "and the number."
                                         : ", so the service refuses them, and which field is which cannot be told: "
                                           "the program does not change them, mend them in the configuration "
                                           "database.")});
      env.hooks.Clear();
      QCOMPARE(w.EditNumeroTelefonoGSM->text(), QString());
      QCOMPARE(w.ComboBoxPuertoCOM->currentText(), QString("COM3"));
      if (change.contains("hours")) Type(w.EditHoraFin, "10:00");
      if (change.contains("port")) Type(w.ComboBoxPuertoCOM, "ttyUSB1");
      if (change.contains("number")) {
        Type(w.EditNumeroTelefonoGSM, "0912345678");
        if (stored.contains("ATDW0")) {
          QCOMPARE(w.LabelDialCommand->text(), QString("The modem will dial \"ATDT 0912345678\"."));
        }
      }
      Click(w.ButtonAccionSobreConexion);
      QCOMPARE(w.isVisible(), !refused.isEmpty());
    });
    QCOMPARE(env.hooks.Texts(), refused.isEmpty() ? QStringList() : QStringList{refused});
    QCOMPARE(CellChanges(before, ConfigCells(env)), changes);
    QCOMPARE(env.Stamp("1"), refused.isEmpty() ? QString("10-03-2026 12:34:56") : QString(kOldStamp));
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

  // A host or a port holding what the link cannot use is kept as typed, refused by name, and
  // nothing is written: no character typed is left out to make another host.
  void linkFieldsTakeOnlyWhatTheLinkCanUse_data() {
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("said");
    QTest::newRow("host and port in the host") << "10.0.0.1:4001" << "4001"
                                               << "\"IP\" needs a host name or IPv4 address: letters, digits, \".\" "
                                                  "and \"-\".";
    QTest::newRow("quotes and comma in the host") << "host\"1',x" << "4001"
                                                  << "\"IP\" needs a host name or IPv4 address: letters, digits, "
                                                     "\".\" and \"-\".";
    QTest::newRow("quote in the port") << "host1" << "40\"01" << "\"Puerto\" needs a whole number from 1 to 65535.";
  }
  void linkFieldsTakeOnlyWhatTheLinkCanUse() {
    QFETCH(QString, ip);
    QFETCH(QString, port);
    QFETCH(QString, said);
    Env env;
    env.Start();
    OpenEditor(env, [&](TEditarConexiones& w) {
      Pick(w.ComboBoxAccionConexiones, "Nueva");
      Type(w.EditNombreConexion, "Linea");
      Pick(w.ComboBoxPlanta, "1 - Norte");
      Type(w.EditIP, ip);
      Type(w.EditPuerto, port);
      QCOMPARE(w.EditIP->text(), ip);
      QCOMPARE(w.EditPuerto->text(), port);
      Click(w.ButtonAccionSobreConexion);
      QVERIFY(w.isVisible());
    });
    QCOMPARE(env.hooks.Texts(), QStringList{said});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_connections"), 3);
  }
};

QTEST_MAIN(ConnectionEditorTest)
#include "mgmt_connection_editor_test.moc"
