#include "management/service_control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace calv::mgmt {

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManager = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnit = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kService = QStringLiteral("org.freedesktop.systemd1.Service");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Every bus call is short; a systemd that does not answer within this reads as unreachable.
constexpr int kCallTimeoutMs = 5000;

// What the controller reads of the unit.
struct UnitState {
  QString path;
  QString load;
  QString active;
  QString freezer;
  bool canFreeze = false;
};

eSvcStatus StatusOf(const UnitState& u) {
  if (u.load != QLatin1String("loaded")) return eSvcStatus::essUnknown;
  const QString& a = u.active;
  if (a == QLatin1String("active") || a == QLatin1String("reloading") || a == QLatin1String("refreshing")) {
    // A frozen unit stays active to systemd; the freezer says whether it is paused.
    if (u.freezer.startsWith(QLatin1String("frozen"))) return eSvcStatus::essPaused;
    if (u.freezer == QLatin1String("freezing")) return eSvcStatus::essPausePending;
    if (u.freezer == QLatin1String("thawing")) return eSvcStatus::essContinuePending;
    return eSvcStatus::essRunning;
  }
  if (a == QLatin1String("inactive") || a == QLatin1String("failed")) return eSvcStatus::essStopped;
  if (a == QLatin1String("activating")) return eSvcStatus::essStarting;
  if (a == QLatin1String("deactivating")) return eSvcStatus::essStopping;
  return eSvcStatus::essUnknown;
}

class TSvcCtrl : public ISvcCtrl {
 public:
  // The program file is not needed: systemd starts and stops the unit by its name.
  TSvcCtrl(const QString& sSvcName, const QString& /*sModName*/, const QString& bus)
      : fsSvcName(sSvcName), fBus(Connect(bus)) {}

  ~TSvcCtrl() override {
    if (!fsBusName.isEmpty()) QDBusConnection::disconnectFromBus(fsBusName);
  }

  TSvcCtrl(const TSvcCtrl&) = delete;
  TSvcCtrl& operator=(const TSvcCtrl&) = delete;

  eSvcStatus GetSvcStatus() override {
    const auto unit = ReadUnit();
    return unit ? StatusOf(*unit) : eSvcStatus::essUnknown;
  }

  bool IsConnected() override {
    const auto unit = ReadUnit();
    return unit && unit->load == QLatin1String("loaded");
  }

  void SvcCmd(eSvcCmd cmd) override {
    const auto unit = ReadUnit();
    if (!unit) return;
    const eSvcStatus status = StatusOf(*unit);
    switch (cmd) {
      case eSvcCmd::escStart:
        if (status == eSvcStatus::essStopped) ManagerCall(QStringLiteral("StartUnit"), {UnitName(), QStringLiteral("replace")});
        break;
      case eSvcCmd::escStop:
        if (status == eSvcStatus::essRunning || status == eSvcStatus::essPaused ||
            status == eSvcStatus::essPausePending || status == eSvcStatus::essContinuePending) {
          ManagerCall(QStringLiteral("StopUnit"), {UnitName(), QStringLiteral("replace")});
        }
        break;
      case eSvcCmd::escPause:
        if (status == eSvcStatus::essRunning && unit->canFreeze) ManagerCall(QStringLiteral("FreezeUnit"), {UnitName()});
        break;
      case eSvcCmd::escContinue:
        if (status == eSvcStatus::essPaused && unit->canFreeze) ManagerCall(QStringLiteral("ThawUnit"), {UnitName()});
        break;
    }
  }

  bool StopOrKillService(int iTimeOutMs) override {
    if (GetSvcStatus() == eSvcStatus::essStopped) return true;
    const auto start = std::chrono::steady_clock::now();
    SvcCmd(eSvcCmd::escStop);
    eSvcStatus status;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      status = GetSvcStatus();
    } while (status != eSvcStatus::essStopped &&
             std::chrono::steady_clock::now() - start <= std::chrono::milliseconds(iTimeOutMs));
    if (status == eSvcStatus::essStopped) return true;
    return KillMainProcess();
  }

 private:
  QDBusConnection Connect(const QString& requested) {
    QString bus = requested;
    if (bus.isEmpty()) bus = qEnvironmentVariable(kBusEnvironment);
    if (bus.isEmpty() || bus == QLatin1String("system")) return QDBusConnection::systemBus();
    if (bus == QLatin1String("session")) return QDBusConnection::sessionBus();
    // A connection of our own to that address, closed with the controller.
    static std::atomic<int> counter{0};
    fsBusName = QStringLiteral("calv-svcctl-%1").arg(++counter);
    return QDBusConnection::connectToBus(bus, fsBusName);
  }

  QString UnitName() const { return fsSvcName + QStringLiteral(".service"); }

  // The reply, or nothing when the bus or systemd did not answer with one (an error reply
  // included: refused, unknown unit, unknown method).
  std::optional<QDBusMessage> Call(const QString& path, const QString& iface, const QString& member,
                                   const QVariantList& args) {
    if (!fBus.isConnected()) return std::nullopt;
    QDBusMessage msg = QDBusMessage::createMethodCall(kSystemd, path, iface, member);
    msg.setArguments(args);
    // Asking systemd must never bring up a password prompt: this runs on the GUI thread, and
    // what the operator may do is the system's policy.
    msg.setInteractiveAuthorizationAllowed(false);
    const QDBusMessage reply = fBus.call(msg, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply;
  }

  void ManagerCall(const QString& member, const QVariantList& args) { Call(kManagerPath, kManager, member, args); }

  std::optional<UnitState> ReadUnit() {
    // LoadUnit also finds a unit that nothing has started since systemd's last reload.
    const auto loaded = Call(kManagerPath, kManager, QStringLiteral("LoadUnit"), {UnitName()});
    if (!loaded || loaded->arguments().isEmpty()) return std::nullopt;
    UnitState u;
    u.path = loaded->arguments().at(0).value<QDBusObjectPath>().path();
    if (u.path.isEmpty()) return std::nullopt;
    const auto all = Call(u.path, kProperties, QStringLiteral("GetAll"), {kUnit});
    if (!all || all->arguments().isEmpty()) return std::nullopt;
    const QVariantMap props = qdbus_cast<QVariantMap>(all->arguments().at(0));
    u.load = props.value(QStringLiteral("LoadState")).toString();
    u.active = props.value(QStringLiteral("ActiveState")).toString();
    u.freezer = props.value(QStringLiteral("FreezerState")).toString();
    u.canFreeze = props.value(QStringLiteral("CanFreeze")).toBool();
    return u;
  }

  // The unit's main process as systemd names it now; 0 when there is none or it cannot be read.
  pid_t MainPID(const QString& path) {
    const auto reply = Call(path, kProperties, QStringLiteral("Get"), {kService, QStringLiteral("MainPID")});
    if (!reply || reply->arguments().isEmpty()) return 0;
    const QVariant v = reply->arguments().at(0).value<QDBusVariant>().variant();
    bool ok = false;
    const uint pid = v.toUInt(&ok);
    return ok ? static_cast<pid_t>(pid) : 0;
  }

  // Only the unit's own main process is killed: several instances of the same program run
  // side by side, so the program's file name does not tell which one is ours.
  bool KillMainProcess() {
    const auto unit = ReadUnit();
    if (!unit || unit->load != QLatin1String("loaded")) return false;
    const pid_t pid = MainPID(unit->path);
    if (pid <= 0) return false;
    // Through the system calls: this C library declares its wrappers without C linkage.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return false;
    // systemd is the main process's parent: until it has reaped the process its number
    // cannot go to another one, and once it has, it no longer names it. So when it still
    // names the number after we hold the descriptor, the descriptor is that process.
    bool killed = false;
    if (MainPID(unit->path) == pid) killed = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
    ::close(fd);
    return killed;
  }

  QString fsSvcName;
  QString fsBusName;  // our own connection's name; empty for the shared system or session bus
  QDBusConnection fBus;
};

}  // namespace

std::string SvcStatusName(eSvcStatus status) {
  switch (status) {
    case eSvcStatus::essUnknown: return "essUnknown";
    case eSvcStatus::essRunning: return "essRunning";
    case eSvcStatus::essPaused: return "essPaused";
    case eSvcStatus::essStopped: return "essStopped";
    case eSvcStatus::essStarting: return "essStarting";
    case eSvcStatus::essStopping: return "essStopping";
    case eSvcStatus::essPausePending: return "essPausePending";
    case eSvcStatus::essContinuePending: return "essContinuePending";
  }
  return "essUnknown";
}

std::shared_ptr<ISvcCtrl> makeSvcCtrl(const QString& sSvcName, const QString& sModName, const QString& bus) {
  return std::make_shared<TSvcCtrl>(sSvcName, sModName, bus);
}

}  // namespace calv::mgmt
