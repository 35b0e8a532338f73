#pragma once
// Whether the service reads a meter, judged from the configuration as the service loads it:
// a meter is read only on an active connection of an enabled plant, on the days after its
// start date up to its end date, when it has something to read and at least one try a day.
// "Leer Ahora" and the meter editor tell the operator when one of these keeps a meter unread,
// instead of promising a read that does not come.

#include <QDate>
#include <QString>
#include <QStringList>

#include <optional>

#include "db/db.h"

namespace calv::mgmt {

// What the service's loading and reading cycle look at for one meter.
struct MeterReadFacts {
  QString meter;
  QString name;  // description
  QString conx;  // the meter's connection
  bool conxFound = false;
  bool conxActive = false;
  QString plant;  // the plant of that connection, which the service reads it under
  bool plantFound = false;
  bool plantEnabled = false;
  // Set when a column of the meter's row does not convert: the service leaves the meter out.
  QString unreadable;
  QDate start, end;  // fecha_inicio, fecha_fin as the service reads them
  QString startText, endText;
  bool quarterHourly = false, hourly = false, daily = false, closures = false, events = false;
  bool anyContract = false;
  qint64 tries = 0;  // reintentos_dia
};

// The facts of meter `meter`, read from the configuration database; nothing when the meter
// has no row. Throws on a database error.
std::optional<MeterReadFacts> ReadFactsOf(db::Connection& config, const QString& meter);

// Why the service does not read the meter on `today`, one clause per reason, in the order the
// service meets them ("its connection 5 is not active"); empty when it reads it at its next
// check. With `neverOnly`, a start date still to come (after which the meter is read) is no
// reason.
QStringList WhyNotRead(const MeterReadFacts& facts, const QDate& today, bool neverOnly = false);

}  // namespace calv::mgmt
