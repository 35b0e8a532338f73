// What the editors do to rows the operator only looked at, and the guards around what cannot
// be undone, on the project's sample configuration: an edit writes what the operator changed
// and nothing else, a deletion and the database upkeep ask first and do only what they named,
// the wheel changes a field only while it has the focus, and a stored name of any length
// neither widens a window nor loses its tail.
#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QFile>
#include <QInputMethodEvent>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "management/connection_editor.h"
#include "management/form_checks.h"
#include "management/meter_editor.h"
#include "management/plant_editor.h"
#include "management/report_settings.h"
#include "mgmt_fixture.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::TEditarConexiones;
using mgmt::TEditarPlanta;
using mgmt::TFormConfigBD;
using mgmt::TFormGestionContadores;
using mgmt::TFormNuevaPlanta;
using mgmt::TFormReporteAutomatico;

namespace {

const QString kNow = "10-03-2026 12:34:56";
const QString kSampleStamp = "01-12-2026 10:00:00";

// The sample, with columns no editor shows holding values no editor would write.
void StartOnTheSample(Env& env) {
  UseSampleConfiguration(env);
  Exec(env.config,
       "UPDATE t_Calvastro3_groups SET FORWARD_ID = '7', INSTANCE_ID = '2' WHERE cod_id_group = 1;"
       "UPDATE t_Calvastro3_connections SET timeout = 7000, conx_activa = 0, fwd_enabled = 1, local_fwd_id = 4 "
       "WHERE cod_id_conx = 1;");
  const auto readings = OpenFile(env.readings);
  for (const std::string meter : {"1", "2"}) {
    for (const char* fh : {"2026-03-09 10:00:00", "2026-03-09 10:15:00", "2026-03-09 10:30:00"}) {
      AddProfile(*readings, "t_dat_iec870_load_profile_1", meter, fh, 100);
    }
  }
  env.Start();
}

int QuarterHoursOf(const Env& env, const std::string& meter) {
  return Count(env.readings, "SELECT * FROM t_dat_iec870_load_profile_1 WHERE id_cnt = ?", {meter});
}

template <typename T>
using Change = std::function<void(T&)>;

void EditPlant(Env& env, const QString& plant, Change<TEditarPlanta> change) {
  OpenThroughMenu<TEditarPlanta>(env, "GestionarPlantas1", [=](TEditarPlanta& w) {
    Pick(w.ComboBoxAccion, "Editar");
    Pick(w.ComboBoxPlanta, plant);
    change(w);
    Click(w.ButtonAccionSobrePlanta);
    QVERIFY(!w.isVisible());
  });
}

void EditConnection(Env& env, const QString& conx, Change<TEditarConexiones> change) {
  OpenThroughMenu<TEditarConexiones>(env, "GestionarConexiones1", [=](TEditarConexiones& w) {
    Pick(w.ComboBoxAccionConexiones, "Editar");
    Pick(w.ComboBoxConexionConexiones, conx);
    change(w);
    Click(w.ButtonAccionSobreConexion);
    QVERIFY(!w.isVisible());
  });
}

// The first meter of the first plant, as the grid shows it at start.
void EditFirstMeter(Env& env, Change<TFormNuevaPlanta> change) {
  env.SelectMeterRow(0);
  OpenThroughMenu<TFormNuevaPlanta>(env, "EditarContador1", [=](TFormNuevaPlanta& w) {
    change(w);
    Click(w.ButtonAfegirNovaInst);
    QVERIFY(!w.isVisible());
  });
}

void EditReports(Env& env, const QString& plant, Change<TFormReporteAutomatico> change) {
  OpenThroughMenu<TFormReporteAutomatico>(env, "ReporteAutomatico1", [=](TFormReporteAutomatico& w) {
    Pick(w.ComboBoxPlanta, plant);
    change(w);
    Click(w.ButtonGuardarReporteAuto);
    QVERIFY(!w.isVisible());
  });
}

template <typename T>
void Nothing(T&) {}

struct EditCase {
  const char* name;
  std::function<void(Env&)> edit;
  QStringList changes;  // what the rows hold afterwards that they did not before
  QString marked = "1";  // the plant the save marks changed
  QStringList said = {};  // what the program says after the save
};

// The sample's first meter is on connection 1, which StartOnTheSample makes inactive.
const QString kMeterNotRead =
    "Meter 1 - North main meter is saved, but the service will not read it: its connection 1 is not active.";

const std::vector<EditCase>& EditCases() {
  static const std::vector<EditCase> cases = {
      {"plant 1 unchanged", [](Env& e) { EditPlant(e, "1 - North Farm", Nothing<TEditarPlanta>); }, {}},
      {"plant 2 unchanged", [](Env& e) { EditPlant(e, "2 - South Farm", Nothing<TEditarPlanta>); }, {}, "2"},
      {"plant renamed",
       [](Env& e) { EditPlant(e, "1 - North Farm", [](TEditarPlanta& w) { Type(w.EditNombrePlanta, "North Farm 2"); }); },
       {"t_Calvastro3_groups 1 group_name: North_Farm_2"}},
      {"plant name emptied",
       [](Env& e) { EditPlant(e, "1 - North Farm", [](TEditarPlanta& w) { Type(w.EditNombrePlanta, ""); }); },
       {"t_Calvastro3_groups 1 group_name: "}},
      {"plant disabled",
       [](Env& e) { EditPlant(e, "1 - North Farm", [](TEditarPlanta& w) { Toggle(w.CheckBoxHabilitado); }); },
       {"t_Calvastro3_groups 1 enabled: 0"}},
      {"connection unchanged", [](Env& e) { EditConnection(e, "1 - North line", Nothing<TEditarConexiones>); }, {}},
      {"line test unchanged", [](Env& e) { EditConnection(e, "3 - LineTest", Nothing<TEditarConexiones>); }, {}},
      {"connection hours",
       [](Env& e) { EditConnection(e, "1 - North line", [](TEditarConexiones& w) { Type(w.EditHoraFin, "23:00"); }); },
       {"t_Calvastro3_connections 1 hora_fin: 23:00"}},
      {"connection port",
       [](Env& e) { EditConnection(e, "1 - North line", [](TEditarConexiones& w) { Type(w.EditPuerto, "20005"); }); },
       {"t_Calvastro3_connections 1 conx_params: 127.0.0.1:20005"}},
      {"meter unchanged", [](Env& e) { EditFirstMeter(e, Nothing<TFormNuevaPlanta>); }, {}, "1", {kMeterNotRead}},
      {"meter measuring point",
       [](Env& e) { EditFirstMeter(e, [](TFormNuevaPlanta& w) { Type(w.EditPM, "5"); }); },
       {"t_meter_params_iec870 1 pm: 5"},
       "1",
       {kMeterNotRead}},
      {"meter end date",
       [](Env& e) {
         EditFirstMeter(e, [](TFormNuevaPlanta& w) { w.DateTimePickerFin->setDate(QDate(2030, 6, 30)); });
       },
       {"t_meter_params_iec870 1 fecha_fin: 30/06/2030"},
       "1",
       {kMeterNotRead}},
      {"report settings unchanged",
       [](Env& e) { EditReports(e, "1 - North Farm", Nothing<TFormReporteAutomatico>); }, {}},
      {"report day",
       [](Env& e) {
         EditReports(e, "1 - North Farm", [](TFormReporteAutomatico& w) { Type(w.EditAutoReportDay, "31"); });
       },
       {"t_Calvastro3_groups 1 autoreportday: 31"}},
  };
  return cases;
}

struct DeletionCase {
  const char* name;
  std::function<void(Env&)> act;  // opens the window and clicks its button once
  QString question;
  QStringList changes;      // after Yes
  QStringList readingsGone;  // meters whose readings go with a Yes
  QStringList marked;        // plants marked changed after Yes, so the service takes it up
  // The question when there is no readings database here (the plant's readings all go to
  // another output database); empty when the deletion has no readings to speak of.
  QString questionWithoutReadings = {};
};

// Where the tests' settings put the readings database.
QString NoReadingsHere(const Env& env) {
  return "(there are no readings here to delete: the readings database " + env.readings + " does not exist)";
}

const std::vector<DeletionCase>& DeletionCases() {
  static const std::vector<DeletionCase> cases = {
      {"plant",
       [](Env& e) { DeletePlant(e, "2 - South Farm"); },
       "Plant 2 - South Farm: 1 connection, 1 meter and their readings will be deleted; a running service keeps the "
       "plant until it reloads or restarts",
       {"t_Calvastro3_connections 2 deleted", "t_Calvastro3_groups 2 deleted", "t_meter_params_iec870 2 deleted"},
       {"2"},
       {},
       "Plant 2 - South Farm: 1 connection and 1 meter will be deleted %1; a running service keeps the plant until "
       "it reloads or restarts"},
      {"meter",
       [](Env& e) { DeleteMeter(e, "2 - South Farm", "2 - South main meter"); },
       "Meter 2 - South main meter and its readings will be deleted",
       {"t_meter_params_iec870 2 deleted"},
       {"2"},
       {"2"},
       "Meter 2 - South main meter will be deleted %1"},
      {"connection",
       [](Env& e) { DeleteConnection(e, "1 - North line"); },
       "Connection 1 - North line will be deleted, leaving 1 meter without a connection",
       {"t_Calvastro3_connections 1 deleted"},
       {},
       {"1"}},
      {"every timeout",
       [](Env& e) {
         OpenThroughMenu<TFormConfigBD>(e, "ConfiguracionBD1", [](TFormConfigBD& w) { Click(w.ButtonActualizarBD); });
       },
       "The timeout of all 3 connections will be set to 10000 ms, whatever each holds now, and the report and "
       "day-limit columns added where missing",
       {"t_Calvastro3_connections 1 timeout: 10000"},
       {},
       {"1"}},
  };
  return cases;
}

// How a text gets into a field.
enum class PutIn {
  Paste,     // Ctrl+V, over the whole text
  Drop,      // dragged in from another program
  Compose,   // committed by an input method
  TypeDate,  // typed over the whole text of a date
};

// A window opened for editing its first plant, connection or meter; `work` gets the window and
// its save button.
using Work = std::function<void(QDialog&, QAbstractButton*)>;

void OpenPlant(Env& env, Work work) {
  OpenThroughMenu<TEditarPlanta>(env, "GestionarPlantas1", [=](TEditarPlanta& w) {
    Pick(w.ComboBoxAccion, "Editar");
    Pick(w.ComboBoxPlanta, "1 - North Farm");
    work(w, w.ButtonAccionSobrePlanta);
  });
}

void OpenConnection(Env& env, Work work) {
  OpenThroughMenu<TEditarConexiones>(env, "GestionarConexiones1", [=](TEditarConexiones& w) {
    Pick(w.ComboBoxAccionConexiones, "Editar");
    Pick(w.ComboBoxConexionConexiones, "1 - North line");
    work(w, w.ButtonAccionSobreConexion);
  });
}

void OpenModem(Env& env, Work work) {
  OpenConnection(env, [=](QDialog& d, QAbstractButton* save) {
    Pick(static_cast<TEditarConexiones&>(d).ComboBoxTipoConexion, "GSM");
    work(d, save);
  });
}

void OpenMeter(Env& env, Work work) {
  env.SelectMeterRow(0);
  OpenThroughMenu<TFormNuevaPlanta>(env, "EditarContador1",
                                    [=](TFormNuevaPlanta& w) { work(w, w.ButtonAfegirNovaInst); });
}

struct PutInCase {
  const char* name;
  std::function<void(Env&, Work)> open;
  QString field;  // object name
  PutIn how;
  QString text;   // what is put in (for a date: the keys typed)
  QString said;   // the one sentence of the save
};

const std::vector<PutInCase>& PutInCases() {
  const QString host = QString(10000, 'h') + ".com";
  static const std::vector<PutInCase> cases = {
      {"host pasted", OpenConnection, "EditIP", PutIn::Paste, host, "\"IP\" takes at most 100 characters."},
      {"host dropped", OpenConnection, "EditIP", PutIn::Drop, host, "\"IP\" takes at most 100 characters."},
      {"plant name pasted", OpenPlant, "EditNombrePlanta", PutIn::Paste, QString(150, 'n'),
       "\"Nombre Planta\" takes at most 100 characters."},
      {"plant owner composed", OpenPlant, "EditNombrePropietario", PutIn::Compose, QString(101, 'o'),
       "\"Nombre Propietario\" takes at most 100 characters."},
      {"port pasted", OpenConnection, "EditPuerto", PutIn::Paste, "400123",
       "\"Puerto\" needs a whole number from 1 to 65535."},
      {"telephone pasted", OpenModem, "EditNumeroTelefonoGSM", PutIn::Paste, QString(30, '6'),
       "\"Telefono\" takes at most 20 digits."},
      {"meter CUPS pasted", OpenMeter, "EditCups", PutIn::Paste, "ES" + QString(120, '0'),
       "\"CUPS\" takes at most 100 characters."},
      {"link address pasted", OpenMeter, "EditEnlace", PutIn::Paste, "1234567",
       "\"Dir Enlace\" needs a whole number from 0 to 65535."},
      {"connection list text pasted", OpenMeter, "ComboBoxConexion", PutIn::Paste, "1" + QString(200, '1'),
       "\"Conexión\" needs one of the connections of its list; there is no connection " + QString(100, '1') +
           QChar(0x2026) + "."},
      {"day the month lacks", OpenMeter, "DateTimePickerInicio", PutIn::TypeDate, "31/02/2026",
       "\"Fecha Inicio Lecturas\" needs a day there is: 31/02/2026 is none, and the field keeps 01/01/2026."},
      {"day the month lacks, without separators", OpenMeter, "DateTimePickerFin", PutIn::TypeDate, "31022026",
       "\"Fecha FinLecturas\" needs a day there is: 31022026 is none, and the field keeps 31/12/2099."},
  };
  return cases;
}

void Put(QWidget* target, PutIn how, const QString& text) {
  auto* combo = qobject_cast<QComboBox*>(target);
  auto* date = qobject_cast<mgmt::TDatePicker*>(target);
  QLineEdit* edit = combo != nullptr  ? combo->lineEdit()
                    : date != nullptr ? date->Edit()
                                      : qobject_cast<QLineEdit*>(target);
  QApplication::setActiveWindow(target->window());
  target->setFocus();
  // Put over the whole text, or into a field emptied for it.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  switch (how) {
    case PutIn::Paste:
      QGuiApplication::clipboard()->setText(text);
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
      break;
    case PutIn::Drop: {
      QTest::keyClick(edit, Qt::Key_Delete);
      QMimeData data;
      data.setText(text);
      QDragEnterEvent enter(QPoint(2, 2), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(edit, &enter);
      QDropEvent drop(QPointF(2, 2), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(edit, &drop);
      break;
    }
    case PutIn::Compose: {
      QInputMethodEvent compose;
      compose.setCommitString(text);
      QApplication::sendEvent(edit, &compose);
      break;
    }
    case PutIn::TypeDate: QTest::keyClicks(edit, text); break;
  }
  // Put in whole, in place of the text it was put over: what the field shows is what was put in.
  QCOMPARE(edit->text(), text);
}

QString ValueOf(QWidget* field) {
  if (auto* date = qobject_cast<mgmt::TDatePicker*>(field)) return date->date().toString(Qt::ISODate);
  return qobject_cast<QComboBox*>(field)->currentText();
}

}  // namespace

class EditorGuardsTest : public QObject {
  Q_OBJECT

 private slots:
  // An edit writes only what the operator changed: a save without changes leaves every row as
  // it was but for the plant's change mark, names keep their blanks, the plant keeps its zone,
  // forwarding and instance, a connection its time-out, pauses, activity, forwarding and
  // description, a meter its events flag; a name the operator types gets "_" for its blanks.
  void editsWriteOnlyWhatTheOperatorChanged_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < EditCases().size(); ++i) QTest::newRow(EditCases()[i].name) << static_cast<int>(i);
  }
  void editsWriteOnlyWhatTheOperatorChanged() {
    QFETCH(int, index);
    const EditCase& c = EditCases()[static_cast<std::size_t>(index)];
    Env env({Schema::Current, false, {}});
    StartOnTheSample(env);
    const TableCells before = ConfigCells(env);
    c.edit(env);
    QCOMPARE(env.hooks.Texts(), c.said);
    QCOMPARE(CellChanges(before, ConfigCells(env)), c.changes);
    for (const QString plant : {"1", "2"}) QCOMPARE(env.Stamp(plant), plant == c.marked ? kNow : kSampleStamp);
  }

  // A deletion, and the upkeep that rewrites every connection's time-out, ask first, naming
  // what goes, with No as the answer nobody gives. Cancelled, nothing changes; confirmed,
  // exactly what the question named goes, and the plants it changes are marked changed so the
  // running service stops reading what went (a deleted plant's row is gone with its mark).
  //
  // Without a readings database here (a plant whose readings all go to a MySQL output never
  // makes one), the question says there are no readings here to delete, the configuration rows
  // go all the same, and no readings database is made.
  void deletionsAskFirst_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("readingsHere");
    for (std::size_t i = 0; i < DeletionCases().size(); ++i) {
      const DeletionCase& c = DeletionCases()[i];
      for (const bool here : {true, false}) {
        if (!here && c.questionWithoutReadings.isEmpty()) continue;
        const QString name = QString(c.name) + (here ? "" : " without a readings database");
        QTest::newRow(qPrintable(name + " cancelled")) << static_cast<int>(i) << false << here;
        QTest::newRow(qPrintable(name + " confirmed")) << static_cast<int>(i) << true << here;
      }
    }
  }
  void deletionsAskFirst() {
    QFETCH(int, index);
    QFETCH(bool, yes);
    QFETCH(bool, readingsHere);
    const DeletionCase& c = DeletionCases()[static_cast<std::size_t>(index)];
    Env env({Schema::Current, false, {}});
    StartOnTheSample(env);
    if (!readingsHere) QVERIFY(QFile::remove(env.readings));
    const TableCells before = ConfigCells(env);
    if (yes) env.hooks.answers = {true};
    c.act(env);
    QCOMPARE(env.hooks.questions,
             QStringList{readingsHere ? c.question : c.questionWithoutReadings.arg(NoReadingsHere(env))});
    QCOMPARE(CellChanges(before, ConfigCells(env)), yes ? c.changes : QStringList());
    if (!readingsHere) QVERIFY(!QFile::exists(env.readings));
    for (const std::string meter : {"1", "2"}) {
      if (!readingsHere) break;
      const bool gone = yes && c.readingsGone.contains(QString::fromStdString(meter));
      QCOMPARE(QuarterHoursOf(env, meter), gone ? 0 : 3);
      if (gone) QCOMPARE(RowsOfMeterAnywhere(env, meter), 0);
    }
    const bool upkeep = QString(c.name) == "every timeout";
    QCOMPARE(env.hooks.Texts(), yes && upkeep ? QStringList{"Actualizado el timeout de todas las conexiones a 10000"}
                                              : QStringList());
    // A plant that reads differently afterwards is marked changed; none when cancelled.
    for (const QString plant : {"1", "2"}) {
      if (!c.changes.contains("t_Calvastro3_groups " + plant + " deleted") || !yes) {
        QCOMPARE(env.Stamp(plant), yes && c.marked.contains(plant) ? kNow : kSampleStamp);
      }
    }
  }

  // Scrolling the meter editor over a date or a list leaves it as it was and scrolls the page;
  // only a field with the focus takes the wheel. What the wheel passed over is not saved.
  void theWheelChangesOnlyAFocusedField_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("focused");
    QTest::newRow("date without focus") << "DateTimePickerFin" << false;
    QTest::newRow("list without focus") << "ComboBoxPlanta" << false;
    QTest::newRow("date with focus") << "DateTimePickerFin" << true;
  }
  void theWheelChangesOnlyAFocusedField() {
    QFETCH(QString, field);
    QFETCH(bool, focused);
    Env env({Schema::Current, false, {}});
    StartOnTheSample(env);
    const TableCells before = ConfigCells(env);
    EditFirstMeter(env, [&](TFormNuevaPlanta& w) {
      // Smaller than its fields: the editor scrolls.
      w.resize(528, 300);
      QApplication::processEvents();
      QScrollBar* bar = w.findChild<QScrollArea*>("ScrollArea")->verticalScrollBar();
      QVERIFY(bar->maximum() > 0);
      QCOMPARE(bar->value(), 0);
      QWidget* target = w.findChild<QWidget*>(field);
      QVERIFY(target != nullptr);
      QApplication::setActiveWindow(&w);
      if (focused) {
        target->setFocus();
      } else {
        w.EditNombreCont->setFocus();
      }
      QCOMPARE(target->hasFocus(), focused);
      const QString shown = ValueOf(target);
      QWheelEvent down(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(target, &down);
      if (focused) {
        QVERIFY(ValueOf(target) != shown);
        QCOMPARE(bar->value(), 0);
      } else {
        QCOMPARE(ValueOf(target), shown);
        QVERIFY(bar->value() > 0);
      }
    });
    const QStringList changes = CellChanges(before, ConfigCells(env));
    QCOMPARE(changes.size(), focused ? 1 : 0);
  }

  // What is pasted, dropped or composed into a field is put in whole, never cut to the field's
  // length, and a date typed that names no day is never moved to another day: the save refuses
  // it in one sentence naming the field, with the focus on it, and nothing stored changes.
  void nothingPutInIsChangedUnsaid_data() {
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < PutInCases().size(); ++i) QTest::newRow(PutInCases()[i].name) << static_cast<int>(i);
  }
  void nothingPutInIsChangedUnsaid() {
    QFETCH(int, index);
    const PutInCase& c = PutInCases()[static_cast<std::size_t>(index)];
    Env env({Schema::Current, false, {}});
    StartOnTheSample(env);
    const TableCells before = ConfigCells(env);
    c.open(env, [&](QDialog& w, QAbstractButton* save) {
      QWidget* target = w.findChild<QWidget*>(c.field);
      QVERIFY2(target != nullptr, qPrintable(c.field));
      Put(target, c.how, c.text);
      Click(save);
      QVERIFY(w.isVisible());
      QWidget* focused = target->focusProxy() != nullptr ? target->focusProxy() : target;
      QVERIFY2(w.focusWidget() == focused || focused->isAncestorOf(w.focusWidget()),
               qPrintable(w.focusWidget() ? w.focusWidget()->objectName() : "none"));
    });
    QCOMPARE(env.hooks.Texts(), QStringList{c.said});
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
    for (const QString plant : {"1", "2"}) QCOMPARE(env.Stamp(plant), kSampleStamp);
  }

  // Refused once, a day that is none is said and the field shows the stored day again, even
  // after a day the operator typed on the way; the next save stores nothing but the change mark.
  void aDayGivenUpIsSaidOnce() {
    Env env({Schema::Current, false, {}});
    StartOnTheSample(env);
    const TableCells before = ConfigCells(env);
    OpenMeter(env, [&](QDialog& w, QAbstractButton* save) {
      auto* picker = w.findChild<mgmt::TDatePicker*>("DateTimePickerInicio");
      Put(picker, PutIn::TypeDate, "31/01/2026");
      QCOMPARE(picker->date(), QDate(2026, 1, 31));
      QTest::keyClick(picker->Edit(), Qt::Key_Backspace);
      QTest::keyClicks(picker->Edit(), "2/2026");
      QCOMPARE(picker->text(), QString("31/01/2022/2026"));
      Click(save);
      QVERIFY(w.isVisible());
      QCOMPARE(picker->text(), QString("01/01/2026"));
      QCOMPARE(picker->date(), QDate(2026, 1, 1));
      Click(save);
      QVERIFY(!w.isVisible());
    });
    QCOMPARE(env.hooks.Texts().mid(0, 1),
             QStringList{"\"Fecha Inicio Lecturas\" needs a day there is: 31/01/2022/2026 is none, and the field "
                         "keeps 01/01/2026."});
    QCOMPARE(CellChanges(before, ConfigCells(env)), QStringList());
    QCOMPARE(env.Stamp("1"), kNow);
  }

  // A stored name far longer than a field takes: the editors keep their size, the field shows
  // it whole, a save that does not touch the name keeps all of it, and a question naming it
  // shows its start.
  void aLongStoredNameNeitherWidensTheEditorsNorLosesItsTail() {
    Env env({Schema::Current, false, {}});
    UseSampleConfiguration(env);
    const std::string longName(10000, 'N');
    Exec(env.config, "UPDATE t_Calvastro3_groups SET group_name = ? WHERE cod_id_group = 1", {longName});
    Exec(env.config, "UPDATE t_Calvastro3_connections SET conx_name = ? WHERE cod_id_conx = 1", {longName});
    env.Start();
    auto fits = [](QWidget& w) {
      QVERIFY2(w.minimumSizeHint().width() < 1366, qPrintable(QString::number(w.minimumSizeHint().width())));
      QVERIFY2(w.width() < 1366, qPrintable(QString::number(w.width())));
    };
    EditPlant(env, QString::number(1) + " - " + QString::fromStdString(longName), [&](TEditarPlanta& w) {
      fits(w);
      QCOMPARE(w.EditNombrePlanta->text(), QString::fromStdString(longName));
      Toggle(w.CheckBoxHabilitado);
    });
    QCOMPARE(Value(env.config, "SELECT group_name || '|' || enabled FROM t_Calvastro3_groups WHERE cod_id_group = 1"),
             QString::fromStdString(longName) + "|0");
    // The question before a deletion shows the name cut short.
    OpenThroughMenu<TEditarPlanta>(env, "GestionarPlantas1", [](TEditarPlanta& w) {
      Pick(w.ComboBoxAccion, "Borrar");
      Pick(w.ComboBoxPlanta, QString::number(1) + " - " + QString(10000, 'N'));
      Click(w.ButtonAccionSobrePlanta);
    });
    QCOMPARE(env.hooks.questions, QStringList{"Plant 1 - " + QString(mgmt::kMaxText, 'N') + QChar(0x2026) +
                                              ": 2 connections, 1 meter and their readings will be deleted; a "
                                              "running service keeps the plant until it reloads or restarts"});
    QCOMPARE(Count(env.config, "SELECT * FROM t_Calvastro3_groups WHERE cod_id_group = 1"), 1);
    OpenThroughMenu<TEditarConexiones>(env, "GestionarConexiones1", [&](TEditarConexiones& w) { fits(w); });
    env.hooks.Expect<TFormNuevaPlanta>([&](TFormNuevaPlanta& w) { fits(w); });
    Click(env.main->ButtonNuevoContador);
  }
};

QTEST_MAIN(EditorGuardsTest)
#include "mgmt_editor_guards_test.moc"
