/*
 * Checks TIPFiltering built from a TIPFilterDef holding comma-separated strings: how the lists are
 * parsed, how addresses match, how time windows switch the lists on, and the report lines
 * GetFilterInfo gives. Def builds a definition from up to four strings. At gives a time of day on
 * one fixed day, so each case differs only in hours and minutes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/date_time.h"
#include "forwarding/ip_filtering.h"

namespace calv {
namespace {

// Day serial 45000 plus the fraction of a day. For example, At(12, 0) is 45000 + 720/1440 =
// 45000.5 and At(18, 1) is 45000 + 1081/1440.
TDateTime At(int h, int m) { return 45000.0 + (h * 60 + m) / 1440.0; }

TIPFilterDef Def(const std::string& white, const std::string& black, const std::string& from = "",
                 const std::string& to = "") {
  TIPFilterDef d;
  d.WHITELIST = white;
  d.BLACKLIST = black;
  d.TIMEFILTERFROM = from;
  d.TIMEFILTERTO = to;
  return d;
}

TEST(IPFiltering, ListsAreLowerCasedTrimmedAndWithoutEmptyEntries) {
  const TIPFiltering f(Def(" 10.0.0.1 ,, Host.Example ,", " ,"));
  EXPECT_EQ(f.WHITELIST, (std::vector<std::string>{"10.0.0.1", "host.example"}));
  EXPECT_TRUE(f.BLACKLIST.empty());
  EXPECT_TRUE(f.IsIPFiltered());
  EXPECT_FALSE(f.IsTimeFiltered());
  // A white list made only of blanks and commas does not count as IP filtering.
  EXPECT_FALSE(TIPFiltering(Def(" , ", "")).IsIPFiltered());
}

// Entries match whole addresses, or leading fragments that end at an octet boundary.
TEST(IPFiltering, AddressesMatchExactlyOrByLeadingOctets) {
  struct Case {
    std::string white, black, address;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"", "", "10.1.2.3", true},
      {"192.168.1.1", "", "192.168.1.1", true},
      {"192.168.1.1", "", "192.168.1.10", false},
      {"192.168.1.1", "", "10.192.168.1.1", false},
      {"192.168.1.", "", "192.168.1.7", true},
      {"192.168.1.", "", "10.192.168.1.9", false},
      {"192.168.1", "", "192.168.1.7", true},
      {"192.168.1", "", "192.168.10.7", false},
      {"1", "", "10.0.0.1", false},
      {"1", "", "1.2.3.4", true},
      {"10.0.0.1", "", " 10.0.0.1 ", true},
      {"", "192.168.1.1", "192.168.1.10", true},
      {"", "192.168.1.1", "192.168.1.1", false},
      {"", "172.16.", "172.16.0.9", false},
      // A refused entry wins over an accepted one.
      {"10.0.", "10.0.0.5", "10.0.0.5", false},
      {"10.0.", "10.0.0.5", "10.0.0.6", true},
      {"10.0.,192.168.", "", "192.168.3.3", true},
      {"LOCALHOST", "", "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("white '" + c.white + "' black '" + c.black + "' address '" + c.address + "'");
    // No time window is set here, so noon is arbitrary: the lists always apply.
    EXPECT_EQ(TIPFiltering(Def(c.white, c.black)).Allow(c.address, At(12, 0)), c.allowed);
  }
}

// Inside a window the lists apply; outside every address is accepted. A window that crosses
// midnight (or has equal ends) never counts, and without as many ends as starts there is no
// time filtering at all.
TEST(IPFiltering, TimeWindows) {
  struct Case {
    std::string name;
    TIPFilterDef def;
    bool timeFiltered;
    std::vector<std::pair<TDateTime, bool>> at;  // time, 10.0.0.1 allowed
  };
  // The window ends count as inside: 08:00 and 18:00 refuse the black-listed address, while 07:59
  // and 18:01 accept it.
  const std::vector<Case> cases = {
      {"day window", Def("", "10.0.0.1", "08:00", "18:00"), true,
       {{At(7, 59), true}, {At(8, 0), false}, {At(12, 0), false}, {At(18, 0), false}, {At(18, 1), true}}},
      {"two windows", Def("192.168.", "", "08:00,20:00", "09:00 , 21:30"), true,
       {{At(8, 30), false}, {At(12, 0), true}, {At(21, 0), false}, {At(22, 0), true}}},
      {"across midnight only", Def("", "10.0.0.1", "22:00", "06:00"), true,
       {{At(23, 0), true}, {At(3, 0), true}, {At(12, 0), true}}},
      {"equal ends", Def("", "10.0.0.1", "10:00", "10:00"), true, {{At(10, 0), true}}},
      {"two starts one end", Def("", "10.0.0.1", "08:00,12:00", "18:00"), false,
       {{At(3, 0), false}, {At(12, 0), false}}},
      {"unreadable time dropped", Def("", "10.0.0.1", "08:00,25:99", "18:00"), true,
       {{At(7, 0), true}, {At(9, 0), false}}},
      {"unreadable end leaves counts unequal", Def("", "10.0.0.1", "08:00", "xx"), false, {{At(3, 0), false}}},
      {"time filter without address lists", Def("", "", "08:00", "18:00"), true,
       {{At(3, 0), true}, {At(12, 0), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TIPFiltering f(c.def);
    EXPECT_EQ(f.IsTimeFiltered(), c.timeFiltered);
    for (const auto& [t, allowed] : c.at) {
      // Each time is traced as hours and minutes so a failing case names its moment.
      SCOPED_TRACE(FormatDateTime(kTimePattern, t));
      EXPECT_EQ(f.Allow("10.0.0.1", t), allowed);
    }
  }
}

TEST(IPFiltering, FilterInfoLines) {
  const std::string rule(30, '-');
  struct Case {
    TIPFilterDef def;
    std::vector<std::string> lines;
  };
  // A window that crosses midnight is still listed, marked as ignored. Start and end counts that
  // differ give the single "No time filtering active" line in place of a timetable.
  const std::vector<Case> cases = {
      {Def("", ""), {"No IP filtering rules defined!", rule, "No time filtering rules defined!"}},
      {Def("", "10.0.0.1,172.16."),
       {"All IP/s-range/s are accepted to connect except : ", "  -> 10.0.0.1", "  -> 172.16.", rule,
        "No time filtering rules defined!"}},
      {Def("192.168.", "192.168.1.1", "08:00,22:00", "18:30,06:00"),
       {"Only this IP/s-range/s is/are accepted to connect : ", "  -> 192.168.",
        "This IP/s-range/s is/are blocked : ", "  -> 192.168.1.1", rule,
        "Filering is only applied on this timetable:", "  -> From 08:00hs To 18:30hs",
        "  -> Ignoring rule From 22:00hs To 06:00hs"}},
      {Def("10.", "", "08:00,09:00", "18:00"),
       {"Only this IP/s-range/s is/are accepted to connect : ", "  -> 10.", rule,
        "Elements does not match on time filter window configuration, No time filtering active ! "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIPFiltering(c.def).GetFilterInfo(), c.lines);
  }
}

}  // namespace
}  // namespace calv
