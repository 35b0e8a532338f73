// Service control against a stand-in of systemd's manager on a private bus: how unit states
// read, which commands each state lets through, and what a missing unit, a refused call and a
// missing bus do.
#include <QTest>

#include <filesystem>
#include <optional>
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

// The unit name is the service name given to makeSvcCtrl with ".service" added; the expected call
// strings below use the same name.
const QString kUnit = QStringLiteral("Calvastro3.service");

// Each call builds a new controller on the private bus, so no state carries over from an earlier
// controller.
std::shared_ptr<mgmt::ISvcCtrl> Ctrl(const PrivateSystemd& bus) {
  return mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QStringLiteral("/opt/calvastro3/Calvastro3"), bus.Address());
}

// The controller answers later on this thread; the test serves events until it has.
template <typename T, typename Ask>
T Await(Ask ask) {
  // The callback stores the answer, and qWaitFor runs the event loop until it arrives or kGuardMs
  // passes; qFatal then ends the whole program instead of failing one slot, and it never returns,
  // so *answer is only read once it is set.
  std::optional<T> answer;
  ask([&](T value) { answer = value; });
  if (!QTest::qWaitFor([&] { return answer.has_value(); }, PrivateSystemd::kGuardMs)) qFatal("no answer from the controller");
  return *answer;
}
eSvcStatus Status(mgmt::ISvcCtrl& c) {
  return Await<eSvcStatus>([&](auto done) { c.GetSvcStatus(done); });
}
bool Connected(mgmt::ISvcCtrl& c) {
  return Await<bool>([&](auto done) { c.IsConnected(done); });
}
void Command(mgmt::ISvcCtrl& c, eSvcCmd cmd) {
  // The completion of SvcCmd carries no value, so it is wrapped to report true; the bool is thrown
  // away, and only the wait for completion matters.
  Await<bool>([&](auto done) { c.SvcCmd(cmd, [done] { done(true); }); });
}
bool StopOrKill(mgmt::ISvcCtrl& c, int timeoutMs) {
  return Await<bool>([&](auto done) { c.StopOrKillService(timeoutMs, done); });
}

// The process descriptors this program holds open.
int OpenPidfds() {
  // Each entry of /proc/self/fd whose link reads anon_inode:[pidfd] counts once; read_symlink with
  // an error code gives an empty path for an entry that closes during the scan, so that entry is
  // not counted.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:[pidfd]") ++n;
  }
  return n;
}

// A unit state as ActiveState and FreezerState, what it reads as, and the commands it lets
// through.
struct StateCase {
  const char* name;
  // ActiveState and FreezerState are the strings handed to SetUnit as the unit's state.
  const char* active;
  const char* freezer;
  eSvcStatus status;
  const char* allowed;  // command names, separated by blanks
};
// Ten states: "running" and "reloading" both read as essRunning, "maintenance" reads as
// essUnknown, and an empty allowed list means no command sends a call.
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
  // Start and stop send the unit name with the mode "replace"; freeze and thaw send only the unit
  // name.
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
  // One bus serves every slot; it is made in initTestCase, and init puts back its delay, instant
  // mode, refusals and call log before each slot, so nothing one slot sets reaches the next.
  std::unique_ptr<PrivateSystemd> bus_;

 private slots:
  void initTestCase() {
    bus_ = std::make_unique<PrivateSystemd>();
    QVERIFY2(bus_->Ready(), "the private bus with the systemd stand-in did not come up");
  }
  void cleanupTestCase() { bus_.reset(); }
  void init() {
    bus_->SetDelay(0);
    bus_->SetInstant(false);
    // Refusals are cleared for all four manager methods, including any set by
    // aRefusedCallChangesNothing.
    for (const char* m : {"StartUnit", "StopUnit", "FreezeUnit", "ThawUnit"}) bus_->Refuse(m, false);
    bus_->ClearCalls();
  }

  // The loop casts 0 to 7 to eSvcStatus, so it relies on the enum's order matching this list; each
  // name is "ess" followed by the word.
  void statusNames() {
    const QStringList shown = {"Unknown", "Running", "Paused", "Stopped", "Starting", "Stopping", "PausePending",
                               "ContinuePending"};
    for (int i = 0; i < shown.size(); ++i) {
      QCOMPARE(QString::fromStdString(mgmt::SvcStatusName(static_cast<eSvcStatus>(i))), "ess" + shown[i]);
    }
  }

  // Every row from kStates loads the unit as "loaded" and expects a connected controller; the
  // three rows after the loop give other load states.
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
    // "masked" and "bad-setting" read as not connected and essUnknown, the same as "not-found".
    QTest::newRow("masked") << "masked" << "inactive" << "running" << false << eSvcStatus::essUnknown;
    QTest::newRow("bad-setting") << "bad-setting" << "inactive" << "running" << false << eSvcStatus::essUnknown;
  }
  void unitStatesRead() {
    QFETCH(QString, load);
    QFETCH(QString, active);
    QFETCH(QString, freezer);
    QFETCH(bool, connected);
    QFETCH(eSvcStatus, status);
    // SetUnit comes before the controller is made, so each row's controller meets its state from
    // the start.
    bus_->SetUnit(kUnit, load, active, freezer);
    const auto ctrl = Ctrl(*bus_);
    QCOMPARE(Connected(*ctrl), connected);
    QCOMPARE(Status(*ctrl), status);
  }

  // Ten states times four commands gives forty rows, named "command state", for example "pause
  // frozen".
  void eachCommandOnlyWhereItsStateAllowsIt_data() {
    QTest::addColumn<QString>("active");
    QTest::addColumn<QString>("freezer");
    QTest::addColumn<eSvcCmd>("cmd");
    QTest::addColumn<QString>("call");
    for (const StateCase& c : kStates) {
      // SkipEmptyParts turns an empty allowed string into an empty list, so for those states every
      // row expects no call.
      const QStringList allowed = QString(c.allowed).split(' ', Qt::SkipEmptyParts);
      for (const CommandCase& k : kCommands) {
        // A command the state does not allow expects an empty call, which the test slot turns into
        // an empty call log.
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
    Command(*Ctrl(*bus_), cmd);
    // The call log holds only this row's call, because init clears it before each row.
    QCOMPARE(bus_->Calls(), call.isEmpty() ? QStringList() : QStringList{call});
  }

  // After each command the unit stays in its in-between state until Settle, so the controller's
  // reading can be checked at each step: stop gives essStopping, then essStopped; start gives
  // essStarting; pause gives essPausePending, then essPaused; continue gives essContinuePending,
  // then essRunning.
  void commandsReturnBeforeTheServiceGetsThere() {
    bus_->SetUnit(kUnit, "loaded", "active");
    const auto ctrl = Ctrl(*bus_);
    Command(*ctrl, eSvcCmd::escStop);
    QCOMPARE(Status(*ctrl), eSvcStatus::essStopping);
    // A second stop while it is stopping sends nothing, nor does a start.
    Command(*ctrl, eSvcCmd::escStop);
    Command(*ctrl, eSvcCmd::escStart);
    // Only the first StopUnit is logged; the stopping state lets no command through.
    QCOMPARE(bus_->Calls().size(), 1);
    bus_->Settle(kUnit);
    QCOMPARE(Status(*ctrl), eSvcStatus::essStopped);

    Command(*ctrl, eSvcCmd::escStart);
    QCOMPARE(Status(*ctrl), eSvcStatus::essStarting);
    bus_->Settle(kUnit);
    Command(*ctrl, eSvcCmd::escPause);
    QCOMPARE(Status(*ctrl), eSvcStatus::essPausePending);
    bus_->Settle(kUnit);
    QCOMPARE(Status(*ctrl), eSvcStatus::essPaused);
    Command(*ctrl, eSvcCmd::escContinue);
    QCOMPARE(Status(*ctrl), eSvcStatus::essContinuePending);
    bus_->Settle(kUnit);
    QCOMPARE(Status(*ctrl), eSvcStatus::essRunning);
  }

  // Calls made one after the other without waiting are carried out in that order, and the
  // caller goes on while systemd has not answered.
  void callsReturnAtOnceAndKeepTheirOrder() {
    bus_->SetUnit(kUnit, "loaded", "active");
    // Each answer now comes 300 ms late, so all three requests are sent before any answer arrives.
    bus_->SetDelay(300);
    const auto ctrl = Ctrl(*bus_);
    QStringList seen;
    ctrl->GetSvcStatus([&](eSvcStatus s) { seen << QString::fromStdString(mgmt::SvcStatusName(s)); });
    ctrl->SvcCmd(eSvcCmd::escStop, [&] { seen << "stop sent"; });
    ctrl->GetSvcStatus([&](eSvcStatus s) { seen << QString::fromStdString(mgmt::SvcStatusName(s)); });
    // The list is still empty right after the three calls, so none of them answered before
    // returning.
    QVERIFY(seen.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return seen.size() == 3; }, PrivateSystemd::kGuardMs));
    bus_->SetDelay(0);
    // The second status reads essStopping, so the StopUnit reached the manager before the second
    // status query.
    QCOMPARE(seen, (QStringList{"essRunning", "stop sent", "essStopping"}));
  }

  // A controller that goes while systemd has not answered calls nobody back.
  void aControllerThatGoesDropsItsAnswers() {
    bus_->SetUnit(kUnit, "loaded", "active");
    bus_->SetDelay(200);
    bool answered = false;
    auto ctrl = Ctrl(*bus_);
    ctrl->GetSvcStatus([&](eSvcStatus) { answered = true; });
    ctrl.reset();
    // The wait of 600 ms is three times the 200 ms delay, so the answer would have come back if
    // the controller still passed it on.
    QTest::qWait(600);
    bus_->SetDelay(0);
    QVERIFY(!answered);
  }

  void pauseAndContinueNeedAUnitSystemdCanFreeze() {
    // The false fifth argument is what sets this unit apart from the kStates rows, where pause is
    // allowed on "running" and continue on "frozen"; here neither command sends a call.
    bus_->SetUnit(kUnit, "loaded", "active", "running", false);
    const auto ctrl = Ctrl(*bus_);
    Command(*ctrl, eSvcCmd::escPause);
    bus_->SetUnit(kUnit, "loaded", "active", "frozen", false);
    Command(*ctrl, eSvcCmd::escContinue);
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void aMissingUnitIsUnknownAndTakesNoCommand() {
    // No unit is set for this name, and the program path is empty; each of the four commands still
    // completes, because Command returns, yet none reaches the manager.
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3_other"), QString(), bus_->Address());
    QVERIFY(!Connected(*ctrl));
    QCOMPARE(Status(*ctrl), eSvcStatus::essUnknown);
    for (eSvcCmd cmd : {eSvcCmd::escStart, eSvcCmd::escStop, eSvcCmd::escPause, eSvcCmd::escContinue}) Command(*ctrl, cmd);
    QCOMPARE(bus_->Calls(), QStringList());
  }

  // Each row refuses one manager method; the refused call is still logged once, and afterwards the
  // status keeps its reading from before the command and the controller stays connected.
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
    Command(*ctrl, cmd);
    QCOMPARE(bus_->Calls().size(), 1);
    QVERIFY(bus_->Calls()[0].startsWith(member));
    QCOMPARE(Status(*ctrl), status);
    QVERIFY(Connected(*ctrl));
  }

  void withoutABusEverythingIsUnknownAndNothingHappens() {
    // The unit is set on the private bus, but the controller is given the NoBus() address, so it
    // never reaches that unit.
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, 1);
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QString(), bus_->NoBus());
    QVERIFY(!Connected(*ctrl));
    QCOMPARE(Status(*ctrl), eSvcStatus::essUnknown);
    Command(*ctrl, eSvcCmd::escStop);
    // With no bus, StopOrKill answers false even with a timeout of 0.
    QVERIFY(!StopOrKill(*ctrl, 0));
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void theEnvironmentPicksTheBus() {
    bus_->SetUnit(kUnit, "loaded", "inactive");
    // The variable is unset before the first query, yet the controller still connects, so the bus
    // address is taken from the environment when the controller is made.
    qputenv(mgmt::kBusEnvironment, bus_->Address().toUtf8());
    const auto ctrl = mgmt::makeSvcCtrl(QStringLiteral("Calvastro3"), QString());
    qunsetenv(mgmt::kBusEnvironment);
    QVERIFY(Connected(*ctrl));
    QCOMPARE(Status(*ctrl), eSvcStatus::essStopped);
  }

  void stopOrKillOnAStoppedServiceSendsNothing() {
    bus_->SetUnit(kUnit, "loaded", "inactive");
    // A unit that is already inactive counts as stopped: the answer is true and no StopUnit is
    // sent.
    QVERIFY(StopOrKill(*Ctrl(*bus_), 0));
    QCOMPARE(bus_->Calls(), QStringList());
  }

  void stopOrKillWaitsForTheStop() {
    // The child sleeps 600 seconds and is given as the unit's main process; with SetInstant(true),
    // StopOrKill returns true after a single StopUnit, and the child is never killed.
    ChildProcess main({"sleep", "600"});
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, static_cast<uint>(main.Pid()));
    bus_->SetInstant(true);
    QVERIFY(StopOrKill(*Ctrl(*bus_), 60000));
    QCOMPARE(bus_->Calls(), QStringList{"StopUnit " + kUnit + " replace"});
    QVERIFY(!main.Ended());
  }

  // Several instances of one program run side by side: only the unit's own main process goes.
  void stopOrKillKillsTheUnitsMainProcessOnly() {
    // Both children run the same command line; without instant mode the unit is still stopping
    // after the 200 ms timeout, and only the process whose pid was given to SetUnit gets SIGKILL.
    ChildProcess main({"sleep", "600"});
    ChildProcess sameName({"sleep", "600"});
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, static_cast<uint>(main.Pid()));
    QVERIFY(StopOrKill(*Ctrl(*bus_), 200));
    int status = 0;
    QVERIFY(QTest::qWaitFor([&] { return main.Ended(&status); }, PrivateSystemd::kGuardMs));
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGKILL);
    QVERIFY(!sameName.Ended());
  }

  // The controller goes while it holds the main process's descriptor and waits for systemd to
  // name the process again: the descriptor goes with it, and nothing is killed.
  void aControllerThatGoesMidKillLeavesNoDescriptor() {
    ChildProcess main({"sleep", "600"});
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, static_cast<uint>(main.Pid()));
    bus_->SetDelay(300);
    // The count is taken before the controller exists, so any descriptor it opens shows as a rise
    // above this number.
    const int before = OpenPidfds();
    auto ctrl = Ctrl(*bus_);
    // The callback fails the test if it ever runs; the wait of 600 ms with the 300 ms delay gives
    // it the chance to.
    ctrl->StopOrKillService(0, [](bool) { QFAIL("the answer of a controller that went"); });
    QVERIFY(QTest::qWaitFor([&] { return OpenPidfds() > before; }, PrivateSystemd::kGuardMs));
    ctrl.reset();
    // The descriptor count is back to its earlier value as soon as the controller is reset, with
    // no wait.
    QCOMPARE(OpenPidfds(), before);
    QTest::qWait(600);
    QVERIFY(!main.Ended());
  }

  void stopOrKillWithoutAMainProcessFails() {
    // A main process id of 0 leaves nothing to kill, so StopOrKill answers false after its 200 ms
    // timeout.
    bus_->SetUnit(kUnit, "loaded", "active", "running", true, 0);
    QVERIFY(!StopOrKill(*Ctrl(*bus_), 200));
  }
};

QTEST_MAIN(ServiceControlTest)
#include "mgmt_service_control_test.moc"
