// What the consoles read from the command port without any I/O: identity lines, statuses,
// comma text, `bufferlog` bodies, greetings and clock texts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cmd_connection.h"
#include "identity.h"
#include "unlock/unlock_code.h"

namespace calv::console {
namespace {

struct IdentityCase {
  std::string line;
  bool parsed;
  std::string name, id, txt, hostPort;
};

TEST(SplitIDInfo, ReadsIdentityLines) {
  const std::vector<IdentityCase> cases = {
      {"Local_ID:1 (Service) Localhost:8088", true, "Local", "1", "(Service)", "Localhost:8088"},
      {"North_Farm_ID:P1 (Solar plant north)", true, "North_Farm", "P1", "(Solar plant north)", ""},
      {"Calvastro3_ID:Calvastro3 (Main service Thread started 12/12/2026 17:07:22)", true, "Calvastro3",
       "Calvastro3", "(Main service Thread started 12/12/2026 17:07:22)", ""},
      {"SQLConfig_ID:DBSync (Config DB Sync thread)", true, "SQLConfig", "DBSync", "(Config DB Sync thread)", ""},
      {"Reader_ID:C1 ()", true, "Reader", "C1", "()", ""},
      // Host and port are trimmed.
      {"Remote_ID:7 (Other box)   10.0.0.5:9000  ", true, "Remote", "7", "(Other box)", "10.0.0.5:9000"},
      // A name with " (" or "_ID:" in it is read whole.
      {"Farm (old)_ID:P9 (Renamed plant)", true, "Farm (old)", "P9", "(Renamed plant)", ""},
      {"Line_ID:2_ID:C7 (Second line)", true, "Line_ID:2", "C7", "(Second line)", ""},
      {"A (x)_ID:B_ID:P1 (desc) h:1", true, "A (x)_ID:B", "P1", "(desc)", "h:1"},
      // A description holding " (" or ")" is cut at the first ")".
      {"Meter_ID:M1 (Main (north) meter)", true, "Meter", "M1", "(Main (north)", "meter)"},
      // No description: not parsed, Name is the whole line.
      {"Plant_ID:P1", false, "Plant_ID:P1", "", "", ""},
      {"", false, "", "", "", ""},
      // No "_ID:" before the description: not parsed, description already taken.
      {"Plant (north) 1.2.3.4:5", false, "Plant (north) 1.2.3.4:5", "", "(north)", "1.2.3.4:5"},
      // The description runs to the end when ")" is missing.
      {"Plant_ID:P1 (open", true, "Plant", "P1", "(open)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Tdata d;
    d.HostPort = "stale";
    EXPECT_EQ(SplitIDInfo(c.line, d), c.parsed);
    EXPECT_EQ(d.Name, c.name);
    EXPECT_EQ(d.objectID, c.id);
    EXPECT_EQ(d.txt, c.txt);
    EXPECT_EQ(d.HostPort, c.hostPort);

    const Tdata p = ParseIdentityLine(c.line);
    EXPECT_EQ(p.Name, c.name);
    EXPECT_EQ(p.objectID, c.id);
    EXPECT_EQ(p.txt, c.txt);
    EXPECT_EQ(p.HostPort, c.hostPort);
  }
}

TEST(SplitIDInfo, MakeNameIDJoinsNameAndIdentifier) {
  Tdata d;
  ASSERT_TRUE(SplitIDInfo("North_Farm_ID:P1 (Solar plant north)", d));
  EXPECT_EQ(MakeNameID(d), "North_Farm_ID:P1");
}

TEST(ShownServerVersion, SpellsOnlyTheServicesOwnWordRight) {
  EXPECT_EQ(ShownServerVersion("Calv Version 3.1  Runnning on Linux"), "Calv Version 3.1  Running on Linux");
  // The identifier is the operator's: kept as it stands.
  EXPECT_EQ(ShownServerVersion("Runnning Version 3.1  Runnning on Linux"), "Runnning Version 3.1  Running on Linux");
  EXPECT_EQ(ShownServerVersion("Calv Version 3.1"), "Calv Version 3.1");
}

TEST(ClientStatus, NamesBothWays) {
  const std::vector<std::pair<std::string, TClientStatus>> cases = {
      {"SUnknow", TClientStatus::SUnknow},     {"SRunning", TClientStatus::SRunning},
      {"SMustStop", TClientStatus::SMustStop}, {"SStopped", TClientStatus::SStopped},
      {"SMustRestart", TClientStatus::SMustRestart}, {"SDisabled", TClientStatus::SDisabled},
  };
  for (const auto& [name, status] : cases) {
    EXPECT_EQ(ClientStatusName(status), name);
    EXPECT_EQ(ClientStatusFromName(name), status);
  }
  EXPECT_EQ(ClientStatusFromName("srunning"), TClientStatus::SRunning);
  EXPECT_EQ(static_cast<int>(ClientStatusFromName("SGoingDown")), 255);
  EXPECT_EQ(static_cast<int>(ClientStatusFromName("")), 255);
  EXPECT_EQ(static_cast<int>(ClientStatusFromName("500 Invalid client P9\r\n")), 255);
}

TEST(SplitCommaText, ReadsTheCommandPortsLists) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"   ", {}},
      {"a", {"a"}},
      {"a,b,c", {"a", "b", "c"}},
      {"\"North_Farm_ID:P1 (Solar plant north)\",\"x\"", {"North_Farm_ID:P1 (Solar plant north)", "x"}},
      {"\"say \"\"hi\"\"\",b", {"say \"hi\"", "b"}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"a b", {"a", "b"}},  // an unquoted item ends at a blank
      {"a, b", {"a", "b"}},
      {"a,", {"a", ""}},
      {"a,,b", {"a", "", "b"}},
      {"1095,\"K=12/12/2026 17:07:23 : line\"", {"1095", "K=12/12/2026 17:07:23 : line"}},
  };
  for (const auto& [text, items] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SplitCommaText(text), items);
  }
}

TEST(ParseBufferlogReply, TakesTheCounterOnlyWithNewerLines) {
  struct Case {
    std::string answer;
    int64_t counterBefore;
    int64_t counterAfter;
    std::vector<std::pair<std::string, std::string>> items;
  };
  const std::vector<Case> cases = {
      {"", 10, 10, {}},
      {"1095,\"K_ID:1=12/12/2026 17:07:23 : first\",\"K_ID:1=12/12/2026 17:07:24 : second\"",
       0, 1095, {{"K_ID:1", "12/12/2026 17:07:23 : first"}, {"K_ID:1", "12/12/2026 17:07:24 : second"}}},
      // A lower counter than ours never moves it back.
      {"50,\"K_ID:1=x\"", 100, 100, {{"K_ID:1", "x"}}},
      // A counter alone carries no line: ours stays.
      {"2000", 100, 100, {}},
      // The line part keeps every later "=".
      {"7,\"K_ID:1=a=b\"", 0, 7, {{"K_ID:1", "a=b"}}},
      // Items without a key are dropped.
      {"7,\"=orphan\",\"nokey\",\"K_ID:1=ok\"", 0, 7, {{"K_ID:1", "ok"}}},
      // Without a leading number every item is an item.
      {"\"K_ID:1=only\"", 3, 3, {{"K_ID:1", "only"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    int64_t counter = c.counterBefore;
    const auto items = ParseBufferlogReply(c.answer, counter);
    EXPECT_EQ(counter, c.counterAfter);
    ASSERT_EQ(items.size(), c.items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].key, c.items[i].first);
      EXPECT_EQ(items[i].line, c.items[i].second);
    }
  }
}

TEST(Greeting, ChallengeStandsBetweenTheFirstBrackets) {
  const std::string c32 = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  EXPECT_EQ(ChallengeOfGreeting("Hi <" + c32 + ">"), c32);
  EXPECT_EQ(ChallengeOfGreeting("Hi <" + c32.substr(1) + ">").size(), 31u);
  EXPECT_EQ(ChallengeOfGreeting("Hi " + c32), "");
  EXPECT_EQ(ChallengeOfGreeting("Hi <" + c32), "");  // no closing bracket
  EXPECT_EQ(ChallengeOfGreeting("<a><b>"), "a");
}

TEST(UnlockMinute, ServiceClockWithTheClientsDate) {
  const TLocalTime own{2026, 12, 12, 17, 8};
  const std::string clock = "17:07";
  EXPECT_EQ(UnlockMinuteOf(own, &clock), UnlockMinuteCount(2026, 12, 12, 17, 7));
  const std::string seconds = "09:05:59";
  EXPECT_EQ(UnlockMinuteOf(own, &seconds), UnlockMinuteCount(2026, 12, 12, 9, 5));
  // Not a clock: the client's own time.
  for (const std::string& text : {std::string("17.07"), std::string(""), std::string("ab:cd"), std::string("1 :2")}) {
    EXPECT_EQ(UnlockMinuteOf(own, &text), UnlockMinuteCount(2026, 12, 12, 17, 8)) << text;
  }
  EXPECT_EQ(UnlockMinuteOf(own, nullptr), UnlockMinuteCount(2026, 12, 12, 17, 8));
  // A clock that is no time of day fails the unlock with a message.
  for (const std::string& text : {std::string("24:00"), std::string("23:60"), std::string("-1:10")}) {
    EXPECT_THROW(UnlockMinuteOf(own, &text), std::runtime_error) << text;
  }
}

}  // namespace
}  // namespace calv::console
