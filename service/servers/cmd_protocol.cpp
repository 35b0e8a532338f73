/*
 * Holds the console port's text protocol, from matching a request line to framing every reply.
 * ParseCommandLine finds the command case-insensitively, and PrecheckReply then refuses a locked
 * or short request. CommandHandOff says how the main thread is asked, and AskService makes the one
 * service call. ServiceReply turns that answer into the wire reply. Every reply passes through
 * FormatReply, and the command table is the single source for parsing, lock checks and help.
 */
#include "servers/cmd_protocol.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"


namespace calv::cmdport {

namespace {

// The thread key format shown in the usage replies of bufferlog, stop and status.
const char kThreadKeyForm[] = "ThreadName_ID:ThreadID";

std::string Lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Lowering works byte by byte and keeps the length, so texts of different sizes can never match
// and are turned away before any copy is made.
bool SameText(const std::string& a, const std::string& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Line breaks inside a reply text: CR LF, CR or LF; a break at the very end adds no line.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      // A CR LF pair counts as one break: "a\r\nb" gives "a" and "b", not an empty line between
      // them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  // Only a non-empty tail is added, so "a\n" gives one line. "a\n\n" still gives "a" and "",
  // because the inner break pushes the empty line.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string UsageReply(const std::string& usage) { return FormatReply(500, "Param missing -  Usage : " + usage); }

// A plant and a thread key as a request named them, shown as the service shows names.
std::string Shown(const std::string& id, const std::string& key) { return ShownText(id) + " " + ShownText(key); }

// A missing parameter reads as a static empty string, so the returned reference stays valid after
// the call.
const std::string& Param(const std::vector<std::string>& params, size_t i) {
  static const std::string empty;
  return i < params.size() ? params[i] : empty;
}

}  // namespace

const std::vector<TCommandDef>& Commands() {
  // The table is built once. Parsing takes the first name that matches, and "Help" matches "help"
  // because names are compared case-insensitively.
  static const std::vector<TCommandDef> commands = {
      {TCmd::Close, "close", "Closes the connection", false},
      {TCmd::Ver, "ver", "Returns the server version", false},
      {TCmd::Bufferlog, "bufferlog",
       "Returns the buffered internal log from a given timestamp(in ms from service start)", true},
      {TCmd::Clients, "clients", "Returns the clients on the service as <Clientname>_ID:<ClientID> (ClientInfo)", true},
      {TCmd::Threads, "threads", "Returns the threads for a given client", true},
      {TCmd::Restart, "restart", "Restarts a service client or the complete service", true},
      {TCmd::Stop, "stop", "Stops a service client/thread but can not be used to stop the complete service", true},
      {TCmd::Status, "status", "Returns the status for a given client [thread]", true},
      {TCmd::Reload, "reload", "Delete the local config and forces a service restart (and data reload from remote DB)",
       true},
      {TCmd::Listrdaps, "listrdaps", "List all Server availables)", true},
      {TCmd::Unlock, "unlock", "Unlock protected commands", false},
      {TCmd::Rdaptime, "rdaptime", "Returns the server time", false},
      {TCmd::Help, "Help", "Displays commands that the servers supports.", false},
  };
  return commands;
}

std::string FormatReply(int code, const std::string& text) {
  const std::string c = std::to_string(code);
  const std::vector<std::string> lines = TextLines(text);
  // An empty text, or one made only of a single line break, gives the code alone, such as
  // "200\r\n".
  if (lines.empty()) return c + "\r\n";
  std::string out;
  // Every line but the last takes a hyphen and the last takes a blank: FormatReply(200, "a\nb")
  // gives "200-a\r\n200 b\r\n".
  for (size_t i = 0; i + 1 < lines.size(); ++i) out += c + "-" + lines[i] + "\r\n";
  out += c + " " + lines.back() + "\r\n";
  return out;
}

std::string Greeting(const std::string& challenge) { return FormatReply(200, "Hi <" + challenge + ">"); }

std::string TooManyConnectionsReply() { return FormatReply(300, "Too many connections. Try again later."); }

std::string UnknownCommandReply(const std::string& line) {
  // The echo is shown as log lines show what they are given: a CR inside it cannot end the
  // reply early, nor can a long line make it long.
  return "400-Unknown Command\r\n400 " + ShownText(line) + "\r\n";
}

std::string DotStuffedListing(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    // A line ".x" is sent as "..x", so a lone "." can only be the final terminator.
    if (!line.empty() && line[0] == '.') out += '.';
    out += line + "\r\n";
  }
  return out + ".\r\n";
}

std::string HelpReply() {
  // The reply never changes, so it is built on the first call and reused after that.
  static const std::string reply = [] {
    std::vector<const TCommandDef*> sorted;
    for (const auto& def : Commands()) sorted.push_back(&def);
    // Sorting on lowered names puts "Help" among the h names, and the stable sort keeps table
    // order between equal names.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TCommandDef* a, const TCommandDef* b) { return Lower(a->name) < Lower(b->name); });
    std::vector<std::string> lines;
    for (const TCommandDef* def : sorted) {
      lines.emplace_back(def->name);
      lines.push_back(std::string("  ") + def->description);
      lines.emplace_back();
    }
    return FormatReply(100, "Help follows") + DotStuffedListing(lines);
  }();
  return reply;
}

std::optional<TParsedLine> ParseCommandLine(const std::string& line) {
  const size_t blank = line.find(' ');
  // With no blank, npos takes the whole line as the command word.
  const std::string word = line.substr(0, blank);
  if (word.empty()) return std::nullopt;  // empty, or begins with a blank
  for (const auto& def : Commands()) {
    if (!SameText(word, def.name)) continue;
    TParsedLine parsed;
    parsed.def = &def;
    if (blank != std::string::npos) {
      size_t pos = blank + 1;
      // The scan splits on single blanks and skips empty pieces. "stop A  B " gives the parameters
      // "A" and "B", and the loop ends once pos passes the end.
      while (pos <= line.size()) {
        const size_t next = std::min(line.find(' ', pos), line.size());
        if (next > pos) parsed.params.push_back(line.substr(pos, next - pos));
        pos = next + 1;
      }
    }
    return parsed;
  }
  return std::nullopt;
}

std::string PrecheckReply(TCmd cmd, const std::vector<std::string>& params, bool locked) {
  for (const auto& def : Commands()) {
    // The lock is checked before the parameter count, so a locked connection gets "Function is
    // locked" even when parameters are missing.
    if (def.cmd == cmd && def.locked && locked) return FormatReply(500, "Function is locked");
  }
  const size_t n = params.size();
  switch (cmd) {
    case TCmd::Bufferlog:
      if (n < 3) return UsageReply(std::string("bufferlog ClientID ") + kThreadKeyForm + " Timestamp");
      break;
    case TCmd::Threads:
      if (n < 1) return UsageReply("threads ClientID");
      break;
    case TCmd::Restart:
      if (n < 1) return UsageReply("restart ClientId");
      break;
    case TCmd::Stop:
      if (n < 1) return UsageReply(std::string("stop ClientId [") + kThreadKeyForm + "]");
      break;
    case TCmd::Status:
      if (n < 1) return UsageReply(std::string("status ClientID [") + kThreadKeyForm + "]");
      break;
    default:
      break;
  }
  // An empty result means the command goes ahead.
  return "";
}

HandOff CommandHandOff(TCmd cmd, const std::vector<std::string>& params) {
  // Only a stop that names a non-empty thread key takes the registry hand-off. A stop of a whole
  // client stays reentrant.
  return cmd == TCmd::Stop && params.size() >= 2 && !params[1].empty() ? HandOff::Registry : HandOff::Reentrant;
}

TServiceAnswer AskService(IConsoleService& service, TCmd cmd, const std::vector<std::string>& params,
                          const std::string& localDB) {
  TServiceAnswer a;
  // The answer counts as served unless a case below clears it. Close, Unlock, Rdaptime and Help
  // fall to the default case and so end up unserved.
  a.served = true;
  const std::string& p0 = Param(params, 0);
  const std::string& p1 = Param(params, 1);
  switch (cmd) {
    case TCmd::Ver:
      a.text = service.GetServerinfo();
      break;
    case TCmd::Bufferlog:
      a.text = service.GetBufferMsgs(p0, p1, Param(params, 2));
      break;
    case TCmd::Clients:
      a.text = service.GetClientsList();
      break;
    case TCmd::Threads:
      a.text = service.GetThreadsList(p0);
      break;
    case TCmd::Restart:
      // A restart during shutdown is marked busy and never reaches the service.
      if (service.IsShuttingDown()) {
        a.busy = true;
        break;
      }
      a.result = service.RestartStopClientAsync(p0, "", TClientStatus::SMustRestart);
      break;
    case TCmd::Stop:
      // Stopping a key the plant does not have would change nothing, so it is not reported
      // as done.
      if (service.IsShuttingDown()) {
        a.busy = true;
      } else if (!p1.empty() && service.GetClientStatus(p0, p1) == TClientStatus::SUnknow) {
        a.unknownThread = true;
      } else {
        a.result = service.RestartStopClientAsync(p0, p1, TClientStatus::SMustStop);
      }
      break;
    case TCmd::Status:
      a.status = service.GetClientStatus(p0, p1);
      break;
    case TCmd::Reload:
      // A reload under way takes the request in; a stop under way refuses it.
      if (service.IsShuttingDown() && !service.IsReloading()) {
        // An unserved reload becomes "Internal Error" in ServiceReply.
        a.served = false;
      } else {
        service.ReloadService(localDB);
      }
      break;
    case TCmd::Listrdaps:
      a.text = service.GetRemoteRDAPsList();
      break;
    default:
      a.served = false;
      break;
  }
  return a;
}

std::string BusyReply() { return FormatReply(500, "Service busy - a stop or reload is under way, try again later"); }

std::string ServiceReply(TCmd cmd, const std::vector<std::string>& params, const TServiceAnswer& a) {
  // Busy comes before every other outcome, whatever the command.
  if (a.busy) return BusyReply();
  const std::string& p0 = Param(params, 0);
  const std::string& p1 = Param(params, 1);
  // An unserved answer reads as an empty text, so Clients and Threads give their failure replies
  // instead of an empty 200.
  const std::string text = a.served ? a.text : std::string();
  switch (cmd) {
    case TCmd::Ver:
      return a.served ? FormatReply(200, text) : FormatReply(500, "Internal Error");
    case TCmd::Bufferlog:
    case TCmd::Listrdaps:
      return FormatReply(200, text);
    case TCmd::Clients:
      return text.empty() ? FormatReply(500, "No Clients") : FormatReply(200, text);
    case TCmd::Threads:
      return text.empty() ? FormatReply(500, "No threads for " + ShownText(p0)) : FormatReply(200, text);
    case TCmd::Restart:
      // A restart takes a result of 0 or more as success, while a stop below needs more than 0. A
      // default of -1 from an unserved answer fails both.
      return a.served && a.result >= 0 ? FormatReply(200, "OK") : FormatReply(500, "Invalid client name");
    case TCmd::Stop:
      if (a.served && a.unknownThread) return FormatReply(500, "Invalid client and/or thread " + Shown(p0, p1));
      return a.served && a.result > 0 ? FormatReply(200, "OK") : FormatReply(500, "Invalid client name");
    case TCmd::Status: {
      const TClientStatus s = a.served ? a.status : TClientStatus::SUnknow;
      if (s != TClientStatus::SUnknow) return FormatReply(200, ClientStatusName(s));
      // With one parameter only the client is blamed, and with two the reply names both the client
      // and the thread key.
      if (params.size() < 2) return FormatReply(500, "Invalid client " + ShownText(p0));
      return FormatReply(500, "Invalid client and/or thread " + Shown(p0, p1));
    }
    case TCmd::Reload:
      return a.served ? FormatReply(200, "OK") : FormatReply(500, "Internal Error");
    default:
      return FormatReply(500, "Internal Error");
  }
}

std::string UnlockUsageReply() { return UsageReply("unlock Password"); }

std::string UnlockReply(bool accepted) {
  return accepted ? FormatReply(200, "OK") : FormatReply(500, "Invalid pass");
}

}  // namespace calv::cmdport
