#pragma once
// Date, time and time-zone texts of the service, and the file-name cleaner.
// Every worker thread and every plant entry owns one helper; it keeps no state.

#include <string>

#include "base/date_time.h"

namespace date {
class time_zone;
}

namespace calv {

// The zone of that name or alias, in any case; null when the database has none such.
const date::time_zone* FindZone(const std::string& name);

class THelperWrapper {
 public:
  // "dd/mm/yyyy hh:nn:ss"
  std::string SafeDatetimetostr(TDateTime v) const;
  // "dd/mm/yyyy"
  std::string SafeDatetostr(TDateTime v) const;
  // "hh:nn"
  std::string Safetimetostr(TDateTime v) const;

  // Day-first reading, then year-first; 0 when neither reads. Never throws.
  TDateTime SafeStrToDatetime(const std::string& text) const;
  // Whether the whole text is a time of day ("h", "h:n" or "h:n:s", blanks around allowed).
  bool SafeStrTotime(const std::string& text, TDateTime& out) const;
  // The time, or 0 when the text is not a time of day.
  TDateTime SafeStrTotime(const std::string& text) const;

  // "0" -> Atlantic/Canary, "1" -> Europe/Madrid, a known zone or alias (any case) unchanged,
  // anything else -> Europe/Madrid.
  std::string ValidateTZID(const std::string& zone) const;
  // The same moment as the server's local time, expressed as local time in the zone.
  // Gives the value back unchanged when any step fails.
  TDateTime GetTimeInzoneTime(const std::string& zone, TDateTime serverLocal) const;

  // Replaces control characters and " * / : < > ? \ | by the given character.
  std::string SanitizeFilename(const std::string& text, char replacement) const;
};

}  // namespace calv
