#pragma once
// Registry entry 0: the service's own entry. It owns the log file and the service's own
// threads (configuration, command server, memory check).

#include <functional>
#include <memory>
#include <string>

#include "api/service_api.h"
#include "base/base_class.h"
#include "model/records.h"
#include "tm2/imei_helper.h"

namespace calv {

struct TConfigFaultsTold;

class TMainClass : public TBaseClass {
 public:
  // The configuration thread drives `registry`; the command server answers from `console`.
  // `configTold` is what earlier configuration threads of the service told the log file.
  TMainClass(const TSysConfig& sys, TDateTime startTS, IPlantRegistry& registry, IConsoleService& console,
             std::shared_ptr<TConfigFaultsTold> configTold = nullptr);
  ~TMainClass() override;

  // One log-file line; with the flag the message also goes into the entry's own ring.
  void FileLog(const std::string& message, bool alsoRing);
  // The configuration thread acts on an operator's stop or restart at once.
  void NudgeConfigThread();
  void StartConsole(int port);
  void StartmemInfo();
  // Would create and register a TM2 device server for the RS485 or RS232 port, or for the
  // limited port ("port,listening minutes,blocking minutes"); nothing in the service calls
  // them.
  void StartTM2Server(TIMEIHelper& imeis, TTM2Port port, int tcpPort, int inactivity);
  void StartTM2Limited(TIMEIHelper& imeis, const std::string& portText, int inactivity);

  // Tests of the registry and the command server run without the configuration thread, which
  // would otherwise load a configuration and start the service's own threads beside them.
  static void SetConfigThreadEnabled(bool enabled);
  // Tests hand the command server sockets they bound to ports of the system's choosing; an
  // empty function lets the server bind its configured port again.
  static void SetConsoleSocketSourceForTesting(std::function<int()> boundSocket);

  const std::string& Logfn() const { return Logfn_; }
  const std::string& SqliteName() const { return SqliteName_; }
  const std::string& AppFolder() const { return AppFolder_; }
  const TSysConfig& SysConfig() const { return SysConfig_; }

 private:
  IPlantRegistry& registry_;
  IConsoleService& console_;
  TSysConfig SysConfig_;
  std::string Logfn_;
  std::string SqliteName_;
  std::string AppFolder_;
};

}  // namespace calv
