#pragma once
// The console port's wire texts: command table, line parsing, reply framing and the reply of
// each command built from what the service answered. Everything here is pure except
// AskService, which runs the service call on the main thread.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/identity.h"
#include "base/main_thread.h"

namespace calv {

namespace cmdport {

enum class TCmd { Close, Ver, Bufferlog, Clients, Threads, Restart, Stop, Status, Reload, Listrdaps, Unlock, Rdaptime, Help };

struct TCommandDef {
  TCmd cmd;
  const char* name;
  const char* description;
  bool locked;  // refused while the connection is locked
};

inline constexpr int kMaxConnections = 10;
inline constexpr int kDefaultPort = 8088;
// Longest request line accepted (without its line end). A longer line is refused as an
// unknown command and only its first kMaxLineLength bytes are kept and echoed.
inline constexpr std::size_t kMaxLineLength = 64 * 1024;

// The thirteen commands: the twelve in registration order, then help.
const std::vector<TCommandDef>& Commands();

// "CCC text" + CR LF; the code alone for an empty text; a text of several lines as
// "CCC-line" lines ended by a "CCC line" line.
std::string FormatReply(int code, const std::string& text);
std::string Greeting(const std::string& challenge);
std::string TooManyConnectionsReply();
// The two-line 400 reply echoing the received line as log lines show a text.
std::string UnknownCommandReply(const std::string& line);
// 100 "Help follows", then name, two blanks + description and an empty line per command in
// case-insensitive alphabetical order, ended by ".".
std::string HelpReply();
// Lines as a listing ended by "."; a line starting with "." gets a second one in front.
std::string DotStuffedListing(const std::vector<std::string>& lines);

struct TParsedLine {
  const TCommandDef* def = nullptr;
  std::vector<std::string> params;
};
// The command a (non-empty) line names, with its parameters; nothing for an unknown command.
std::optional<TParsedLine> ParseCommandLine(const std::string& line);

// The lock refusal or usage reply of a command, checked in that order; empty when the
// command goes ahead. Unlock's own lock rules are not covered here.
std::string PrecheckReply(TCmd cmd, const std::vector<std::string>& params, bool locked);

// What a command got from the service inside its hand-off.
struct TServiceAnswer {
  bool served = false;         // the service call ran
  std::string text;            // list, info or bufferlog body
  int result = -1;             // RestartStopClientAsync
  TClientStatus status = TClientStatus::SUnknow;
  bool unknownThread = false;  // stop: the plant has no thread with that key
  // Refused: the service is stopping or reloading, or the main thread waits inside such an
  // operation (the hand-off was refused).
  bool busy = false;
};

// The refusal of a registry command while the service stops or reloads.
std::string BusyReply();

// Main thread only: the one service call of a command. Parameters were checked already.
TServiceAnswer AskService(IConsoleService& service, TCmd cmd, const std::vector<std::string>& params,
                          const std::string& localDB);

// How a command's call is handed to the main thread. Only a stop of one thread waits for
// that thread, so only it is a registry hand-off, refused while an operation waits; the others
// read, mark a status or post a reload, and are answered at once, also while the service
// stops or reloads plants.
HandOff CommandHandOff(TCmd cmd, const std::vector<std::string>& params);

// The reply of a service command from its answer; an answer that was not served gives the
// command's failure reply.
std::string ServiceReply(TCmd cmd, const std::vector<std::string>& params, const TServiceAnswer& answer);

std::string UnlockUsageReply();
std::string UnlockReply(bool accepted);

}  // namespace cmdport
}  // namespace calv
