/*
 * Sets up and runs the service's own entry: the constructor names the log and database files after
 * the program, writes the start lines and, unless switched off, registers the configuration
 * thread; the registry later calls StartConsole and StartmemInfo. The configuration-thread switch
 * and the console socket source are process-wide, shared by every instance and set through static
 * methods, the second under a mutex. The destructor writes its stop lines straight to the file
 * around ShutdownOwner.
 */
#include "host/main_class.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "base/shortened_period.h"
#include "host/log_file.h"
#include "host/mem_check.h"
#include "config/sql_config.h"
#include "host/settings.h"
#include "i18n/gettext_lite.h"
#include "servers/cmd_server.h"
#include "tm2/tm2_server.h"

namespace calv {

namespace {
// Read once per construction, so changing it affects only entries built afterwards.
std::atomic<bool> g_config_thread_enabled{true};
std::mutex g_console_socket_mutex;
std::function<int()> g_console_socket;

// The constructor and NudgeConfigThread both build the identity here, so the key made from it
// names the same thread.
Tdata ConfigIdentity(const TSysConfig& sys) { return Tdata{"DBSync", "Config DB Sync thread", "SQLConfig", sys.ServiceID}; }

// The start time in the text is taken when the entry is built.
Tdata MainIdentity(const TSysConfig& sys) {
  Tdata id;
  id.objectID = sys.ServiceID;
  id.Name = sys.ServiceID;
  id.txt = "Main service Thread started " + THelperWrapper().SafeDatetimetostr(Now());
  return id;
}
}  // namespace

TMainClass::TMainClass(const TSysConfig& sys, TDateTime startTS, IPlantRegistry& registry, IConsoleService& console,
                       std::shared_ptr<TConfigFaultsTold> configTold)
    : TBaseClass(MainIdentity(sys), startTS),
      registry_(registry),
      console_(console),
      SysConfig_(sys),
      Logfn_(ChangeFileExt(sys.ExeName, ".log")),
      SqliteName_(ChangeFileExt(sys.ExeName, ".sqlite3")),
      AppFolder_(ExtractFileDir(sys.ExeName)) {
  FileLog("*** Starting Service <" + sys.ServiceID + "> ***", true);
  TSql_config sql;
  ReadSqlConfig(sys.IniName, sql);
  if (g_config_thread_enabled) {
    // CALV_CONFIG_CHECK_SECONDS lets tests of the whole program see a change picked up sooner.
    const auto period =
        ShortenedPeriod("CALV_CONFIG_CHECK_SECONDS", std::chrono::seconds(TSQLConfig::kCheckPeriodSec));
    // The period is the configured constant unless the environment variable shortens it, narrowed
    // to whole seconds as an int.
    auto config = std::make_unique<TSQLConfig>(ConfigIdentity(sys), registry_, AppFolder_, SqliteName_, sql,
                                               static_cast<int>(period.count()));
    // Hands over the shared record of faults already written, so a thread built after a reload
    // knows what its predecessors wrote.
    config->KeepToldIn(std::move(configTold));
    AddThread(std::move(config));
  }
  FileLog("Main Services Started", true);
  // No catalogue is loaded: every text passes through unchanged. A reload makes a new one.
  SetGettextInstance(std::make_shared<TGnuGettextInstance>(""));
}

TMainClass::~TMainClass() {
  // These lines go to the file only: the first before ShutdownOwner stops the entry's threads, the
  // last after they have all stopped.
  AppendLogLine(Logfn_, "Stopping Main Services");
  ShutdownOwner();
  AppendLogLine(Logfn_, "Main Services Stopped");
}

void TMainClass::SetConfigThreadEnabled(bool enabled) { g_config_thread_enabled = enabled; }

void TMainClass::SetConsoleSocketSourceForTesting(std::function<int()> boundSocket) {
  std::lock_guard lock(g_console_socket_mutex);
  g_console_socket = std::move(boundSocket);
}

void TMainClass::NudgeConfigThread() { NudgeThread(MakeNameID(ConfigIdentity(SysConfig_))); }

void TMainClass::FileLog(const std::string& message, bool alsoRing) {
  if (alsoRing) InternalLog(message);
  AppendLogLine(Logfn_, message);
}

void TMainClass::StartConsole(int port) {
  Tdata id;
  id.Name = "Console";
  id.objectID = "ConsoleServer";
  id.txt = "Console Thread";
  id.OwnerID = SysConfig_.ServiceID;
  auto server = std::make_unique<TCmdServer>(id, console_, SqliteName_, port);
  {
    std::lock_guard lock(g_console_socket_mutex);
    // The source is called once per console server, under the mutex, so a test swapping it cannot
    // race this call.
    if (g_console_socket) server->AdoptBoundSocket(g_console_socket());
  }
  AddThread(std::move(server));
}

void TMainClass::StartmemInfo() {
  Tdata id;
  id.Name = "MemInfo";
  id.objectID = "MeminfoThread";
  id.txt = "Mem periodic check";
  id.OwnerID = SysConfig_.ServiceID;
  AddThread(std::make_unique<TMainMemCheck>(id));
}

void TMainClass::StartTM2Server(TIMEIHelper& imeis, TTM2Port port, int tcpPort, int inactivity) {
  const std::string name = TM2PortName(port);
  // The two zeros are the listening and blocking minutes, which only the limited port sets.
  AddThread(std::make_unique<TTM2TCPServer>(Tdata{name + "Server", "TM2 Master Server Thread", name,
                                                  SysConfig_.ServiceID},
                                            imeis, tcpPort, port, inactivity, 0, 0));
}

void TMainClass::StartTM2Limited(TIMEIHelper& imeis, const std::string& portText, int inactivity) {
  const TTM2LimitedPort limited = ParseTM2LimitedPort(portText);
  AddThread(std::make_unique<TTM2TCPServer>(
      Tdata{"TM2LIMITEDServer", "Limited traffic TM2 Master Server Thread", "TM2LIMITED", SysConfig_.ServiceID}, imeis,
      limited.Port, TTM2Port::TM2LIMITED, inactivity, limited.POn, limited.POff));
}

}  // namespace calv
