// Service control against a stand-in of systemd's manager on a private bus: how unit states
// read, which commands each state lets through, and what a missing unit, a refused call and a
// missing bus do.
#include <QTest>

#include <tuple>

#include "management/service_control.h"
#include "private_systemd.h"

using namespace calv;
using namespace calv::mgmttest;
using mgmt::eSvcCmd;
using mgmt::eSvcStatus;

Q_DECLARE_METATYPE(eSvcStatus)
Q_DECLARE_METATYPE(eSvcCmd)

namespace {

const QString kUnit = QStringLiteral("Calvastro3.service");

std::shared_ptr<mgmt::ISvcCtrl> Ctrl(const PrivateSystemd& bus) {
  return mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QStringLiteral("/opt/calvastro3/Calvastro3"), bus.Address());
}

// A unit state as ActiveState and FreezerState, what it reads as, and the commands it lets
// through.
struct StateCase {
  const char* name;
  const char* active;
  const char* freezer;
  eSvcStatus status;
  const char* allowed;  // command names, separated by blanks
};
const StateCase kStates[] = {
    {"running", "active", "running", eSvcStatus::essRunning, "stop pause"},
    {"reloading", "reloading", "running", eSvcStatus::essRunning, "stop pause"},
    {"frozen", "active", "frozen", eSvcStatus::essPaused, "stop continue"},
    {"freezing", "active", "freezing", eSvcStatus::essPausePending, "stop"},
    {"thawing", "active", "thawing", eSvcStatus::essContinuePending, "stop"},
    {"inactive", "inactive", "running", eSvcStatus::essStopped, "start"},
    {"failed", "failed", "running", eSvcStatus::essStopped, "start"},
    {"activating", "activating", "running", eSvcStatus::essStarting, ""},
    {"deactivating", "deactivating", "running", eSvcStatus::essStopping, ""},
    {"maintenance", "maintenance", "running", eSvcStatus::essUnknown, ""},
};

// Each command with its name and the call it makes on systemd's manager.
struct CommandCase {
  eSvcCmd cmd;
  const char* name;
  const char* call;
};
const CommandCase kCommands[] = {
    {eSvcCmd::escStart, "start", "StartUnit Calvastro3.service replace"},
    {eSvcCmd::escStop, "stop", "StopUnit Calvastro3.service replace"},
    {eSvcCmd::escPause, "pause", "FreezeUnit Calvastro3.service"},
    {eSvcCmd::escContinue, "continue", "ThawUnit Calvastro3.service"},
};

}  // namespace

class ServiceControlTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<PrivateSystemd> bus_;

 private slots:
  void initTestCase() {
    bus_ = std::make_unique<PrivateSystemd>();
    QVERIFY2(bus_->Ready(), "the private bus with the systemd stand-in did not come up");
  }
  void cleanupTestCase() { bus_.reset(); }
  void init() {
    bus_->SetInstant(false);
    for (const char* m : {"StartUnit", "StopUnit", "FreezeUnit", "ThawUnit"}) bus_->Refuse(m, false);
    bus_->ClearCalls();
  }

  void statusNames() {
    const QStringList shown = {"Unknown", "Running", "Paused", "Stopped", "Starting", "Stopping", "PausePending",
                               "ContinuePending"};
    for (int i = 0; i < shown.size(); ++i) {
      QCOMPARE(QString::fromStdString(mgmt::SvcStatusName(static_cast<eSvcStatus>(i))), "ess" + shown[i]);
    }
  }

  void unitStatesRead_data() {
    QTest::addColumn<QString>("load");
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("freezer");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<eSvcStatus>("status");
    for (const StateCase& c : kStates) {
      QTest::newRow(c.name) << "loaded" << c.active << c.freezer << true << c.status;
    }
    // systemd knows the name but has no unit behind it: the service is not installed.
    QTest::newRow("not-found") << "not-found" << "inactive" << "running" << false << eSvcStatus::essUnknown;
    QTest::newRow("masked") << "masked" << "inactive" << "running" << false << eSvcStatus::essUnknown;
    QTest::newRow("bad-setting") << "bad-setting" << "inactive" << "running" << false << eSvcStatus::essUnknown;
  }
  void unitStatesRead() {
    QFETCH(QString, load);
    QFETCH(QString, active);
    QFETCH(QString, freezer);
    QFETCH(bool, connected);
    QFETCH(eSvcStatus, status);
    bus_->SetUnit(kUnit, load, active, freezer);
    const auto ctrl = Ctrl(*bus_);
    QCOMPARE(ctrl->IsConnected(), connected);
    QCOMPARE(ctrl->GetSvcStatus(), status);
  }

  void eachCommandOnlyWhereItsStateAllowsIt_data() {
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("freezer");
    QTest::addColumn<eSvcCmd>("cmd");
    QTest::addColumn<QString>("call");
    for (const StateCase& c : kStates) {
      const QStringList allowed = QString(c.allowed).split(' ', Qt::SkipEmptyParts);
      for (const CommandCase& k : kCommands) {
        QTest::addRow("%s %s", k.name, c.name)
            << c.active << c.freezer << k.cmd << (allowed.contains(k.name) ? QString(k.call) : QString());
      }
    }
  }
  void eachCommandOnlyWhereItsStateAllowsIt() {
    QFETCH(QString, active);
    QFETCH(QString, freezer);
    QFETCH(eSvcCmd, cmd);
    QFETCH(QString, call);
    bus_->SetUnit(kUnit, "loaded", active, freezer);
    Ctrl(*bus_)->SvcCmd(cmd);
    QCOMPARE(bus_->Calls(), call.isEmpty() ? QStringList() : QStringList{call});
  }

  void commandsReturnBeforeTheServiceGetsThere() {
    bus_->SetUnit(kUnit, "loaded", "active");
    const auto ctrl = Ctrl(*bus_);
    ctrl->SvcCmd(eSvcCmd::escStop);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essStopping);
    // A second stop while it is stopping sends nothing, nor does a start.
    ctrl->SvcCmd(eSvcCmd::escStop);
    ctrl->SvcCmd(eSvcCmd::escStart);
    QCOMPARE(bus_->Calls().size(), 1);
    bus_->Settle(kUnit);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essStopped);

    ctrl->SvcCmd(eSvcCmd::escStart);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essStarting);
    bus_->Settle(kUnit);
    ctrl->SvcCmd(eSvcCmd::escPause);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essPausePending);
    bus_->Settle(kUnit);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essPaused);
    ctrl->SvcCmd(eSvcCmd::escContinue);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essContinuePending);
    bus_->Settle(kUnit);
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essRunning);
  }

  void pauseAndContinueNeedAUnitSystemdCanFreeze() {
    bus_->SetUnit(kUnit, "loaded", "active", "running", false);
    const auto ctrl = Ctrl(*bus_);
    ctrl->SvcCmd(eSvcCmd::escPause);
    bus_->SetUnit(kUnit, "loaded", "active", "frozen", false);
    ctrl->SvcCmd(eSvcCmd::escContinue);
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void aMissingUnitIsUnknownAndTakesNoCommand() {
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3_other"), QString(), bus_->Address());
    QVERIFY(!ctrl->IsConnected());
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essUnknown);
    for (eSvcCmd cmd : {eSvcCmd::escStart, eSvcCmd::escStop, eSvcCmd::escPause, eSvcCmd::escContinue}) ctrl->SvcCmd(cmd);
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void aRefusedCallChangesNothing_data() {
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("active");
    QTest::addColumn<eSvcCmd>("cmd");
    QTest::addColumn<eSvcStatus>("status");
    QTest::newRow("stop") << "StopUnit" << "active" << eSvcCmd::escStop << eSvcStatus::essRunning;
    QTest::newRow("start") << "StartUnit" << "inactive" << eSvcCmd::escStart << eSvcStatus::essStopped;
    QTest::newRow("pause") << "FreezeUnit" << "active" << eSvcCmd::escPause << eSvcStatus::essRunning;
  }
  void aRefusedCallChangesNothing() {
    QFETCH(QString, member);
    QFETCH(QString, active);
    QFETCH(eSvcCmd, cmd);
    QFETCH(eSvcStatus, status);
    bus_->SetUnit(kUnit, "loaded", active);
    bus_->Refuse(member);
    const auto ctrl = Ctrl(*bus_);
    ctrl->SvcCmd(cmd);
    QCOMPARE(bus_->Calls().size(), 1);
    QVERIFY(bus_->Calls()[0].startsWith(member));
    QCOMPARE(ctrl->GetSvcStatus(), status);
    QVERIFY(ctrl->IsConnected());
  }

  void withoutABusEverythingIsUnknownAndNothingHappens() {
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, 1);
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QString(), bus_->NoBus());
    QVERIFY(!ctrl->IsConnected());
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essUnknown);
    ctrl->SvcCmd(eSvcCmd::escStop);
    QVERIFY(!ctrl->StopOrKillService(0));
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void theEnvironmentPicksTheBus() {
    bus_->SetUnit(kUnit, "loaded", "inactive");
    qputenv(mgmt::kBusEnvironment, bus_->Address().toUtf8());
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QString());
    qunsetenv(mgmt::kBusEnvironment);
    QVERIFY(ctrl->IsConnected());
    QCOMPARE(ctrl->GetSvcStatus(), eSvcStatus::essStopped);
  }

  void stopOrKillOnAStoppedServiceSendsNothing() {
    bus_->SetUnit(kUnit, "loaded", "inactive");
    QVERIFY(Ctrl(*bus_)->StopOrKillService(0));
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void stopOrKillWaitsForTheStop() {
    ChildProcess main({"sleep", "600"});
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, static_cast<uint>(main.Pid()));
    bus_->SetInstant(true);
    QVERIFY(Ctrl(*bus_)->StopOrKillService(60000));
    QCOMPARE(bus_->Calls(), QStringList{"StopUnit " + kUnit + " replace"});
    QVERIFY(!main.Ended());
  }

  // Several instances of one program run side by side: only the unit's own main process goes.
  void stopOrKillKillsTheUnitsMainProcessOnly() {
    ChildProcess main({"sleep", "600"});
    ChildProcess sameName({"sleep", "600"});
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, static_cast<uint>(main.Pid()));
    QVERIFY(Ctrl(*bus_)->StopOrKillService(200));
    int status = 0;
    QVERIFY(QTest::qWaitFor([&] { return main.Ended(&status); }, PrivateSystemd::kGuardMs));
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGKILL);
    QVERIFY(!sameName.Ended());
  }

  void stopOrKillWithoutAMainProcessFails() {
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, 0);
    QVERIFY(!Ctrl(*bus_)->StopOrKillService(200));
  }
};

QTEST_MAIN(ServiceControlTest)
#include "mgmt_service_control_test.moc"
