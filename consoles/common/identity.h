#pragma once
// What the operator programs read from the command port without any I/O: identity lines,
// statuses, comma text and the body of a `bufferlog` reply.

#include <cstdint>
#include <string>
#include <vector>

#include "base/identity.h"

namespace calv::console {

// Identity of a service instance, a plant or a thread as the consoles know it. Its text form
// is Name + "_ID:" + objectID + " (" + description + ")", optionally followed by a blank and
// host:port; `txt` keeps the parentheses.
struct Tdata {
  std::string objectID;
  std::string txt;
  std::string Name;
  std::string HostPort;
};

// Parses an identity line into `data`; true when it held a description and an identifier.
// `Name` is the whole line until the line is understood; `txt` and `HostPort` are filled as
// soon as the description is found, even when the result is false.
//
// The description starts at the first " (" after the first "_ID:", and the identifier after
// the last "_ID:" before it, so a name holding " (" or "_ID:" is read whole. A description
// is cut at its first ")": what follows it, trimmed, is the host:port.
bool SplitIDInfo(const std::string& line, Tdata& data);

// The same rule without the verdict: a line that does not parse keeps the whole line as
// its `Name` (the local console shows such lines as they are).
Tdata ParseIdentityLine(const std::string& line);

// Name + "_ID:" + objectID: the key of a thread or plant log on the command port.
std::string NameID(const Tdata& data);

// Status of a plant or thread as the local console knows it: the service's values and
// names, less "SGoingDown", which the console does not know.
enum class TClientStatus : uint8_t {
  SUnknow = 0,
  SRunning,
  SMustStop,
  SStopped,
  SMustRestart,
  SDisabled,
};
// A name that matches no value converts to this value, outside the enumeration.
inline constexpr TClientStatus kUnknownStatusName = static_cast<TClientStatus>(255);

std::string ClientStatusName(TClientStatus status);
// "SRunning" -> SRunning (case is ignored); any other text -> kUnknownStatusName.
TClientStatus ClientStatusFromName(const std::string& name);

// The command port's lists are comma text.
using calv::SplitCommaText;

// One item of a `bufferlog` reply: the log's key and one stamped ring-buffer line.
struct TBufferlogItem {
  std::string key;
  std::string line;
};

// Reads the text of a successful `bufferlog` reply: the newest counter, then the items. The
// counter moves on only when the reply carried lines and its counter is higher, so a reply
// without lines never skips any. Items without a key ("=" missing or first) are dropped.
std::vector<TBufferlogItem> ParseBufferlogReply(const std::string& answer, int64_t& counter);

// The text without the characters of code 0..32 at either end.
std::string Trim(const std::string& s);

// Whole decimal number with an optional leading "-", nothing else; false otherwise.
bool ParseWholeNumber(const std::string& text, int64_t& value);

}  // namespace calv::console
