#pragma once
// The management program's two live console windows on the service's command port: the
// administrator console (service state, start and stop; plant list, a plant's threads, one
// thread's live log) and the console of one meter's connection (that connection's live log).
// Everything they learn goes as lines into one memo.
//
// Each window owns a command-port client whose requests run on worker threads and hand their
// results back to the window on the GUI thread. A window that closes (or goes) while requests
// still run stops its reader and serves events until every request has handed back, and only
// then lets its client go, so no late result reaches a window or a client that is gone.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include "db/db.h"
#include "identity.h"
#include "management/form_helpers.h"
#include "management/hooks.h"
#include "management/service_control.h"
#include "tcp_client_management.h"

namespace calv::mgmt {

// Where the windows find the service. The defaults are the program's; tests point the windows
// at a service and a bus of their own.
struct TConsoleSettings {
  QString sIPInstancia = QStringLiteral("127.0.0.1");
  quint16 sPuertoInstancia = 8088;
  // The service's name, and so its unit "<name>.service".
  QString sNombreInstancia = QStringLiteral("Calvastro3");
  // The service's program; empty: "Calvastro3" in the main window's RutaGeneral.
  QString sPathInstancia;
  // The bus that reaches systemd (see makeSvcCtrl); empty: the environment decides.
  QString bus;
  console::TClientOptions client;
};

// What both windows share: the client, the memo and the closing.
class TConsoleForm : public TForm {
  Q_OBJECT

 public:
  ~TConsoleForm() override;

  // The memo's lines, the first (empty) one included.
  QStringList MemoLines() const;
  // Whether the window's client is gone (the window has closed).
  bool Released() const { return !TCPClient; }

  // Appends one line to the memo; every notice of the window's client arrives here.
  void logtomain(const QString& s);
  bool GetReadStat() const { return Doread; }

  // Closing: stops the reader, serves events until every request has handed back, then
  // releases the client. Closing is never refused. Idempotent.
  void FormCloseQuery();
  // Every way a dialog closes (accept, reject, Escape, the window's close button) ends here.
  void done(int result) override;

  QPlainTextEdit* Memo;

  bool Doread = false;
  QString sIPInstancia;
  quint16 sPuertoInstancia = 0;
  QString sNombreInstancia;
  QString sPathInstancia;

 protected:
  TConsoleForm(const TConsoleSettings& settings, QWidget* parent);

  // A line of 58 "*", which opens every block of output.
  void StarLine();
  // Creates the window's client, its notices going to the memo.
  void CreateClient();
  // No new request once the window is closing or closed.
  bool Usable() const { return TCPClient && !closing_; }

  std::unique_ptr<console::management::TTCPClient> TCPClient;

 private:
  console::TClientOptions clientOptions_;
  bool closing_ = false;
};

// The administrator console.
class TFormConsola2 : public TConsoleForm {
  Q_OBJECT

 public:
  explicit TFormConsola2(const TConsoleSettings& settings, QWidget* parent = nullptr);
  ~TFormConsola2() override;

  void ButtonConnectClick();
  void ButtonLeerObjectIDClick();
  void ButtonLeerThreadClick();
  void ButtonDetenerLecturaClick();
  void ButtonServiceInfoClick();
  void ButtonServiceStopClick();
  void ButtonServiceStartClick();

  void GetClients(const std::vector<console::Tdata>& list);
  void GetClientThreads(const std::vector<console::Tdata>& list);
  void readEnd();
  // The lines of "Service info" for the state systemd gave.
  void WriteServiceState(eSvcStatus status);

  QPushButton* ButtonServiceInfo;
  QPushButton* ButtonServiceStop;
  QPushButton* ButtonServiceStart;
  QPushButton* ButtonConnect;
  QPushButton* ButtonLeerObjectID;
  QLineEdit* Edit1;
  QPushButton* ButtonLeerThread;
  QLineEdit* Edit2;
  QPushButton* ButtonDetenerLectura;

  std::shared_ptr<ISvcCtrl> SvcCtrl;

 private:
  void WriteEntries(const std::vector<console::Tdata>& list);
};

// The console of one meter's connection: opens on that connection's live log.
class TFormConsolaPlanta : public TConsoleForm {
  Q_OBJECT

 public:
  // Reads the connection's name from the configuration database and starts reading.
  TFormConsolaPlanta(db::Connection& config, const ConsoleTarget& target, const TConsoleSettings& settings,
                     QWidget* parent = nullptr);
  ~TFormConsolaPlanta() override;

  void VerLog();
  void ButtonDetenerClick();
  void GetClients(const std::vector<console::Tdata>& list);
  void readEnd();

  const QString& PlantId() const { return plantId_; }
  const QString& ThreadKey() const { return threadKey_; }

  QPushButton* ButtonVerLog;
  QPushButton* ButtonDetener;

 private:
  QString plantId_;
  QString threadKey_;
};

// What the program's console menu entries open.
class TConsoleWindows : public ConsoleWindows {
 public:
  explicit TConsoleWindows(TConsoleSettings settings = {});
  // `parent` is the main window.
  std::unique_ptr<QDialog> CreateAdminConsole(QWidget* parent) override;
  // Nothing opens without a plant and a connection.
  std::unique_ptr<QDialog> CreatePlantConsole(QWidget* parent, const ConsoleTarget& target) override;

 private:
  TConsoleSettings settings_;
};

}  // namespace calv::mgmt
