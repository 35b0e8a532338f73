#pragma once
// The identifiers the program gives to new plants, connections and meters. The service keeps
// a meter's progress and waiting readings in its connection's state file, named after the
// connection and the plant, and stores readings under the meter's identifier, also after the
// meter is deleted (a try under way when it went still ends and writes back). A new row given
// a deleted row's identifier would take all that up as its own, and SQLite hands the highest
// identifier of a table out again once its row is gone: so the program gives every
// identifier itself, one above the highest it ever gave, and keeps that highest one in a
// small table of its own in the configuration database, t_Calvastro3Console_ids, which the
// service never reads.

#include <QtGlobal>

namespace calv::mgmt {

class TCalvastro3;

enum class IdKind { Plant, Connection, Meter };

// The identifier of a new row of the kind: above every identifier of the kind the program has
// given, every row there is or that names one (a meter naming its connection and plant), and
// every identifier the service's state files and the readings database still hold, looked at
// each time (after a configuration backup is restored they hold more than its record). Recorded
// as given; runs inside the transaction that adds the row, so a failed addition gives nothing.
// Throws on a database error.
qint64 NewIdentifier(TCalvastro3& main, IdKind kind);

// Records the identifiers of the rows there are as given; run in a deletion's transaction
// before rows go, so that the next new row never takes one of theirs.
void KeepIdentifiersGiven(TCalvastro3& main);

}  // namespace calv::mgmt
