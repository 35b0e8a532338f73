#pragma once
// Control of the meter-reading service from the management program: its state, start, stop,
// pause and continue, through the systemd unit that the service's INSTALL writes (named
// after the service identifier, "<name>.service"), over D-Bus.
//
// What the program may do is the system's policy (polkit): a call the bus or systemd refuses
// changes nothing, and the next state read shows the service as it really is. Nothing here
// reports an error; an unreachable bus or a unit systemd does not know reads as essUnknown
// and makes every command a no-op.
//
// Used on the GUI thread. No call waits for the bus: each returns at once and its answer
// comes later on the GUI thread, so the window keeps working while systemd is slow. Calls are
// carried out one after the other in the order they were made (a state read after a command
// sees the command sent), and a controller that goes drops the answers still due.

#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace calv::mgmt {

enum class eSvcStatus {
  essUnknown,
  essRunning,
  essPaused,
  essStopped,
  essStarting,
  essStopping,
  essPausePending,
  essContinuePending,
};

enum class eSvcCmd { escStart, escStop, escPause, escContinue };

// The value's own name, "essRunning" and so on.
std::string SvcStatusName(eSvcStatus status);

class ISvcCtrl {
 public:
  virtual ~ISvcCtrl() = default;
  // The unit's state now.
  virtual void GetSvcStatus(std::function<void(eSvcStatus)> done) = 0;
  // Sends the command when the state allows it (start when stopped; stop when running,
  // paused or between the two; pause when running; continue when paused); `done` comes once
  // systemd has answered, without waiting for the service to get there. Pause and continue
  // freeze and thaw the unit, and are not sent for a unit that systemd cannot freeze.
  virtual void SvcCmd(eSvcCmd cmd, std::function<void()> done = {}) = 0;
  // The bus answers and systemd has the unit loaded.
  virtual void IsConnected(std::function<void(bool)> done) = 0;
  // Stops the service and waits up to iTimeOutMs for it to stop; when it does not, kills the
  // unit's main process. True when the service is stopped or its main process was killed.
  virtual void StopOrKillService(int iTimeOutMs, std::function<void(bool)> done) = 0;
};

// Which bus reaches systemd: "system" (also when empty), "session", or a D-Bus address such as
// "unix:path=/run/dbus/system_bus_socket".
inline constexpr char kBusEnvironment[] = "CALV_SYSTEMD_BUS";

// A controller of the unit "<sSvcName>.service"; sModName is the service's program file.
// `bus` picks the bus as kBusEnvironment does; when empty, that environment variable decides.
std::shared_ptr<ISvcCtrl> makeSvcCtrl(const QString& sSvcName, const QString& sModName, const QString& bus = {});

}  // namespace calv::mgmt
