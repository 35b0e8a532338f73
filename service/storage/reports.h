#pragma once
// The pure parts of a plant's monthly CSV reports: report dates, the four report kinds, their
// queries, file names and file bytes. The storage thread runs them (sql_data.h).

#include <string>
#include <vector>

#include "base/date_time.h"
#include "model/records.h"
#include "storage/output_rows.h"

namespace calv {

// The report day of a month at 00:00. A day the month does not have (29 to 31, or anything
// above) falls on the month's last day. The month may run past 12 or below 1.
TDateTime ReportDayOf(int year, int month, int day);
// This month's report day, and the one of the month after `now`'s.
TDateTime ThisMonthsReportDate(TDateTime now, int day);
TDateTime NextMonthsReportDate(TDateTime now, int day);

// One kind of report.
struct TReportKind {
  const char* Table;
  const char* Word;                  // "Mensual", "Cuartihorario", "Horario", "Diario"
  std::vector<std::string> Columns;  // read by name, in this order
  std::vector<std::string> Header;
  const char* ErrorGap;              // blanks between query and message in an error line
  bool Closures;
};

// Closures first, then quarter-hourly, hourly, daily, as far as their flags are set.
std::vector<const TReportKind*> ReportKinds(const TAutoReport& settings);
const TReportKind& ClosureReport();
const TReportKind& ProfileReport(int kind);  // 1, 2 or 3

// The report query of one meter. Closures: every closure whose period began before the
// current month, newest first. Profiles: the previous month's records and the one stamped
// at midnight starting the current month, newest first. The meter identifier is a text
// value ("017" is not 17).
TSqlStatement ReportQuery(const TReportKind& kind, const std::string& id_cnt, TDateTime now);

// File name stem of each meter's reports (without kind, time stamp and extension):
// plant name + "_" + CUPS, made safe for a file name. Meters that share a stem with another
// meter of the plant get "_" + their identifier as well, so no report overwrites another.
std::vector<std::string> ReportFileStems(const std::string& plantName, const std::vector<std::string>& ids,
                                         const std::vector<std::string>& cups);

// The file's text: "CUPS: " line, an empty line, then the rows (values 0 to lastIndex
// joined by ","), each line ended by CR LF. UTF-8; see ToCp1252.
std::string CsvText(const std::string& cups, const std::vector<std::vector<std::string>>& grid, int lastIndex);

// UTF-8 to the Windows Western code page, as the reports have always been read. A character
// the code page lacks, or a byte that is not UTF-8, becomes "?".
std::string ToCp1252(const std::string& utf8);

}  // namespace calv
