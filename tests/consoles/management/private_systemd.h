#pragma once
// A private D-Bus bus started by the test (dbus-daemon with a configuration of the test's
// own) with the systemd stand-in on it, and the test's handle on that stand-in: set a unit
// up, refuse methods, finish pending jobs, read the calls it received.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace calv::mgmttest {

// A program the test runs and ends; it dies with the test.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Kills it and collects it; idempotent.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Collect();
  }
  // Whether it has ended (it is collected then); its wait status goes to `status`.
  bool Ended(int* status = nullptr) {
    if (pid_ <= 0) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
    if (status != nullptr) *status = st;
    pid_ = -1;
    return true;
  }

 private:
  void Collect() {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

class PrivateSystemd {
 public:
  static constexpr int kGuardMs = 60000;

  PrivateSystemd() : name_(QStringLiteral("calv-test-systemd-%1").arg(++Counter())) {
    const std::string socket = dir_ / "bus";
    address_ = QString::fromStdString("unix:path=" + socket);
    test::WriteFile(dir_ / "bus.conf",
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>calv-test</type>\n"
                    "  <listen>unix:path=" + socket + "</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow user=\"*\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "dbus-daemon", "--config-file=" + (dir_ / "bus.conf"), "--nofork", "--nopidfile", "--nosyslog"});
    const bool listening = QTest::qWaitFor(
        [&] {
          if (!std::filesystem::exists(socket)) return false;
          if (QDBusConnection::connectToBus(address_, name_).isConnected()) return true;
          QDBusConnection::disconnectFromBus(name_);
          return false;
        },
        kGuardMs);
    if (!listening) return;
    standin_ = std::make_unique<ChildProcess>(std::vector<std::string>{CALV_SYSTEMD_STANDIN, address_.toStdString()});
    ready_ = QTest::qWaitFor(
        [&] {
          const QDBusConnection bus = Bus();
          return bus.isConnected() &&
                 bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.systemd1")).value();
        },
        kGuardMs);
  }

  ~PrivateSystemd() {
    QDBusConnection::disconnectFromBus(name_);
    standin_.reset();
    daemon_.reset();
  }

  PrivateSystemd(const PrivateSystemd&) = delete;
  PrivateSystemd& operator=(const PrivateSystemd&) = delete;

  bool Ready() const { return ready_; }
  const QString& Address() const { return address_; }
  // An address where no bus listens.
  QString NoBus() const { return QString::fromStdString("unix:path=" + (dir_ / "nobus")); }

  void SetUnit(const QString& unit, const QString& load, const QString& active,
               const QString& freezer = QStringLiteral("running"), bool canFreeze = true, uint mainPid = 0) {
    Call("SetUnit", {unit, load, active, freezer, canFreeze, mainPid});
  }
  // The method answers "access denied" from now on (or no longer).
  void Refuse(const QString& member, bool on = true) { Call("Refuse", {member, on}); }
  // Every answer to the program's calls comes this late (0: at once).
  void SetDelay(int ms) { Call("SetDelay", {ms}); }
  // Jobs finish at once (or stay pending until Settle).
  void SetInstant(bool on) { Call("SetInstant", {on}); }
  // Pending jobs of the unit finish.
  void Settle(const QString& unit) { Call("Settle", {unit}); }
  // The unit commands received, "StopUnit Calvastro3.service replace" and so on.
  QStringList Calls() {
    const QDBusMessage reply = Call("Calls", {});
    return reply.arguments().isEmpty() ? QStringList() : reply.arguments().at(0).toStringList();
  }
  void ClearCalls() { Call("ClearCalls", {}); }

 private:
  static std::atomic<int>& Counter() {
    static std::atomic<int> n{0};
    return n;
  }

  QDBusConnection Bus() const { return QDBusConnection(name_); }

  QDBusMessage Call(const char* member, const QVariantList& args) {
    QDBusMessage msg =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.systemd1"), QStringLiteral("/org/freedesktop/systemd1"),
                                       QStringLiteral("org.calv.test.Systemd"), QString::fromLatin1(member));
    msg.setArguments(args);
    const QDBusMessage reply = Bus().call(msg, QDBus::Block, kGuardMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
      qWarning("stand-in call %s failed: %s", member, qPrintable(reply.errorMessage()));
    }
    return reply;
  }

  test::TempDir dir_;
  QString name_;
  QString address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> standin_;
  bool ready_ = false;
};

}  // namespace calv::mgmttest
