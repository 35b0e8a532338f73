#pragma once
// Names and lines of the local console's files.

#include <QDateTime>
#include <QString>

namespace calv::pontiva {

// The name without the characters a file name cannot hold: code points 0 to 31 and
// " * / : < > ? \ |.
QString ReplaceInvalidFileNameChars(const QString& name);

// The folder a plant's saved logs go to, from the plant's name: cleaned as above, and
// "NONAME" when nothing usable is left ("", "." and ".." would name no folder of its own).
QString PlantFolderName(const QString& plantName);

// Whole hours between two times, either order.
qint64 HoursBetween(const QDateTime& a, const QDateTime& b);

// Appends one line with CR LF in the system's 8-bit encoding; false when it cannot.
bool AppendLine(const QString& path, const QString& line);

// Writes the lines, each ended by CR LF, in the system's 8-bit encoding; false when it cannot.
bool SaveLines(const QString& path, const QStringList& lines);

}  // namespace calv::pontiva
