/*
 * Builds the management program's two console windows and the menu entries that open them.
 * TConsoleForm holds the memo and the command-port client, and every notice and result ends up in
 * the memo through logtomain. The administrator console chains its steps: Connect lists plants and
 * puts the last objectID in Edit1, which enables the thread list; that puts the last thread's name
 * key in Edit2, which enables the log read. The log read goes on while GetReadStat returns true
 * and ends in readEnd. The connection console works out its thread key once in its constructor and
 * starts reading at once. done() and each destructor run FormCloseQuery, so the client is released
 * only after its requests have handed back.
 */
#include "management/console_windows.h"

#include <QEventLoop>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "management/db_access.h"
#include "management/main_window.h"
#include "management/texts.h"

namespace calv::mgmt {

namespace {

using console::Tdata;

const QString kStarLine(58, QLatin1Char('*'));

// How often a closing window looks whether its requests have all handed back.
constexpr int kReleasePollMs = 10;

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, bool enabled) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setEnabled(enabled);
  return b;
}

QPlainTextEdit* MakeMemo(QWidget* parent) {
  auto* memo = new QPlainTextEdit(parent);
  memo->setObjectName(QStringLiteral("Memo"));
  memo->setReadOnly(true);
  // No wrapping, and the vertical bar is always shown, because logtomain scrolls to the bar's
  // maximum after each line.
  memo->setLineWrapMode(QPlainTextEdit::NoWrap);
  memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // It opens with one empty line, and every line goes below it.
  memo->setPlainText(QString());
  return memo;
}

// The settings as given; a service program not named there is "Calvastro3" in `rutaGeneral`.
TConsoleSettings WithServicePath(TConsoleSettings settings, const QString& rutaGeneral) {
  // The path is joined with no separator, so "/opt/calv/" gives "/opt/calv/Calvastro3"; an empty
  // rutaGeneral gives just "Calvastro3".
  if (settings.sPathInstancia.isEmpty()) settings.sPathInstancia = rutaGeneral + QStringLiteral("Calvastro3");
  return settings;
}

}  // namespace

// --- Shared part ------------------------------------------------------------------------

TConsoleForm::TConsoleForm(const TConsoleSettings& settings, QWidget* parent)
    : TForm(parent),
      sIPInstancia(settings.sIPInstancia),
      sPuertoInstancia(settings.sPuertoInstancia),
      sNombreInstancia(settings.sNombreInstancia),
      sPathInstancia(settings.sPathInstancia),
      clientOptions_(settings.client) {
  // The memo is made here, before the derived constructor builds the layout that places it.
  Memo = MakeMemo(this);
}

// By the time this runs, the derived parts are already destroyed, so each derived destructor
// closes first; this call then finds TCPClient empty and returns at once.
TConsoleForm::~TConsoleForm() { FormCloseQuery(); }

void TConsoleForm::CreateClient() {
  // The notice callback holds this; the window resets the client in FormCloseQuery before the
  // window itself goes.
  TCPClient = std::make_unique<console::management::TTCPClient>(
      [this](const std::string& s) { logtomain(Q(s)); }, clientOptions_);
}

void TConsoleForm::logtomain(const QString& s) {
  QString line = s;
  // Carriage returns are stripped, so "ok\r\n" from the service leaves no stray characters in the
  // line.
  line.remove(QLatin1Char('\r'));
  QTextCursor cursor(Memo->document());
  cursor.movePosition(QTextCursor::End);
  // A new block before the text keeps the memo's opening empty line first and puts each entry on
  // its own line.
  cursor.insertBlock();
  cursor.insertText(line);
  Memo->verticalScrollBar()->setValue(Memo->verticalScrollBar()->maximum());
}

// The split keeps the opening empty line, so a memo with one logged line "a" gives ["", "a"].
QStringList TConsoleForm::MemoLines() const { return Memo->toPlainText().split(QLatin1Char('\n')); }

void TConsoleForm::StarLine() { logtomain(kStarLine); }

void TConsoleForm::done(int result) {
  // The client is released before the dialog closes.
  FormCloseQuery();
  TForm::done(result);
}

void TConsoleForm::FormCloseQuery() {
  // closing_ turns away a second call made from inside the nested event loop below; after the
  // first close, TCPClient is empty and every later call stops here.
  if (!TCPClient || closing_) return;
  closing_ = true;
  // Cleared first, so the log reader's next GetReadStat poll returns false and the reader ends.
  Doread = false;
  // The reader stops after its next poll; it and every list request still hand their results
  // back to this window, which must still be here to take them.
  if (TCPClient->Busy()) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(kReleasePollMs);
    // Every 10 ms the nested loop checks Busy and quits on the first tick with nothing
    // outstanding. Meanwhile it delivers queued results to this window, whose Usable() is already
    // false.
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (!TCPClient->Busy()) loop.quit();
    });
    poll.start();
    loop.exec();
  }
  TCPClient.reset();
  // Usable() stays false afterwards anyway, because TCPClient is now empty.
  closing_ = false;
}

// --- Administrator console ------------------------------------------------------------

TFormConsola2::TFormConsola2(const TConsoleSettings& settings, QWidget* parent) : TConsoleForm(settings, parent) {
  setObjectName(QStringLiteral("FormConsola2"));
  resize(640, 480);

  ButtonServiceInfo = MakeButton(this, "ButtonServiceInfo", "Service info", true);
  ButtonServiceStop = MakeButton(this, "ButtonServiceStop", "Service stop", true);
  ButtonServiceStart = MakeButton(this, "ButtonServiceStart", "Service start", true);
  ButtonConnect = MakeButton(this, "ButtonConnect", "Conect to calvastro thread", true);
  // The two read buttons and the stop button start disabled; each is enabled by the step before
  // it.
  ButtonLeerObjectID = MakeButton(this, "ButtonLeerObjectID", "Leer un objectID -->", false);
  Edit1 = MakeEdit(this, "Edit1");
  ButtonLeerThread = MakeButton(this, "ButtonLeerThread", "Leer un thread -->", false);
  Edit2 = MakeEdit(this, "Edit2");
  ButtonDetenerLectura = MakeButton(this, "ButtonDetenerLectura", "Detener lectura", false);

  auto* service = new QHBoxLayout;
  service->addWidget(ButtonServiceInfo);
  service->addWidget(ButtonServiceStop);
  service->addWidget(ButtonServiceStart);
  service->addStretch();
  auto* reading = new QGridLayout;
  reading->addWidget(ButtonConnect, 0, 0);
  reading->addWidget(ButtonLeerObjectID, 1, 0);
  reading->addWidget(Edit1, 1, 1);
  reading->addWidget(ButtonLeerThread, 2, 0);
  reading->addWidget(Edit2, 2, 1);
  reading->addWidget(ButtonDetenerLectura, 3, 0);
  reading->setColumnStretch(1, 1);
  auto* all = new QVBoxLayout(this);
  all->addLayout(service);
  all->addLayout(reading);
  all->addWidget(Memo, 1);

  connect(ButtonServiceInfo, &QPushButton::clicked, this, [this] { ButtonServiceInfoClick(); });
  connect(ButtonServiceStop, &QPushButton::clicked, this, [this] { ButtonServiceStopClick(); });
  connect(ButtonServiceStart, &QPushButton::clicked, this, [this] { ButtonServiceStartClick(); });
  connect(ButtonConnect, &QPushButton::clicked, this, [this] { ButtonConnectClick(); });
  connect(ButtonLeerObjectID, &QPushButton::clicked, this, [this] { ButtonLeerObjectIDClick(); });
  connect(ButtonLeerThread, &QPushButton::clicked, this, [this] { ButtonLeerThreadClick(); });
  connect(ButtonDetenerLectura, &QPushButton::clicked, this, [this] { ButtonDetenerLecturaClick(); });

  // FormCreate.
  CreateClient();
  // The service controller uses the name, the program path and the bus from the settings, and is
  // separate from the command-port client.
  SvcCtrl = makeSvcCtrl(sNombreInstancia, sPathInstancia, settings.bus);
}

// The reader may still call back into this part of the window.
TFormConsola2::~TFormConsola2() { FormCloseQuery(); }

void TFormConsola2::WriteEntries(const std::vector<Tdata>& list) {
  for (const Tdata& d : list) {
    logtomain(QStringLiteral("--------"));
    logtomain(QStringLiteral("objectID  : ") + Q(d.objectID));
    logtomain(QStringLiteral("txt ") + Q(d.txt));
    logtomain(QStringLiteral("Name ") + Q(d.Name));
  }
}

void TFormConsola2::ButtonConnectClick() {
  // A click while closing, or after closing, sends nothing.
  if (!Usable()) return;
  StarLine();
  logtomain(QStringLiteral("obteniendo lista clientes..."));
  // The list comes back on the GUI thread through GetClients.
  TCPClient->GetClients(Std(sIPInstancia), sPuertoInstancia,
                        [this](const std::vector<Tdata>& list) { GetClients(list); });
}

void TFormConsola2::GetClients(const std::vector<Tdata>& list) {
  logtomain(Q(console::ShownServerVersion(TCPClient->ServerVersion())));
  WriteEntries(list);
  // The last entry becomes the default plant. An empty list leaves Edit1 as it was, but the next
  // step is enabled all the same.
  if (!list.empty()) Edit1->setText(Q(list.back().objectID));
  ButtonLeerObjectID->setEnabled(true);
}

void TFormConsola2::ButtonLeerObjectIDClick() {
  if (!Usable()) return;
  StarLine();
  logtomain(QStringLiteral("obteniendo threads del  cliente ...") + Edit1->text());
  TCPClient->GetClientsThreads(Std(Edit1->text()), [this](const std::vector<Tdata>& list) { GetClientThreads(list); });
}

void TFormConsola2::GetClientThreads(const std::vector<Tdata>& list) {
  WriteEntries(list);
  // MakeNameID turns the last thread into the key that ButtonLeerThreadClick sends as the thread.
  if (!list.empty()) Edit2->setText(Q(console::MakeNameID(list.back())));
  ButtonLeerThread->setEnabled(true);
}

void TFormConsola2::ButtonLeerThreadClick() {
  if (!Usable()) return;
  // The buttons are swapped and Doread is set before the request, so the reader's first poll
  // already sees reading allowed.
  ButtonLeerThread->setEnabled(false);
  ButtonDetenerLectura->setEnabled(true);
  Doread = true;
  StarLine();
  logtomain(QStringLiteral("obteniendo datos del thread ...") + Edit2->text());
  // The reader calls readEnd when it stops and asks GetReadStat whether to go on.
  TCPClient->GetClientsThreadsBufferedLog(
      Std(Edit1->text()), Std(Edit2->text()), [this] { readEnd(); }, [this] { return GetReadStat(); });
}

// This only clears the flag. The reader notices at its next poll, and readEnd then restores the
// buttons.
void TFormConsola2::ButtonDetenerLecturaClick() { Doread = false; }

void TFormConsola2::readEnd() {
  StarLine();
  logtomain(QStringLiteral(" lectura detenida "));
  ButtonLeerThread->setEnabled(true);
  ButtonDetenerLectura->setEnabled(false);
}

void TFormConsola2::ButtonServiceInfoClick() {
  // The state comes when systemd answers; the window goes on meanwhile.
  SvcCtrl->GetSvcStatus([self = QPointer<TFormConsola2>(this)](eSvcStatus status) {
    if (self) self->WriteServiceState(status);
  });
}

void TFormConsola2::WriteServiceState(eSvcStatus status) {
  StarLine();
  logtomain(QStringLiteral(
      "Para usar las funciones de control del servicio recuerde iniciar el programa como administrador"));
  // Only what follows the first three characters of the status name is shown.
  logtomain(sNombreInstancia + QStringLiteral(" Estado : ") + Q(SvcStatusName(status).substr(3)));
  StarLine();
}

// The state is read once the command has been answered: the controller keeps their order.
void TFormConsola2::ButtonServiceStopClick() {
  SvcCtrl->SvcCmd(eSvcCmd::escStop);
  ButtonServiceInfoClick();
}

void TFormConsola2::ButtonServiceStartClick() {
  SvcCtrl->SvcCmd(eSvcCmd::escStart);
  ButtonServiceInfoClick();
}

// --- Connection console -----------------------------------------------------------------

TFormConsolaPlanta::TFormConsolaPlanta(db::Connection& config, const ConsoleTarget& target,
                                       const TConsoleSettings& settings, QWidget* parent)
    : TConsoleForm(settings, parent) {
  setObjectName(QStringLiteral("FormConsolaPlanta"));
  resize(640, 480);
  ButtonVerLog = MakeButton(this, "ButtonVerLog", "VerLog", true);
  ButtonDetener = MakeButton(this, "ButtonDetener", "Detener", true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(ButtonVerLog);
  buttons->addWidget(ButtonDetener);
  buttons->addStretch();
  auto* all = new QVBoxLayout(this);
  all->addLayout(buttons);
  all->addWidget(Memo, 1);
  connect(ButtonVerLog, &QPushButton::clicked, this, [this] { VerLog(); });
  // Both buttons start enabled, but VerLog below disables "VerLog" at once.
  connect(ButtonDetener, &QPushButton::clicked, this, [this] { ButtonDetenerClick(); });

  // FormCreate.
  plantId_ = target.plantId;
  const QString conx = target.conxId;
  QString name;
  // When several rows match, the last one's name is kept; with none, the name stays empty.
  for (const db::Row& row : config.Query("SELECT * FROM t_Calvastro3_connections where cod_id_conx = ?", {Text(conx)},
                                         db::kNoRowLimit)) {
    name = Str(row, "conx_name");
  }
  // The reader thread is known by its connection's name as the service loads it: with every
  // character other than 0-9, A-Z and a-z made "_". A key or plant identifier that cannot
  // travel as one word of a command (a blank, a control character) is sent as the command
  // port shows it, which names it there.
  Tdata thread;
  thread.objectID = Std(conx);
  // CleanChars makes the name the way the service loads it, so the key matches the thread.
  thread.Name = Std(CleanChars(name));
  const std::string key = MakeNameID(thread);
  threadKey_ = Q(IsOneWord(key) ? key : ShownNameID(thread));
  if (!IsOneWord(Std(plantId_))) plantId_ = Q(ShownWord(Std(plantId_)));
  StarLine();
  logtomain(threadKey_);
  // The client is created only after the key and the plant are settled, so VerLog can send them at
  // once.
  CreateClient();
  VerLog();
}

TFormConsolaPlanta::~TFormConsolaPlanta() { FormCloseQuery(); }

void TFormConsolaPlanta::VerLog() {
  // On the plant console, plantId_ plays the objectID part of the request, and threadKey_ the
  // thread part.
  if (!Usable()) return;
  StarLine();
  logtomain(QStringLiteral("obteniendo lista clientes..."));
  TCPClient->GetClients(Std(sIPInstancia), sPuertoInstancia,
                        [this](const std::vector<Tdata>& list) { GetClients(list); });
  ButtonVerLog->setEnabled(false);
  ButtonDetener->setEnabled(true);
  Doread = true;
  StarLine();
  logtomain(QStringLiteral("obteniendo datos del thread ...") + threadKey_);
  TCPClient->GetClientsThreadsBufferedLog(
      Std(plantId_), Std(threadKey_), [this] { readEnd(); }, [this] { return GetReadStat(); });
}

// The list is ignored; this window reads a single known thread.
void TFormConsolaPlanta::GetClients(const std::vector<Tdata>&) {
  logtomain(Q(console::ShownServerVersion(TCPClient->ServerVersion())));
}

void TFormConsolaPlanta::ButtonDetenerClick() { Doread = false; }

void TFormConsolaPlanta::readEnd() {
  StarLine();
  logtomain(QStringLiteral(" lectura detenida "));
  ButtonVerLog->setEnabled(true);
  ButtonDetener->setEnabled(false);
}

// --- Menu entries -----------------------------------------------------------------------

TConsoleWindows::TConsoleWindows(TConsoleSettings settings) : settings_(std::move(settings)) {}

std::unique_ptr<QDialog> TConsoleWindows::CreateAdminConsole(QWidget* parent) {
  // If the parent is not the main window, there is no RutaGeneral, so an unnamed service program
  // becomes just "Calvastro3".
  const auto* main = qobject_cast<const TCalvastro3*>(parent);
  return std::make_unique<TFormConsola2>(WithServicePath(settings_, main != nullptr ? main->RutaGeneral : QString()),
                                         parent);
}

std::unique_ptr<QDialog> TConsoleWindows::CreatePlantConsole(QWidget* parent, const ConsoleTarget& target) {
  auto* main = qobject_cast<TCalvastro3*>(parent);
  // A missing main window throws, whereas a target lacking a plant or a connection just opens
  // nothing.
  if (main == nullptr) throw ActionError(QStringLiteral("The connection console needs the main window"));
  if (target.plantId.isEmpty() || target.conxId.isEmpty()) return nullptr;
  // The connection's name is read from the main window's local configuration database.
  return std::make_unique<TFormConsolaPlanta>(main->SQLConnLocal(), target,
                                              WithServicePath(settings_, main->RutaGeneral), parent);
}

}  // namespace calv::mgmt
