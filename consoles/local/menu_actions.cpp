// What the entries of the local console's menus do: the drop-down menu of the console page
// and the icon menu of the start page.
#include <QFileDialog>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStandardPaths>
#include <QTabWidget>

#include "form_parts.h"
#include "log_files.h"
#include "main_form.h"

namespace calv::pontiva {

void TMainForm::exConPlant() { DropMenu->LoadMenus("MnPlant"); }

void TMainForm::exConThread() { DropMenu->LoadMenus("MnThread"); }

void TMainForm::exConBack() { DoConsoleBack(); }

void TMainForm::exConGoback() { DropMenu->Goback(); }

// Without the dialog service nothing is asked or sent; after a yes, the outcome comes back through
// ReloadServiceDone.
void TMainForm::exConReload() {
  if (!ASyncService) return;
  ConfirmControl(QString("Borrar la configuración local de todas las plantas ") + kCRLF +
                     "y forzar el reinicio del servicio para volver a recargar" + kCRLF +
                     "los datos desde la Base de datos remota ?",
                 [this] { TCPClient->ReloadService(); });
}

void TMainForm::exConClientRestart() {
  if (!ASyncService) return;
  // The lambda reads Client when the operator confirms, and the outcome comes back through
  // RestartClientDone.
  ConfirmControl("Reiniciar la Planta / Servicio " + Q(Client.Name) + " ?",
                 [this] { TCPClient->RestartClient(Client.objectID); });
}

void TMainForm::exConClientStopMsg(const QString& prefix) {
  if (!ASyncService) return;
  // The service's own entry is named after its identifier and says it is the main service;
  // a plant may carry its identifier as its name and is still a plant.
  const bool serviceEntry = Client.objectID == Client.Name && Q(Client.txt).contains("Main service Thread");
  // The service's own entry is refused with a message instead of a question, and the window stays
  // disabled until that message is closed.
  if (serviceEntry) {
    RecMainForm->setEnabled(false);
    show_Message("No se puede/n detener el/las servicio/threads principal/es remotamente",
                 [this] { RecMainForm->setEnabled(true); });
    return;
  }
  ConfirmControl(prefix + "Detener la Planta " + Q(Client.Name) + " ?",
                 [this] { TCPClient->StopClient(Client.objectID); });
}

void TMainForm::exConClientStop() { exConClientStopMsg(""); }

void TMainForm::exConThStop() {
  // The first tab is the plant's own console, so stopping it stops the whole plant; the question
  // therefore carries a warning line ahead of the plant stop.
  if (TabConsoleMain->currentIndex() == 0) {
    exConClientStopMsg(QString("Si detiene el thread base detendrá toda la planta.") + kCRLF);
    return;
  }
  const int index = SelectedConsole();
  if (index < 0 || !ASyncService) return;
  const QString key = Lrx[index].M->property("TagString").toString();
  ConfirmControl(
      "Detener el hilo/conexión " + key + " ?" + kCRLF + "(No se pueden detener threads del servicio principal remotamente)",
      [this, key] { TCPClient->StopClient(Client.objectID + " " + S(key)); });
}

void TMainForm::exConClearLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  // Only the memo is cleared; anything already saved to disk stays in its file.
  Lrx[index].M->clear();
}

void TMainForm::exConPauseLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  QPlainTextEdit* memo = Lrx[index].M;
  // The marker line is added even when the console is being paused, because AddMemoLine itself
  // does not check the flag.
  if (IsPaused(memo)) {
    SetPaused(memo, false);
    AddMemoLine(memo, "***** Thread log is Resumed! *****");
    ImPause->SetOpacity(1.0);
  } else {
    SetPaused(memo, true);
    AddMemoLine(memo, "***** Thread log is Paused! *****");
    ImPause->SetOpacity(0.2);
  }
}

void TMainForm::exConScroll() {
  if (SelectedConsole() < 0) return;
  // The setting applies to every console, although it can be switched only while a console is
  // selected.
  ScrollOn = !ScrollOn;
  ImScroll->SetOpacity(ScrollOn ? 0.2 : 1.0);
}

void TMainForm::exConExportLog() {
  const int index = SelectedConsole();
  if (index < 0) return;
  DropMenu->MenuHideShow(true);
  const QString documents = options_.DocumentsFolder.isEmpty()
                                ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                                : options_.DocumentsFolder;
  QPlainTextEdit* memo = Lrx[index].M;
  // The dialog is opened without blocking and deletes itself when closed, so the rest of the work
  // happens in the fileSelected handler.
  auto* dialog = new QFileDialog(this, "Export Log", documents, "Plain text files (*.txt)");
  dialog->setObjectName("ExportDialog");
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setDefaultSuffix("txt");
  dialog->selectFile(Q(Client.Name) + "_" + memo->property("TagString").toString() + ".txt");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The memo can be deleted by ClearConsoleTabs while the dialog is open; the guarded pointer then
  // becomes null, and the export reports an error instead of touching a deleted widget.
  QPointer<QPlainTextEdit> target(memo);
  connect(dialog, &QFileDialog::fileSelected, this, [this, target](const QString& file) {
    // The text is split on line feeds so that SaveLines can end each line with CR LF.
    const QStringList lines = target ? target->toPlainText().split('\n') : QStringList{};
    if (target && SaveLines(file, lines)) {
      show_Message(file + kCRLF + "Saved!");
    } else {
      show_Message("Error Saving file");
    }
  });
  dialog->open();
}

void TMainForm::exConnect() {
  // While no instance has been listed yet, the list is fetched with the window disabled; once
  // there is one, the connect page is shown directly.
  if (RdapList->count() == 0) {
    RecMainForm->setEnabled(false);
    TCPClient->GetRdapsList("", 8088);
  } else {
    ShowPage(TabConnect);
  }
}

void TMainForm::exServerList() {
  if (!ASyncService) return;
  RecMainForm->setEnabled(false);
  // Refreshing the list is asked first, and a no simply enables the window again.
  ASyncService->Ask(
      "Actualizar la lista de servidores ?", [this] { TCPClient->GetRdapsList("", 8088); },
      [this] { RecMainForm->setEnabled(true); });
}

void TMainForm::exParams() {
  IconMenu->LoadMenus("MnParams");
  ShowPage(TabMenu);
}

// The about, password and hand-added instance pages are reached by no menu entry, so the
// program does without them.
void TMainForm::exAbout() {}
void TMainForm::exPassword() {}
void TMainForm::exLocalServer() {}

}  // namespace calv::pontiva
