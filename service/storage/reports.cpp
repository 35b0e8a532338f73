/*
 * Builds the pure pieces of a plant's monthly CSV reports. ReportDayOf turns a year, a month and a
 * day into a report date: it carries a month below 1 or above 12 into the year and pulls a day the
 * month lacks back to the month's last day. The closure kind and the three profile kinds are
 * function-local statics built once, and ReportKinds hands out their addresses in a fixed order.
 * ReportQuery picks the kind's bounds from FirstOfMonth. ReportFileStems, CsvText and ToCp1252
 * turn meter names and result grids into file names and file bytes.
 */
#include "storage/reports.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <stdexcept>

#include "base/helper_wrapper.h"

namespace calv {

namespace {

const std::vector<std::string> kProfileColumns = {
    "fh",        "fh_estacion",     "e_act_imp",       "e_act_imp_cualif",       "e_act_exp",
    "e_act_exp_cualif",             "e_react_ind_imp", "e_react_ind_imp_cualif", "e_react_ind_exp",
    "e_react_ind_exp_cualif",       "e_react_cap_imp", "e_react_cap_imp_cualif", "e_react_cap_exp",
    "e_react_cap_exp_cualif"};

// The two labels stand in for "fh" and "fh_estacion"; the other names are copied unchanged, so the
// header has as many entries as kProfileColumns (14).
std::vector<std::string> ProfileHeader() {
  std::vector<std::string> h = {"Fecha", "Estación"};
  h.insert(h.end(), kProfileColumns.begin() + 2, kProfileColumns.end());
  return h;
}

const std::vector<std::string> kClosureColumns = {
    "ctr",          "pt",           "fhi",           "fhi_estacion",    "fhf",
    "fhf_estacion", "e_act_abs",    "e_act_inc",     "e_act_cualif",    "e_react_ind_abs",
    "e_react_ind_inc",              "e_react_ind_cualif",               "e_react_cap_abs",
    "e_react_cap_inc",              "e_react_cap_cualif",               "e_act_exceso",
    "e_act_exceso_cualif",          "pot_max",       "pot_max_cualif",  "pot_max_fh",
    "pot_max_fh_estacion"};

// The six labels replace the first six closure columns, so the header matches kClosureColumns
// entry for entry (21).
std::vector<std::string> ClosureHeader() {
  std::vector<std::string> h = {"Contrato", "Tarifa", "Inicio Periodo", "Estación Ini", "Fin Periodo", "Estación Fin"};
  h.insert(h.end(), kClosureColumns.begin() + 6, kClosureColumns.end());
  return h;
}

// "yyyy-MM-dd" of the first day of the month `offset` months from now's.
std::string FirstOfMonth(TDateTime now, int offset) {
  const DateTimeParts p = DecodeDateTime(now);
  // month + offset may be 0 or 13; ReportDayOf carries it into the year, so January with offset -1
  // gives December 1 of the year before.
  return FormatDateTime(kSortableDatePattern, ReportDayOf(p.year, p.month + offset, 1));
}

// A continuation byte or an invalid lead byte counts as 1, so ToCp1252 always moves forward by at
// least one byte.
int Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

TDateTime ReportDayOf(int year, int month, int day) {
  // Months counted from 0 so that the division rounds towards minus infinity.
  int m0 = month - 1;
  // Worked numbers: month 0 gives m0 = -1, the year drops by (11 + 1) / 12 = 1 and m0 becomes 11,
  // which is December. Month 14 gives m0 = 13, the year rises by 1 and m0 becomes 1, which is
  // February.
  year += m0 >= 0 ? m0 / 12 : -((11 - m0) / 12);
  m0 = ((m0 % 12) + 12) % 12;
  month = m0 + 1;
  if (day < 1) day = 1;
  while (day > 28 && !IsValidDate(year, month, day)) --day;
  TDateTime v = 0;
  if (!EncodeDateTime({year, month, day, 0, 0, 0, 0}, v)) {
    throw std::runtime_error("no report date in " + std::to_string(month) + "/" + std::to_string(year));
  }
  return v;
}

TDateTime ThisMonthsReportDate(TDateTime now, int day) {
  const DateTimeParts p = DecodeDateTime(now);
  return ReportDayOf(p.year, p.month, day);
}

TDateTime NextMonthsReportDate(TDateTime now, int day) {
  const DateTimeParts p = DecodeDateTime(now);
  return ReportDayOf(p.year, p.month + 1, day);
}

const TReportKind& ClosureReport() {
  // Built on the first call and kept for the rest of the program, so the pointers ReportKinds
  // returns stay valid.
  static const TReportKind kind{kTableClosures, "Mensual", kClosureColumns, ClosureHeader(), "    ", true};
  return kind;
}

const TReportKind& ProfileReport(int kind) {
  static const TReportKind quarter{kTableQuarterHourly, "Cuartihorario", kProfileColumns, ProfileHeader(), "   ",
                                   false};
  static const TReportKind hourly{kTableHourly, "Horario", kProfileColumns, ProfileHeader(), "   ", false};
  static const TReportKind daily{kTableDaily, "Diario", kProfileColumns, ProfileHeader(), "   ", false};
  // Any value other than 1 or 2, including 3, gives the daily kind.
  switch (kind) {
    case 1: return quarter;
    case 2: return hourly;
    default: return daily;
  }
}

std::vector<const TReportKind*> ReportKinds(const TAutoReport& s) {
  std::vector<const TReportKind*> out;
  if (s.AutoReport_C) out.push_back(&ClosureReport());
  if (s.AutoReport_1) out.push_back(&ProfileReport(1));
  if (s.AutoReport_2) out.push_back(&ProfileReport(2));
  if (s.AutoReport_3) out.push_back(&ProfileReport(3));
  return out;
}

TSqlStatement ReportQuery(const TReportKind& kind, const std::string& id_cnt, TDateTime now) {
  const std::string table = kind.Table;
  // Closures take every period that began before the first of the current month. Profiles take the
  // range from 00:00:00 on the first of the previous month to 00:00:00 on the first of the current
  // month, both ends included. With `now` in March, that is February 1 to March 1.
  if (kind.Closures) {
    return {"SELECT * FROM " + table + " WHERE id_cnt = ? AND fhi < ? order by fhi desc",
            {id_cnt, FirstOfMonth(now, 0)}};
  }
  return {"SELECT * FROM " + table + " WHERE id_cnt = ? AND fh >= ? AND fh <= ? order by fh desc",
          {id_cnt, FirstOfMonth(now, -1) + " 00:00:00", FirstOfMonth(now, 0) + " 00:00:00"}};
}

std::vector<std::string> ReportFileStems(const std::string& plantName, const std::vector<std::string>& ids,
                                         const std::vector<std::string>& cups) {
  const THelperWrapper helper;
  std::vector<std::string> stems;
  std::map<std::string, int> uses;
  for (std::size_t i = 0; i < cups.size(); ++i) {
    stems.push_back(helper.SanitizeFilename(plantName + "_" + cups[i], '_'));
    // Counts how many meters share each stem; only a stem counted more than once gets an
    // identifier appended.
    ++uses[stems.back()];
  }
  for (std::size_t i = 0; i < stems.size(); ++i) {
    // Two meters of plant "P" with CUPS "X" both become "P_X_" + their own identifier. A meter at
    // an index past the end of `ids` keeps its bare stem.
    if (uses[stems[i]] > 1 && i < ids.size()) {
      stems[i] += '_';
      stems[i] += helper.SanitizeFilename(ids[i], '_');
    }
  }
  return stems;
}

std::string CsvText(const std::string& cups, const std::vector<std::vector<std::string>>& grid, int lastIndex) {
  std::string out = "CUPS: " + cups + "\r\n\r\n";
  for (const auto& row : grid) {
    // Every row gives exactly lastIndex + 1 fields. A missing cell leaves an empty field, and
    // cells past lastIndex are left out.
    for (int i = 0; i <= lastIndex; ++i) {
      if (i > 0) out += ',';
      if (static_cast<std::size_t>(i) < row.size()) out += row[static_cast<std::size_t>(i)];
    }
    out += "\r\n";
  }
  return out;
}

std::string ToCp1252(const std::string& utf8) {
  iconv_t cd = iconv_open("CP1252", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv: no UTF-8 to CP1252 conversion");
  std::string out;
  out.reserve(utf8.size());
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char buf[4096];
  while (inLeft > 0) {
    char* o = buf;
    size_t oLeft = sizeof buf;
    const size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    // Bytes converted before a full buffer or an error are kept before rc is looked at.
    out.append(buf, sizeof buf - oLeft);
    if (rc != static_cast<size_t>(-1)) continue;
    // The buffer is full: the loop goes round again with an empty buffer.
    if (errno == E2BIG) continue;
    // Not convertible or not UTF-8: one "?" for the whole character, then go on.
    out += '?';
    // The skip is capped at the bytes left, so a sequence cut short at the end cannot read past
    // the input. For example, a 3-byte character the code page lacks becomes one "?".
    const size_t skip = static_cast<size_t>(Utf8Length(static_cast<unsigned char>(*in)));
    const size_t n = skip < inLeft ? skip : inLeft;
    in += n;
    inLeft -= n;
  }
  iconv_close(cd);
  return out;
}

}  // namespace calv
