#pragma once
// What a deletion takes from the service's state files. The service keeps each meter it reads
// as a row of its connection's state file (its last-read dates and tries of the day) and keeps
// there too the readings of a try that its output database has not taken yet, both under the
// key "CON" + the meter's identifier. No new meter ever gets a deleted one's identifier
// (identifiers.h), so rows left behind are never taken up; they go all the same, so that the
// file holds only meters the service reads.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "db/db.h"

class QWidget;

namespace calv::mgmt {

class TCalvastro3;

// The meters whose rows go from one state file.
struct MeterStateRows {
  QString file;
  QStringList meters;  // identifiers, without "CON"
};

// A state file whose rows could not be removed, and why.
struct StateNotCleared {
  QString file;
  QStringList meters;
  QString error;
};

// The state files of the meters `condition` selects, grouped by file. `condition` is a
// condition on the meter table "m" joined with its connection "c". A meter's file is that of
// its connection's plant, which reads it (its own plant when the connection is no longer in
// the configuration). Read before the configuration rows go; throws on a database error.
std::vector<MeterStateRows> MeterStateFiles(TCalvastro3& main, const std::string& condition, const db::Params& params);

// Removes the meters' rows from both tables of each file, one transaction per file; the file
// itself stays, as the service may hold it open. A file that does not exist (the service never
// read that connection), or lacks a table, has nothing to remove. Never throws: a file that
// cannot be changed now (locked longer than the busy wait, unreadable) is returned.
std::vector<StateNotCleared> ClearMeterStates(TCalvastro3& main, const std::vector<MeterStateRows>& rows);

// One sentence, with the files' errors as its detail, for what could not be cleared after
// `deleted` ("Meter 12", "Plant 1") went; nothing when everything was.
void TellStateNotCleared(TCalvastro3& main, QWidget* parent, const QString& deleted,
                         const std::vector<StateNotCleared>& failures);

}  // namespace calv::mgmt
