#pragma once
// Identity of threads, plants and the service entry, the thread key, the status of an
// entry or thread, and comma text (the list encoding of the command port).

#include <cstdint>
#include <string>
#include <vector>

namespace calv {

// The service knows an entry's owner; the operator programs know where an instance listens
// ("host:port", from the tail of its identity line) instead.
struct Tdata {
  std::string objectID;
  std::string txt;
  std::string Name;
  std::string OwnerID;
  std::string HostPort{};
};

// Name + "_ID:" + objectID: the key of a thread inside its owner.
std::string MakeNameID(const Tdata& id);
// Name + "_ID:" + objectID + " (" + txt + ")".
std::string IdentityLine(const Tdata& id);
// The same as the command port shows them: each name as log lines show it (control
// characters as "?", cut after a hundred characters). An operator may name a thread or an
// entry by its key as shown.
std::string ShownNameID(const Tdata& id);
std::string ShownIdentityLine(const Tdata& id);

enum class TClientStatus : uint8_t {
  SUnknow = 0,
  SRunning,
  SMustStop,
  SStopped,
  SMustRestart,
  SDisabled,
  SGoingDown,
};

// "SUnknow", "SRunning", ... as they travel on the command port.
std::string ClientStatusName(TClientStatus s);

// Items joined by ","; an item holding a character of code 1..32, a double quote or a comma
// is enclosed in double quotes with inner double quotes doubled.
std::string CommaText(const std::vector<std::string>& items);
// The reverse: splits at commas; an unquoted item ends at any character of code 1..32
// (such characters between items are skipped); a quoted item runs to its closing quote, a
// doubled double quote standing for one, and text glued to a closing quote starts the next
// item.
std::vector<std::string> SplitCommaText(const std::string& text);

}  // namespace calv
