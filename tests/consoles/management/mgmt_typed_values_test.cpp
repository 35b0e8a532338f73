// What the operator types, pastes or picks into an editor is what its save stores, or the save
// refuses it in one sentence naming the field: no key past a length is dropped, no paste is
// cut or put beside the text it was to replace, no date is rolled to another day, and no line
// break or other control character reaches a text that reports and files show. Every value is
// put in with key and mouse events on the real fields, as an operator does.
#include <QApplication>
#include <QClipboard>
#include <QTest>

#include "management/connection_editor.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/report_settings.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TDatePicker;
using mgmt::TEditarConexiones;
using mgmt::TEditarPlanta;
using mgmt::TFormNuevaPlanta;
using mgmt::TFormReporteAutomatico;

namespace {

const QString kNow = "10-03-2026 12:34:56";

// The windows, each opened for editing a row of the test configuration.
enum class Window {
  Plant,       // plant 1 "Norte"
  Connection,  // TCP/IP connection 5 "Linea_norte", 10.1.1.1:4001
  Modem,       // GSM connection 6 "Modem_norte", COM3 dialling 612345678
  Meter,       // meter 11 "Contador_A" of plant 1
  Reports,     // the report settings of plant 2
};

// The plant whose change mark a save of the window moves.
QString PlantOf(Window window) { return window == Window::Reports ? "2" : "1"; }

using Work = std::function<void(QDialog&, QAbstractButton*)>;

void Open(Env& env, Window window, const Work& work) {
  switch (window) {
    case Window::Plant:
      OpenThroughMenu<TEditarPlanta>(env, "GestionarPlantas1", [&](TEditarPlanta& w) {
        Pick(w.ComboBoxAccion, "Editar");
        Pick(w.ComboBoxPlanta, "1 - Norte");
        work(w, w.ButtonAccionSobrePlanta);
      });
      break;
    case Window::Connection:
    case Window::Modem:
      OpenThroughMenu<TEditarConexiones>(env, "GestionarConexiones1", [&](TEditarConexiones& w) {
        Pick(w.ComboBoxAccionConexiones, "Editar");
        Pick(w.ComboBoxConexionConexiones, window == Window::Modem ? "6 - Modem_norte" : "5 - Linea_norte");
        work(w, w.ButtonAccionSobreConexion);
      });
      break;
    case Window::Meter:
      env.SelectMeterRow(0);
      OpenThroughMenu<TFormNuevaPlanta>(env, "EditarContador1",
                                        [&](TFormNuevaPlanta& w) { work(w, w.ButtonAfegirNovaInst); });
      break;
    case Window::Reports:
      OpenThroughMenu<TFormReporteAutomatico>(env, "ReporteAutomatico1", [&](TFormReporteAutomatico& w) {
        Pick(w.ComboBoxPlanta, "2 - Sur");
        work(w, w.ButtonGuardarReporteAuto);
      });
      break;
  }
}

// How a value gets into a field.
enum class Way {
  Typed,            // clicked into, all of it selected, the value typed key by key (PutIn)
  Pasted,           // clicked into, emptied, the value pasted
  SelectAllPasted,  // clicked into, all of it selected, the value pasted over it
};

const char* NameOf(Way way) {
  switch (way) {
    case Way::Typed: return "typed";
    case Way::Pasted: return "pasted";
    case Way::SelectAllPasted: return "select-all-pasted";
  }
  return "";
}

// The text field of a field named `name` of the window: a text field, a list's text or a date's.
QLineEdit* TextOf(QDialog& window, const QString& name) {
  QWidget* field = window.findChild<QWidget*>(name);
  if (auto* combo = qobject_cast<QComboBox*>(field)) return combo->lineEdit();
  if (auto* date = qobject_cast<TDatePicker*>(field)) return date->Edit();
  return qobject_cast<QLineEdit*>(field);
}

// What has the focus when the field has it: a list itself, a date's text.
QWidget* FocusOf(QDialog& window, const QString& name) {
  QWidget* field = window.findChild<QWidget*>(name);
  if (auto* date = qobject_cast<TDatePicker*>(field)) return date->Edit();
  return field;
}

void PutIn(QLineEdit* edit, Way way, const QString& value) {
  QApplication::setActiveWindow(edit->window());
  QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  if (way == Way::Typed) {
    // A folder path thousands of characters long has its start pasted over the selection and
    // its last keys typed: those are the keys past the field's length.
    constexpr qsizetype kKeys = 120;
    if (value.size() > kKeys) {
      QGuiApplication::clipboard()->setText(value.left(value.size() - kKeys));
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }
    QTest::keyClicks(edit, value.right(kKeys));
    return;
  }
  if (way == Way::Pasted) QTest::keyClick(edit, Qt::Key_Delete);
  QGuiApplication::clipboard()->setText(value);
  QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
}

// Saves, and checks what became of the value: stored as `stored`, or, when that is empty,
// refused with `said`, the window left open with the focus on the field and nothing written.
void SaveAndCompare(Env& env, Window window, const QString& field, const std::function<void(QDialog&)>& putIn,
                    const std::string& select, const QString& stored, const QString& said) {
  const TableCells before = ConfigCells(env);
  Open(env, window, [&](QDialog& w, QAbstractButton* save) {
    putIn(w);
    Click(save);
    QCOMPARE(w.isVisible(), stored.isEmpty());
    if (stored.isEmpty()) QCOMPARE(w.focusWidget(), FocusOf(w, field));
  });
  if (stored.isEmpty()) {
    QCOMPARE(env.hooks.Texts(), QStringList{said});
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
    QCOMPARE(env.Stamp(PlantOf(window)), QString(kOldStamp));
    return;
  }
  QVERIFY2(env.hooks.shown.empty(), qPrintable(env.hooks.Texts().join(" | ")));
  QCOMPARE(Value(env.config, select), stored);
  QCOMPARE(env.Stamp(PlantOf(window)), kNow);
}

// A field whose value has a greatest length: the longest it takes, and one character more.
struct LengthCase {
  const char* name;
  Window window;
  const char* field;   // the object name of the field
  std::string select;  // what is stored of it
  QString longest;
  QString storedAs;    // what the row holds with the longest value, "%1" standing for it
  QString tooLong;
  QString said;        // the save's sentence for the longer one
};

const std::vector<LengthCase>& LengthCases() {
  const QString hundred = "takes at most 100 characters.";
  static const std::vector<LengthCase> cases = {
      {"Nombre Planta", Window::Plant, "EditNombrePlanta",
       "SELECT group_name FROM t_Calvastro3_groups WHERE cod_id_group = 1", QString(100, 'P'), "%1",
       QString(101, 'P'), "\"Nombre Planta\" " + hundred},
      {"Nombre Propietario", Window::Plant, "EditNombrePropietario",
       "SELECT group_info FROM t_Calvastro3_groups WHERE cod_id_group = 1", QString(100, 'O'), "%1",
       QString(101, 'O'), "\"Nombre Propietario\" " + hundred},
      {"Nombre Conexion", Window::Connection, "EditNombreConexion",
       "SELECT conx_name FROM t_Calvastro3_connections WHERE cod_id_conx = 5", QString(100, 'L'), "%1",
       QString(101, 'L'), "\"Nombre Conexion\" " + hundred},
      {"IP", Window::Connection, "EditIP", "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 5",
       QString(96, 'h') + ".com", "%1:4001", QString(97, 'h') + ".com", "\"IP\" " + hundred},
      {"Puerto", Window::Connection, "EditPuerto",
       "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 5", "65535", "10.1.1.1:%1", "655350",
       "\"Puerto\" needs a whole number from 1 to 65535."},
      {"Dias Reintento Lectura", Window::Connection, "EditReadDaysLimit",
       "SELECT readdayslimit FROM t_Calvastro3_connections WHERE cod_id_conx = 5", "90", "%1", "99999999999",
       "\"Dias Reintento Lectura (Max 90)\" needs a whole number (below 1 is stored as 1, above 90 as 90)."},
      {"Telefono", Window::Modem, "EditNumeroTelefonoGSM",
       "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 6", "61234567890123456789",
       "COM3,14400,8,E,1,2,AT&FE0,ATDT %1,1,60", "612345678901234567890", "\"Telefono\" takes at most 20 digits."},
      {"Puerto serie", Window::Modem, "ComboBoxPuertoCOM",
       "SELECT conx_params FROM t_Calvastro3_connections WHERE cod_id_conx = 6", "ttyUSB" + QString(58, '1'),
       "%1,14400,8,E,1,2,AT&FE0,ATDT 612345678,1,60", "ttyUSB" + QString(59, '1'),
       "\"Puerto\" needs the name of a serial device below /dev, such as ttyUSB0: at most 64 letters, digits, \"_\", "
       "\".\" and \"-\", not starting with \".\"."},
      {"Nombre Contador", Window::Meter, "EditNombreCont",
       "SELECT description FROM t_meter_params_iec870 WHERE id_cnt = 11", QString(100, 'C'), "%1", QString(101, 'C'),
       "\"Nombre Contador\" " + hundred},
      {"CUPS", Window::Meter, "EditCups", "SELECT cups FROM t_meter_params_iec870 WHERE id_cnt = 11",
       "ES" + QString(98, '0'), "%1", "ES" + QString(99, '0'), "\"CUPS\" " + hundred},
      {"Dir Enlace", Window::Meter, "EditEnlace", "SELECT direnlace FROM t_meter_params_iec870 WHERE id_cnt = 11",
       "12345", "%1", "123456", "\"Dir Enlace\" needs a whole number from 0 to 65535."},
      {"PM", Window::Meter, "EditPM", "SELECT pm FROM t_meter_params_iec870 WHERE id_cnt = 11", "65535", "%1",
       "655350", "\"PM\" needs a whole number from 0 to 65535."},
      {"Pass", Window::Meter, "EditPass", "SELECT password FROM t_meter_params_iec870 WHERE id_cnt = 11",
       "2147483647", "%1", "12345678901", "\"Pass\" needs a whole number from 0 to 2147483647."},
      {"Dia Lectura Cierre Mensual", Window::Meter, "EditDiaLecturaMensual",
       "SELECT cierres_dia FROM t_meter_params_iec870 WHERE id_cnt = 11", "30", "%1", "301",
       "\"Dia Lectura Cierre Mensual\" needs a whole number from 1 to 30."},
      {"Reintentos", Window::Meter, "EditReintentosDia",
       "SELECT reintentos_dia FROM t_meter_params_iec870 WHERE id_cnt = 11", "99", "%1", "100",
       "\"Reintentos\" needs a whole number from 0 to 99."},
      {"Dia Generacion Reporte", Window::Reports, "EditAutoReportDay",
       "SELECT AutoReportDay FROM t_Calvastro3_groups WHERE cod_id_group = 2", "31", "%1", "310",
       "\"Dia Generación Reporte (0 = Desactivar)\" needs a whole number from 0 to 31."},
      {"Carpeta Generacion", Window::Reports, "EditCarpetaReport",
       "SELECT AutoReportFolder FROM t_Calvastro3_groups WHERE cod_id_group = 2", "/srv/" + QString(4091, 'r'), "%1",
       "/srv/" + QString(4092, 'r'), "\"Carpeta Generación (Debe existir)\" takes at most 4096 characters."},
  };
  return cases;
}

// A date typed the ways an operator types one.
enum class DateWay {
  ClickAndType,      // a click into the field from another one, then the keys
  TabAndType,        // Tab from the field before it, then the keys
  SelectAllAndType,  // in the field, all of it selected, then the keys
  Paste,             // in the field, all of it selected, then a paste
};

const char* NameOf(DateWay way) {
  switch (way) {
    case DateWay::ClickAndType: return "click and type";
    case DateWay::TabAndType: return "tab in and type";
    case DateWay::SelectAllAndType: return "select all and type";
    case DateWay::Paste: return "paste";
  }
  return "";
}

void PutDate(TFormNuevaPlanta& w, DateWay way, const QString& text) {
  QLineEdit* edit = w.DateTimePickerInicio->Edit();
  QApplication::setActiveWindow(&w);
  switch (way) {
    case DateWay::ClickAndType:
      w.EditNombreCont->setFocus();
      QTest::mouseClick(edit, Qt::LeftButton, {}, edit->rect().center());
      break;
    case DateWay::TabAndType:
      w.EditDiaLecturaMensual->setFocus();
      QTest::keyClick(w.EditDiaLecturaMensual, Qt::Key_Tab);
      break;
    case DateWay::SelectAllAndType:
    case DateWay::Paste:
      edit->setFocus();
      QTest::keyClick(edit, Qt::Key_End);
      QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
      break;
  }
  QCOMPARE(QApplication::focusWidget(), edit);
  if (way == DateWay::Paste) {
    QGuiApplication::clipboard()->setText(text);
    QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
  } else {
    QTest::keyClicks(edit, text);
  }
  QCOMPARE(w.DateTimePickerInicio->text(), text);
}

}  // namespace

Q_DECLARE_METATYPE(Way)
Q_DECLARE_METATYPE(DateWay)
Q_DECLARE_METATYPE(Window)

class TypedValuesTest : public QObject {
  Q_OBJECT

 private slots:
  // Every field with a greatest length, its longest value and one character more, each typed,
  // pasted into the emptied field and pasted over the whole text: the longest is stored as it
  // was put in, the longer one refused by the field's name, never cut to another value.
  void whatIsPutInIsStoredWholeOrRefused_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<Way>("way");
    QTest::addColumn<bool>("longest");
    for (std::size_t i = 0; i < LengthCases().size(); ++i) {
      for (const Way way : {Way::Typed, Way::Pasted, Way::SelectAllPasted}) {
        for (const bool longest : {true, false}) {
          const QString name = QString("%1, %2, %3").arg(LengthCases()[i].name, NameOf(way),
                                                         longest ? "longest" : "one more");
          QTest::newRow(qPrintable(name)) << static_cast<int>(i) << way << longest;
        }
      }
    }
  }
  void whatIsPutInIsStoredWholeOrRefused() {
    QFETCH(int, index);
    QFETCH(Way, way);
    QFETCH(bool, longest);
    const LengthCase& c = LengthCases()[static_cast<std::size_t>(index)];
    Env env;
    env.Start();
    const QString value = longest ? c.longest : c.tooLong;
    SaveAndCompare(
        env, c.window, c.field,
        [&](QDialog& w) {
          QLineEdit* edit = TextOf(w, c.field);
          PutIn(edit, way, value);
          QCOMPARE(edit->text(), value);
        },
        c.select, longest ? QString(c.storedAs).replace("%1", value) : QString(), c.said);
  }

  // "Fecha Inicio Lecturas" of meter 11, stored as 15/01/2026, given a date each way an
  // operator types one: a day there is, with or without separators, is stored as typed; a day
  // that is none is refused in one sentence, and the field shows the stored day again, which
  // the next save leaves as it is (only the plant's change mark moves).
  void aDateIsStoredAsTypedOrRefused_data() {
    QTest::addColumn<DateWay>("way");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("stored");  // empty: refused
    const struct {
      QString typed, stored;
    } dates[] = {{"15/03/2026", "15/03/2026"},
                 {"15032026", "15/03/2026"},
                 {"5/3/2026", "05/03/2026"},
                 {"29/02/2024", "29/02/2024"},
                 {"31/02/2026", ""},
                 {"31022026", ""},
                 {"31/01/0000", ""},
                 {"15/03", ""}};
    for (const DateWay way : {DateWay::ClickAndType, DateWay::TabAndType, DateWay::SelectAllAndType, DateWay::Paste}) {
      for (const auto& d : dates) {
        QTest::newRow(qPrintable(QString("%1 %2").arg(NameOf(way), d.typed))) << way << d.typed << d.stored;
      }
    }
  }
  void aDateIsStoredAsTypedOrRefused() {
    QFETCH(DateWay, way);
    QFETCH(QString, typed);
    QFETCH(QString, stored);
    Env env;
    env.Start();
    const TableCells before = ConfigCells(env);
    Open(env, Window::Meter, [&](QDialog& d, QAbstractButton* save) {
      auto& w = static_cast<TFormNuevaPlanta&>(d);
      PutDate(w, way, typed);
      Click(save);
      if (!stored.isEmpty()) {
        QVERIFY(!w.isVisible());
        return;
      }
      QVERIFY(w.isVisible());
      QCOMPARE(w.focusWidget(), w.DateTimePickerInicio->Edit());
      QCOMPARE(w.DateTimePickerInicio->text(), QString("15/01/2026"));
      QCOMPARE(env.Stamp("1"), QString(kOldStamp));
      Click(save);
      QVERIFY(!w.isVisible());
    });
    QVERIFY2(env.hooks.shown.size() <= 1, qPrintable(env.hooks.Texts().join(" | ")));
    QCOMPARE(env.hooks.Texts(),
             stored.isEmpty() ? QStringList{"\"Fecha Inicio Lecturas\" needs a day there is: " + typed +
                                            " is none, and the field keeps 15/01/2026."}
                              : QStringList());
    QCOMPARE(CellChanges(before, ConfigCells(env)),
             stored.isEmpty() ? QStringList() : QStringList{"t_meter_params_iec870 11 fecha_inicio: " + stored});
    QCOMPARE(env.Stamp("1"), kNow);
  }

  // A list's text is what was typed into it, never an item it was completed to: "960" is no
  // rate (not 9600), "e" no parity the service knows (not "E").
  void aListTextIsWhatWasTyped_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("said");
    QTest::newRow("speed") << "ComboBoxVelocidad" << "960"
                           << "\"Velocidad\" needs 110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, "
                              "57600, 115200, 128000 or 256000.";
    QTest::newRow("parity") << "ComboBoxParidad" << "e" << "\"Paridad\" needs N, O, E, M or S.";
  }
  void aListTextIsWhatWasTyped() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, said);
    Env env;
    env.Start();
    SaveAndCompare(
        env, Window::Modem, field,
        [&](QDialog& w) {
          PutIn(TextOf(w, field), Way::Typed, typed);
          QCOMPARE(w.findChild<QComboBox*>(field)->currentText(), typed);
        },
        {}, {}, said);
  }

  // A text pasted with line breaks, a tab and another control character: a name takes "_" for
  // each, as for every character a name cannot hold; a text stored as typed and shown in
  // reports and files (the CUPS, the report folder) or read as a value refuses it by name.
  void controlCharactersNeverReachAStoredText_data() {
    QTest::addColumn<Window>("window");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("select");
    QTest::addColumn<QString>("stored");  // empty: refused
    QTest::addColumn<QString>("said");
    const QString controls = "\r\n\x01\t";
    const QString refused = " cannot hold a line break, a tab or another control character.";
    QTest::newRow("plant name") << Window::Plant << "EditNombrePlanta" << "Norte" + controls + "2"
                                << "SELECT group_name FROM t_Calvastro3_groups WHERE cod_id_group = 1"
                                << "Norte____2" << "";
    QTest::newRow("connection name") << Window::Connection << "EditNombreConexion" << "Linea" + controls
                                     << "SELECT conx_name FROM t_Calvastro3_connections WHERE cod_id_conx = 5"
                                     << "Linea____" << "";
    QTest::newRow("meter name") << Window::Meter << "EditNombreCont" << controls + "A"
                                << "SELECT description FROM t_meter_params_iec870 WHERE id_cnt = 11" << "____A"
                                << "";
    QTest::newRow("CUPS") << Window::Meter << "EditCups" << "ES" + controls + "0011" << "" << ""
                          << "\"CUPS\"" + refused;
    QTest::newRow("CUPS ending in a line break") << Window::Meter << "EditCups" << "ES0011\n" << "" << ""
                                                 << "\"CUPS\"" + refused;
    QTest::newRow("report folder") << Window::Reports << "EditCarpetaReport" << "/srv/a\nb" << "" << ""
                                   << "\"Carpeta Generación (Debe existir)\"" + refused;
    QTest::newRow("host") << Window::Connection << "EditIP" << "10.1.1.1\t" << "" << ""
                          << "\"IP\" needs a host name or IPv4 address: letters, digits, \".\" and \"-\".";
    QTest::newRow("hour") << Window::Connection << "EditHoraFin" << "23:00\n" << "" << ""
                          << "\"Hora Fin\" needs a time of day as hh:mm.";
    QTest::newRow("link address") << Window::Meter << "EditEnlace" << "5\n" << "" << ""
                                  << "\"Dir Enlace\" needs a whole number from 0 to 65535.";
    QTest::newRow("telephone") << Window::Modem << "EditNumeroTelefonoGSM" << "699000111\r" << "" << ""
                               << "\"Telefono\" needs the number's digits.";
  }
  void controlCharactersNeverReachAStoredText() {
    QFETCH(Window, window);
    QFETCH(QString, field);
    QFETCH(QString, pasted);
    QFETCH(QString, select);
    QFETCH(QString, stored);
    QFETCH(QString, said);
    Env env;
    env.Start();
    SaveAndCompare(
        env, window, field, [&](QDialog& w) { PutIn(TextOf(w, field), Way::SelectAllPasted, pasted); },
        select.toStdString(), stored, said);
  }
};

QTEST_MAIN(TypedValuesTest)
#include "mgmt_typed_values_test.moc"
