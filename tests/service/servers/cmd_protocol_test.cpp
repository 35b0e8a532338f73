/*
 * Checks, from tables of cases, the text-level pieces of the command port: how a code and text are
 * framed as CRLF reply lines, how an unknown line is echoed, how a listing is dot-stuffed, how a
 * line is split into a command and its words, and which reply a command gets from a service
 * answer. Each case calls the functions directly, with no socket or thread, and compares the exact
 * bytes sent.
 */
#include <gtest/gtest.h>

#include "servers/cmd_protocol.h"

namespace calv::cmdport {
namespace {

// Each line break (CR, LF or CRLF) starts a new line; every line but the last carries "code-" and
// the last "code ". So "a\nb\rc" gives three lines, a trailing break adds no empty line, and empty
// text sends the code alone.
TEST(CmdProtocol, FormatReplyFramesCodeAndLines) {
  struct Case {
    int code;
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {200, "", "200\r\n"},
      {200, "OK", "200 OK\r\n"},
      {500, "Function is locked", "500 Function is locked\r\n"},
      {500, "first\r\nsecond", "500-first\r\n500 second\r\n"},
      {500, "a\nb\rc", "500-a\r\n500-b\r\n500 c\r\n"},
      {500, "trailing break\r\n", "500 trailing break\r\n"},
      {200, "x\n\ny", "200-x\r\n200-\r\n200 y\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatReply(c.code, c.text), c.wire) << c.text;
}

// The echo shows the line as log lines show a text: no control character of it reaches the
// wire, and a long line is cut.
TEST(CmdProtocol, UnknownCommandEchoesTheLineAsShown) {
  const struct {
    std::string line;
    std::string echo;
  } cases[] = {
      {" ver", " ver"},
      {"foo\r200 OK", "foo?200 OK"},
      {std::string("a\0b\x1B[2J", 7), "a?b?[2J"},
      {"\xFF" "bad", "?bad"},
      {std::string(kMaxLineLength, 'x'), std::string(100, 'x') + "..."},
  };
  // The echo sits on the second line, after "400-Unknown Command"; a line of kMaxLineLength
  // characters is cut to its first 100 plus "...".
  for (const auto& c : cases) EXPECT_EQ(UnknownCommandReply(c.line), "400-Unknown Command\r\n400 " + c.echo + "\r\n");
}

TEST(CmdProtocol, ListingDoublesALeadingDotAndEndsWithDot) {
  // Only a leading dot is doubled, so "." becomes "..", while an empty line stays empty; an empty
  // listing sends just the terminating dot.
  EXPECT_EQ(DotStuffedListing({".hidden", "plain", "", "."}), "..hidden\r\nplain\r\n\r\n..\r\n.\r\n");
  EXPECT_EQ(DotStuffedListing({}), ".\r\n");
}

TEST(CmdProtocol, ParseCommandLine) {
  struct Case {
    std::string line;
    const char* command;  // null: unknown
    std::vector<std::string> params;
  };
  // The command word matches case-insensitively but must stand alone: a leading blank, a tab, a
  // trailing comma or extra letters make the line unknown. Runs of spaces separate the parameters,
  // and trailing spaces add none. Bytes above 127 pass through unchanged.
  const Case cases[] = {
      {"ver", "ver", {}},
      {"VER", "ver", {}},
      {"vEr ignored", "ver", {"ignored"}},
      {" ver", nullptr, {}},
      {"ver\t", nullptr, {}},
      {"verx", nullptr, {}},
      {"ve", nullptr, {}},
      {"help", "Help", {}},
      {"HELP", "Help", {}},
      {"bufferlog  P1   Key_ID:1 0 ", "bufferlog", {"P1", "Key_ID:1", "0"}},
      {"stop P1 ", "stop", {"P1"}},
      {"status \xC3\xB1" "and\xC3\xBA", "status", {"\xC3\xB1" "and\xC3\xBA"}},
      {"unlock ", "unlock", {}},
      {"clients,", nullptr, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseCommandLine(c.line);
    if (c.command == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.line;
    EXPECT_STREQ(parsed->def->name, c.command) << c.line;
    EXPECT_EQ(parsed->params, c.params) << c.line;
  }
}

TEST(CmdProtocol, ServiceRepliesFromAnswers) {
  // Builds an answer marked served; without arguments its result is -1 and its status SUnknow,
  // which the replies below treat as no match.
  auto served = [](std::string text = "", int result = -1, TClientStatus status = TClientStatus::SUnknow,
                   bool unknownThread = false) {
    TServiceAnswer a;
    a.served = true;
    a.text = std::move(text);
    a.result = result;
    a.status = status;
    a.unknownThread = unknownThread;
    return a;
  };
  const TServiceAnswer notServed;
  struct Case {
    TCmd cmd;
    std::vector<std::string> params;
    TServiceAnswer answer;
    std::string wire;
  };
  // For most commands, a default answer (not served) gets the same failure reply as an empty
  // served one. bufferlog with a non-numeric timestamp, or with no answer, replies a bare "200".
  // restart and stop accept any result of 0 or more, so 3 still gives "200 OK".
  const Case cases[] = {
      {TCmd::Ver, {}, served("S Version 1  Runnning on X"), "200 S Version 1  Runnning on X\r\n"},
      {TCmd::Ver, {}, notServed, "500 Internal Error\r\n"},
      {TCmd::Clients, {}, served("a,b"), "200 a,b\r\n"},
      {TCmd::Clients, {}, served(""), "500 No Clients\r\n"},
      {TCmd::Clients, {}, notServed, "500 No Clients\r\n"},
      {TCmd::Threads, {"P9"}, served(""), "500 No threads for P9\r\n"},
      {TCmd::Threads, {"P1"}, served("\"k (t)\""), "200 \"k (t)\"\r\n"},
      {TCmd::Bufferlog, {"P1", "k", "x"}, served(""), "200\r\n"},
      {TCmd::Bufferlog, {"P1", "k", "0"}, served("12,\"k=a b\""), "200 12,\"k=a b\"\r\n"},
      {TCmd::Bufferlog, {"P1", "k", "0"}, notServed, "200\r\n"},
      {TCmd::Restart, {"P1"}, served("", 0), "200 OK\r\n"},
      {TCmd::Restart, {"P1"}, served("", 3), "200 OK\r\n"},
      {TCmd::Restart, {"P1"}, served("", -1), "500 Invalid client name\r\n"},
      {TCmd::Restart, {"P1"}, notServed, "500 Invalid client name\r\n"},
      {TCmd::Stop, {"P1"}, served("", 2), "200 OK\r\n"},
      {TCmd::Stop, {"S"}, served("", 0), "500 Invalid client name\r\n"},
      {TCmd::Stop, {"P1", "k"}, served("", -1, TClientStatus::SUnknow, true),
       "500 Invalid client and/or thread P1 k\r\n"},
      {TCmd::Stop, {"P1"}, notServed, "500 Invalid client name\r\n"},
      {TCmd::Status, {"P1"}, served("", -1, TClientStatus::SMustRestart), "200 SMustRestart\r\n"},
      {TCmd::Status, {"P1"}, served(), "500 Invalid client P1\r\n"},
      {TCmd::Status, {"P1", "k"}, served(), "500 Invalid client and/or thread P1 k\r\n"},
      {TCmd::Status, {"P1", "k"}, notServed, "500 Invalid client and/or thread P1 k\r\n"},
      {TCmd::Reload, {}, served(), "200 OK\r\n"},
      {TCmd::Reload, {}, notServed, "500 Internal Error\r\n"},
      {TCmd::Listrdaps, {}, served(""), "200\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceReply(c.cmd, c.params, c.answer), c.wire) << c.wire;
  }
}

}  // namespace
}  // namespace calv::cmdport
