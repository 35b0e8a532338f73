#pragma once
// Identity of threads, plants and the service entry, the thread key, the status of an
// entry or thread, and comma text (the list encoding of the command port).

#include <cstddef>
#include <cstdint>
#include <functional>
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
// The same as the command port shows them: each name as a word of a command (ShownWord) and
// the description as log lines show it, with `note` after it. An operator may name a thread or
// an entry by its key as shown.
std::string ShownNameID(const Tdata& id);
std::string ShownIdentityLine(const Tdata& id, const std::string& note = {});
// A name as the command port shows it: as log lines show it (control characters and bytes that
// are not UTF-8 as "?", cut after a hundred characters), and with every blank as "?" too, so
// that it travels as one word of a command.
std::string ShownWord(const std::string& name);
// Whether a name travels as one word of a command as it stands: not empty, and no blank or
// control character in it.
bool IsOneWord(const std::string& name);
// What a list of the command port adds to the description of a plant or a thread whose name,
// as shown, does not name it when typed back.
inline constexpr const char* kPlantNotNamed =
    " - this identifier names another plant here, or none: reach the plant through its configuration or a "
    "restart of the service";
inline constexpr const char* kThreadNotNamed =
    " - this key names another thread here, or none: reach the thread through its plant";
// The one of `count` names (`name` and `shown` give each; `name` null for an empty slot) that
// a word given on the command port names: the name that is the word itself, or else the one
// name shown as the word; -1 when there is none, or the word is shown for more than one. A word
// never stands for another name than itself or the one it was shown for.
int NamedBy(const std::string& word, std::size_t count, const std::function<const std::string*(std::size_t)>& name,
            const std::function<std::string(std::size_t)>& shown);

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
