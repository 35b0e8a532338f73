#pragma once
// What the operator programs read from the command port without any I/O: identity lines,
// statuses, comma text and the body of a `bufferlog` reply.

#include <cstdint>
#include <string>
#include <vector>

#include "base/identity.h"
#include "base/text.h"

namespace calv::console {

// Identity of a service instance, a plant or a thread: the service's record, of which the
// consoles fill `HostPort` in place of `OwnerID`. Its text form is Name + "_ID:" + objectID +
// " (" + description + ")", optionally followed by a blank and host:port; as the consoles
// parse it, `txt` keeps the parentheses.
using calv::Tdata;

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
using calv::MakeNameID;

// Status of a plant or thread: the service's values and names. The local console knows the
// values up to SDisabled; "SGoingDown" is a name it does not know.
using calv::TClientStatus;
using calv::ClientStatusName;
// A name that matches no value converts to this value, outside the enumeration.
inline constexpr TClientStatus kUnknownStatusName = static_cast<TClientStatus>(255);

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
using calv::Trim;

// The service's answer to "ver" as the consoles show it: its "Runnning" reads "Running".
std::string ShownServerVersion(const std::string& version);

// Whole decimal number with an optional leading "-", nothing else; false otherwise.
bool ParseWholeNumber(const std::string& text, int64_t& value);

}  // namespace calv::console
