#include "management/service_control.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>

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
    // The answers still due go with their watchers, before the connection closes.
    guard_.reset();
    if (!fsBusName.isEmpty()) QDBusConnection::disconnectFromBus(fsBusName);
  }

  TSvcCtrl(const TSvcCtrl&) = delete;
  TSvcCtrl& operator=(const TSvcCtrl&) = delete;

  void GetSvcStatus(std::function<void(eSvcStatus)> done) override {
    Enqueue([this, done = std::move(done)](const Finish& finish) {
      ReadUnit([finish, done](const std::optional<UnitState>& unit) {
        finish();
        if (done) done(unit ? StatusOf(*unit) : eSvcStatus::essUnknown);
      });
    });
  }

  void IsConnected(std::function<void(bool)> done) override {
    Enqueue([this, done = std::move(done)](const Finish& finish) {
      ReadUnit([finish, done](const std::optional<UnitState>& unit) {
        finish();
        if (done) done(unit && unit->load == QLatin1String("loaded"));
      });
    });
  }

  void SvcCmd(eSvcCmd cmd, std::function<void()> done) override {
    Enqueue([this, cmd, done = std::move(done)](const Finish& finish) {
      ReadUnit([this, cmd, finish, done](const std::optional<UnitState>& unit) {
        const QString member = unit ? CommandFor(cmd, *unit) : QString();
        const auto answered = [finish, done] {
          finish();
          if (done) done();
        };
        if (member.isEmpty()) {
          answered();
          return;
        }
        QVariantList args{UnitName()};
        if (cmd == eSvcCmd::escStart || cmd == eSvcCmd::escStop) args << QStringLiteral("replace");
        Call(kManagerPath, kManager, member, args, [answered](const std::optional<QDBusMessage>&) { answered(); });
      });
    });
  }

  void StopOrKillService(int iTimeOutMs, std::function<void(bool)> done) override {
    GetSvcStatus([this, iTimeOutMs, done = std::move(done)](eSvcStatus status) {
      if (status == eSvcStatus::essStopped) {
        if (done) done(true);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeOutMs);
      SvcCmd(eSvcCmd::escStop, [this, deadline, done] { AwaitStop(deadline, done); });
    });
  }

 private:
  // Called once when an operation is over, so the next one may start.
  using Finish = std::function<void()>;
  using Operation = std::function<void(const Finish&)>;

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

  // The manager's method that carries out the command in the unit's state; empty when the
  // state does not allow it.
  static QString CommandFor(eSvcCmd cmd, const UnitState& unit) {
    const eSvcStatus status = StatusOf(unit);
    switch (cmd) {
      case eSvcCmd::escStart:
        return status == eSvcStatus::essStopped ? QStringLiteral("StartUnit") : QString();
      case eSvcCmd::escStop:
        return status == eSvcStatus::essRunning || status == eSvcStatus::essPaused ||
                       status == eSvcStatus::essPausePending || status == eSvcStatus::essContinuePending
                   ? QStringLiteral("StopUnit")
                   : QString();
      case eSvcCmd::escPause:
        return status == eSvcStatus::essRunning && unit.canFreeze ? QStringLiteral("FreezeUnit") : QString();
      case eSvcCmd::escContinue:
        return status == eSvcStatus::essPaused && unit.canFreeze ? QStringLiteral("ThawUnit") : QString();
    }
    return {};
  }

  // Operations run one at a time in the order they came; the next starts from the event
  // loop once the previous is over, and not at all once the controller is gone.
  void Enqueue(Operation op) {
    queue_.push_back(std::move(op));
    if (!busy_) StartNext();
  }

  void StartNext() {
    if (queue_.empty()) {
      busy_ = false;
      return;
    }
    busy_ = true;
    Operation op = std::move(queue_.front());
    queue_.pop_front();
    op([this] { QTimer::singleShot(0, guard_.get(), [this] { StartNext(); }); });
  }

  // The reply, or nothing when the bus or systemd did not answer with one (an error reply
  // included: refused, unknown unit, unknown method).
  void Call(const QString& path, const QString& iface, const QString& member, const QVariantList& args,
            std::function<void(const std::optional<QDBusMessage>&)> done) {
    if (!fBus.isConnected()) {
      // Answered from the event loop like any call, so a caller never gets it before it returns.
      QTimer::singleShot(0, guard_.get(), [done = std::move(done)] { done(std::nullopt); });
      return;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall(kSystemd, path, iface, member);
    msg.setArguments(args);
    // Asking systemd must never bring up a password prompt: what the operator may do is the
    // system's policy.
    msg.setInteractiveAuthorizationAllowed(false);
    auto* watcher = new QDBusPendingCallWatcher(fBus.asyncCall(msg, kCallTimeoutMs), guard_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, guard_.get(),
                     [watcher, done = std::move(done)] {
                       watcher->deleteLater();
                       const QDBusMessage reply = watcher->reply();
                       if (reply.type() != QDBusMessage::ReplyMessage) {
                         done(std::nullopt);
                       } else {
                         done(reply);
                       }
                     });
  }

  void ReadUnit(std::function<void(const std::optional<UnitState>&)> done) {
    // LoadUnit also finds a unit that nothing has started since systemd's last reload.
    Call(kManagerPath, kManager, QStringLiteral("LoadUnit"), {UnitName()},
         [this, done = std::move(done)](const std::optional<QDBusMessage>& loaded) {
           if (!loaded || loaded->arguments().isEmpty()) return done(std::nullopt);
           UnitState u;
           u.path = loaded->arguments().at(0).value<QDBusObjectPath>().path();
           if (u.path.isEmpty()) return done(std::nullopt);
           Call(u.path, kProperties, QStringLiteral("GetAll"), {kUnit},
                [u, done](const std::optional<QDBusMessage>& all) mutable {
                  if (!all || all->arguments().isEmpty()) return done(std::nullopt);
                  const QVariantMap props = qdbus_cast<QVariantMap>(all->arguments().at(0));
                  u.load = props.value(QStringLiteral("LoadState")).toString();
                  u.active = props.value(QStringLiteral("ActiveState")).toString();
                  u.freezer = props.value(QStringLiteral("FreezerState")).toString();
                  u.canFreeze = props.value(QStringLiteral("CanFreeze")).toBool();
                  done(u);
                });
         });
  }

  // Reads the state every 100 ms until the service has stopped or the deadline has passed;
  // then kills its main process when it has not stopped.
  void AwaitStop(std::chrono::steady_clock::time_point deadline, const std::function<void(bool)>& done) {
    QTimer::singleShot(100, guard_.get(), [this, deadline, done] {
      GetSvcStatus([this, deadline, done](eSvcStatus status) {
        if (status == eSvcStatus::essStopped) {
          if (done) done(true);
        } else if (std::chrono::steady_clock::now() <= deadline) {
          AwaitStop(deadline, done);
        } else {
          KillMainProcess(done);
        }
      });
    });
  }

  // The unit's main process as systemd names it now; 0 when there is none or it cannot be read.
  void MainPID(const QString& path, std::function<void(pid_t)> done) {
    Call(path, kProperties, QStringLiteral("Get"), {kService, QStringLiteral("MainPID")},
         [done = std::move(done)](const std::optional<QDBusMessage>& reply) {
           if (!reply || reply->arguments().isEmpty()) return done(0);
           const QVariant v = reply->arguments().at(0).value<QDBusVariant>().variant();
           bool ok = false;
           const uint pid = v.toUInt(&ok);
           done(ok ? static_cast<pid_t>(pid) : 0);
         });
  }

  // Only the unit's own main process is killed: several instances of the same program run
  // side by side, so the program's file name does not tell which one is ours.
  void KillMainProcess(std::function<void(bool)> done) {
    Enqueue([this, done = std::move(done)](const Finish& finish) {
      const auto answer = [finish, done](bool killed) {
        finish();
        if (done) done(killed);
      };
      ReadUnit([this, answer](const std::optional<UnitState>& unit) {
        if (!unit || unit->load != QLatin1String("loaded")) return answer(false);
        const QString path = unit->path;
        MainPID(path, [this, path, answer](pid_t pid) {
          if (pid <= 0) return answer(false);
          // Through the system calls: this C library declares its wrappers without C linkage.
          const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
          if (fd < 0) return answer(false);
          // Closed with the last copy of the answer's handler: also when the controller goes
          // before systemd has answered.
          const auto pidfd = std::shared_ptr<const int>(new int(fd), [](const int* p) {
            ::close(*p);
            delete p;
          });
          // systemd is the main process's parent: until it has reaped the process its number
          // cannot go to another one, and once it has, it no longer names it. So when it still
          // names the number after we hold the descriptor, the descriptor is that process.
          MainPID(path, [pid, pidfd, answer](pid_t now) {
            answer(now == pid && ::syscall(SYS_pidfd_send_signal, *pidfd, SIGKILL, nullptr, 0) == 0);
          });
        });
      });
    });
  }

  QString fsSvcName;
  QString fsBusName;  // our own connection's name; empty for the shared system or session bus
  QDBusConnection fBus;
  std::deque<Operation> queue_;
  bool busy_ = false;
  // Owns the bus calls under way and the timers: when it goes, none of them answers.
  std::unique_ptr<QObject> guard_ = std::make_unique<QObject>();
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
