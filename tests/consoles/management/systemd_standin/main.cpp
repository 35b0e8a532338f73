// A stand-in for systemd's manager on a private bus, for the service-control tests: it owns
// the name org.freedesktop.systemd1 and answers the calls the management program makes the
// way systemd does (LoadUnit, StartUnit, StopUnit, FreezeUnit, ThawUnit, and the unit's
// LoadState, ActiveState, FreezerState, CanFreeze and MainPID properties).
//
// It can be slow on purpose: every answer to the program's calls then comes after a delay.
//
// Jobs leave a unit in its pending state (activating, deactivating, freezing, thawing) until
// the test settles it, or finish at once when the test asks for that. The test sets units up,
// refuses methods and reads the calls it received through the interface org.calv.test.Systemd
// on the manager's path.
//
//   calv-systemd-standin <bus address>
#include <sys/prctl.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QSet>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace {

// Registered with SubPath in main, so this object gets calls to the manager path and also to every
// unit path under it, such as those built by UnitPath.
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
// Every unit path that UnitPath builds starts with this prefix, and Answer finds a unit by looking
// up the full path in paths_.
const QString kUnitPrefix = QStringLiteral("/org/freedesktop/systemd1/unit/");

struct Unit {
  QString load = QStringLiteral("not-found");
  QString active = QStringLiteral("inactive");
  QString freezer = QStringLiteral("running");
  bool canFreeze = false;
  uint mainPid = 0;
};

// systemd's escaping of a unit name into its object path.
QString UnitPath(const QString& name) {
  QString out = kUnitPrefix;
  // Each byte of the UTF-8 name that is not an ASCII letter or digit becomes "_" plus two
  // lowercase hex digits. For example, "a-b.service" gives ".../unit/a_2db_2eservice". The cast to
  // uchar makes a byte above 0x7F print as two digits, e.g. "_c3".
  for (const char c : name.toUtf8()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    out += plain ? QString(QLatin1Char(c)) : QStringLiteral("_%1").arg(static_cast<uchar>(c), 2, 16, QLatin1Char('0'));
  }
  return out;
}

// One virtual object serves three things: the manager interface, the test interface and the unit
// property calls. All the state lives in the maps and flags below, and only the GUI event loop
// touches them.
class Systemd : public QDBusVirtualObject {
 public:
  // Introspection gives an empty description, so a peer has to call the interfaces by name.
  QString introspect(const QString&) const override { return {}; }

  // Answer runs first, so a call's effect on the units happens when the call arrives, even when
  // its reply leaves later. Returning true marks every message as handled, including unknown ones,
  // which get an error reply.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
    const QDBusMessage reply = Answer(m);
    // A slow systemd: the answers to the program's calls come late (the test's own do not).
    if (delayMs_ > 0 && m.interface() != QLatin1String("org.calv.test.Systemd")) {
      // The lambda holds its own copies of the connection and the reply and sends them from the
      // event loop once delayMs_ has passed. The delay is read when each call arrives, so a
      // SetDelay call only affects later calls.
      QTimer::singleShot(delayMs_, [bus, reply] { bus.send(reply); });
    } else {
      bus.send(reply);
    }
    return true;
  }

 private:
  // Records the path-to-name mapping and returns the unit, creating one with default state on
  // first use. From then on the unit's path answers property calls, even if the unit is only
  // "not-found".
  Unit& Named(const QString& name) {
    paths_[UnitPath(name)] = name;
    return units_[name];
  }

  QDBusMessage Answer(const QDBusMessage& m) {
    const QVariantList a = m.arguments();
    // Gives argument i as a string, or an empty string when the call has fewer arguments. A job
    // call without a mode therefore gets an empty mode.
    auto str = [&](int i) { return i < a.size() ? a[i].toString() : QString(); };
    const QString member = m.member();
    if (m.path() == kManagerPath && m.interface() == QLatin1String("org.freedesktop.systemd1.Manager")) {
      return Manager(m, member, str(0), str(1));
    }
    if (m.path() == kManagerPath && m.interface() == QLatin1String("org.calv.test.Systemd")) {
      return Test(m, member, a);
    }
    // Property calls are answered only on paths that Named has recorded. Any other unit path falls
    // through to UnknownMethod.
    if (paths_.contains(m.path()) && m.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
      return Properties(m, member, units_[paths_[m.path()]], str(0), str(1));
    }
    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                              QStringLiteral("Unknown method %1 on %2").arg(member, m.path()));
  }

  // Handles the manager methods, with the unit name taken from the first argument and the mode
  // from the second. LoadUnit answers for any name, while GetUnit and the job methods need a unit
  // whose load state is exactly "loaded".
  QDBusMessage Manager(const QDBusMessage& m, const QString& member, const QString& name, const QString& mode) {
    if (member == QLatin1String("LoadUnit")) {
      Named(name);
      return m.createReply(QVariant::fromValue(QDBusObjectPath(UnitPath(name))));
    }
    if (member == QLatin1String("GetUnit")) {
      if (!units_.contains(name) || units_[name].load != QLatin1String("loaded")) return NoSuchUnit(m, name);
      return m.createReply(QVariant::fromValue(QDBusObjectPath(UnitPath(name))));
    }
    static const QSet<QString> jobs = {QStringLiteral("StartUnit"), QStringLiteral("StopUnit"),
                                       QStringLiteral("FreezeUnit"), QStringLiteral("ThawUnit")};
    if (!jobs.contains(member)) {
      return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
    }
    // The call is recorded before the refusal and existence checks, so Calls also lists calls that
    // were refused or failed. With no mode the entry is just "StopUnit x.service".
    calls_ << (mode.isEmpty() ? member + " " + name : member + " " + name + " " + mode);
    if (refused_.contains(member)) {
      return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"),
                                QStringLiteral("Access denied"));
    }
    // The checks run in a fixed order: a refused method is denied before the unit is looked up, so
    // a refused call on an unknown unit reports AccessDenied, not NoSuchUnit.
    if (!units_.contains(name) || units_[name].load != QLatin1String("loaded")) return NoSuchUnit(m, name);
    Unit& u = units_[name];
    if (member == QLatin1String("StartUnit")) {
      // With instant_ set, the job completes at once. Otherwise the unit stays "activating" until
      // a Settle call. Each job reply is a new path from the counter, starting at job/1.
      u.active = instant_ ? QStringLiteral("active") : QStringLiteral("activating");
      return m.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++job_))));
    }
    if (member == QLatin1String("StopUnit")) {
      u.active = instant_ ? QStringLiteral("inactive") : QStringLiteral("deactivating");
      // Stopping also resets the freezer to "running", so a stopped unit never reports "frozen".
      u.freezer = QStringLiteral("running");
      return m.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/job/%1").arg(++job_))));
    }
    // Freeze and thaw first check CanFreeze, then require ActiveState to be exactly "active". A
    // unit that is still "activating" is therefore refused with UnitInactive.
    if (!u.canFreeze) {
      return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                QStringLiteral("Unit does not support freeze action."));
    }
    if (u.active != QLatin1String("active")) {
      return m.createErrorReply(QStringLiteral("org.freedesktop.systemd1.UnitInactive"),
                                QStringLiteral("Unit is not active."));
    }
    if (member == QLatin1String("FreezeUnit")) {
      u.freezer = instant_ ? QStringLiteral("frozen") : QStringLiteral("freezing");
    } else {
      u.freezer = instant_ ? QStringLiteral("running") : QStringLiteral("thawing");
    }
    // FreezeUnit and ThawUnit reply with no arguments, unlike StartUnit and StopUnit, which return
    // a job path.
    return m.createReply();
  }

  static QDBusMessage NoSuchUnit(const QDBusMessage& m, const QString& name) {
    return m.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"),
                              QStringLiteral("Unit %1 not found.").arg(name));
  }

  // Builds the property map for the interface asked for. An unknown interface gives an empty map:
  // GetAll then returns an empty map, and Get answers UnknownProperty. Any member other than Get
  // and GetAll also ends in UnknownProperty.
  static QDBusMessage Properties(const QDBusMessage& m, const QString& member, const Unit& u, const QString& iface,
                                 const QString& property) {
    QVariantMap props;
    if (iface == QLatin1String("org.freedesktop.systemd1.Unit")) {
      props[QStringLiteral("LoadState")] = u.load;
      props[QStringLiteral("ActiveState")] = u.active;
      props[QStringLiteral("FreezerState")] = u.freezer;
      props[QStringLiteral("CanFreeze")] = u.canFreeze;
    } else if (iface == QLatin1String("org.freedesktop.systemd1.Service")) {
      // MainPID is stored as a uint, so it goes out as an unsigned 32-bit value and not as a
      // signed int.
      props[QStringLiteral("MainPID")] = QVariant::fromValue(u.mainPid);
    }
    if (member == QLatin1String("GetAll")) return m.createReply(QVariant::fromValue(props));
    if (member == QLatin1String("Get") && props.contains(property)) {
      // Get wraps the value in a QDBusVariant so the reply carries a D-Bus variant, as the
      // Properties interface returns.
      return m.createReply(QVariant::fromValue(QDBusVariant(props[property])));
    }
    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty"), property);
  }

  // Each test method needs its exact argument count. A call with the wrong count falls through to
  // UnknownMethod instead of being partly applied.
  QDBusMessage Test(const QDBusMessage& m, const QString& member, const QVariantList& a) {
    // Arguments in order: name, LoadState, ActiveState, FreezerState, CanFreeze, MainPID.
    if (member == QLatin1String("SetUnit") && a.size() == 6) {
      Unit& u = Named(a[0].toString());
      u.load = a[1].toString();
      u.active = a[2].toString();
      u.freezer = a[3].toString();
      u.canFreeze = a[4].toBool();
      u.mainPid = a[5].toUInt();
      return m.createReply();
    }
    // Refuse(method, on): while on, that job method answers AccessDenied but is still recorded in
    // calls_.
    if (member == QLatin1String("Refuse") && a.size() == 2) {
      if (a[1].toBool()) {
        refused_.insert(a[0].toString());
      } else {
        refused_.remove(a[0].toString());
      }
      return m.createReply();
    }
    // Any value of 0 or less turns the delay off again.
    if (member == QLatin1String("SetDelay") && a.size() == 1) {
      delayMs_ = a[0].toInt();
      return m.createReply();
    }
    if (member == QLatin1String("SetInstant") && a.size() == 1) {
      instant_ = a[0].toBool();
      return m.createReply();
    }
    if (member == QLatin1String("Settle") && a.size() == 1) {
      // Settle goes through Named, so settling an unknown name creates a default unit. Each
      // pending state moves to its end state, and any other state is left as it is.
      Unit& u = Named(a[0].toString());
      if (u.active == QLatin1String("activating")) u.active = QStringLiteral("active");
      if (u.active == QLatin1String("deactivating")) u.active = QStringLiteral("inactive");
      if (u.freezer == QLatin1String("freezing")) u.freezer = QStringLiteral("frozen");
      if (u.freezer == QLatin1String("thawing")) u.freezer = QStringLiteral("running");
      return m.createReply();
    }
    // Returns the recorded job calls in the order they arrived, since the last ClearCalls.
    if (member == QLatin1String("Calls")) return m.createReply(QVariant::fromValue(calls_));
    if (member == QLatin1String("ClearCalls")) {
      calls_.clear();
      return m.createReply();
    }
    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
  }

  // Units keyed by unit name, as passed to LoadUnit, SetUnit and the job methods.
  QMap<QString, Unit> units_;
  QMap<QString, QString> paths_;  // object path -> unit name
  // Names of the job methods that currently answer AccessDenied.
  QSet<QString> refused_;
  // One entry per job call received: "Member name" or "Member name mode".
  QStringList calls_;
  bool instant_ = false;
  // Counter behind the job paths. It only grows while the process runs.
  int job_ = 0;
  // Delay in milliseconds for replies to calls that are not on the test interface.
  int delayMs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives its test
  QCoreApplication app(argc, argv);
  // The process exits with 2 for wrong usage and with 1 when the bus or the name cannot be had.
  if (argc != 2) {
    std::fprintf(stderr, "usage: calv-systemd-standin <bus address>\n");
    return 2;
  }
  // Opens a private connection to the given address, under the connection name "standin" in this
  // process.
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), QStringLiteral("standin"));
  if (!bus.isConnected()) {
    std::fprintf(stderr, "calv-systemd-standin: cannot connect to %s\n", argv[1]);
    return 1;
  }
  Systemd systemd;
  // The object is registered before the name is requested, so any call that reaches the name
  // already finds a handler.
  if (!bus.registerVirtualObject(kManagerPath, &systemd, QDBusConnection::SubPath) ||
      !bus.registerService(QStringLiteral("org.freedesktop.systemd1"))) {
    std::fprintf(stderr, "calv-systemd-standin: cannot take the manager's name\n");
    return 1;
  }
  return QCoreApplication::exec();
}
