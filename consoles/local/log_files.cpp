/*
 * Helpers for the console's saved logs: a name is cleaned into one a file system accepts, whole
 * hours are told between two times, and lines are written ended by CR LF in the local 8-bit
 * encoding. The two writers keep no state between calls and report any failed open, short write or
 * failed flush as false.
 */
#include "log_files.h"

#include <QFile>
#include <QStringList>

namespace calv::pontiva {

QString ReplaceInvalidFileNameChars(const QString& name) {
  static const QString kInvalid = QStringLiteral("\"*/:<>?\\|");
  QString out;
  out.reserve(name.size());
  for (const QChar c : name) {
    if (c.unicode() < 32 || kInvalid.contains(c)) continue;
    out += c;
  }
  return out;
}

QString PlantFolderName(const QString& plantName) {
  const QString name = ReplaceInvalidFileNameChars(plantName);
  if (name.isEmpty() || name == "." || name == "..") return QStringLiteral("NONAME");
  return name;
}

// The seconds are made positive before the whole division, so 7199 seconds apart in either order
// gives 1 hour.
qint64 HoursBetween(const QDateTime& a, const QDateTime& b) { return qAbs(a.secsTo(b)) / 3600; }

bool AppendLine(const QString& path, const QString& line) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return false;
  const QByteArray bytes = line.toLocal8Bit() + "\r\n";
  return file.write(bytes) == bytes.size();
}

bool SaveLines(const QString& path, const QStringList& lines) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  for (const QString& line : lines) {
    const QByteArray bytes = line.toLocal8Bit() + "\r\n";
    if (file.write(bytes) != bytes.size()) return false;
  }
  return file.flush();
}

}  // namespace calv::pontiva
