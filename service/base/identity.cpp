/*
 * Builds the keys and identity lines of threads and entries, in plain and in command-port form,
 * and matches a word typed on the command port back to one of a set of names. It also names client
 * statuses and encodes and decodes comma text. CommaText and SplitCommaText are meant as a pair:
 * the quoting the first adds is the quoting the second strips.
 */
#include "base/identity.h"

#include <algorithm>

#include "base/text.h"

namespace calv {

std::string MakeNameID(const Tdata& id) { return id.Name + "_ID:" + id.objectID; }

std::string IdentityLine(const Tdata& id) { return MakeNameID(id) + " (" + id.txt + ")"; }

std::string ShownWord(const std::string& name) {
  std::string word = ShownText(name);
  // A blank would split the name into two words of a command, so "my plant" travels as "my?plant";
  // two different names can therefore show as the same word, which NamedBy settles.
  std::replace(word.begin(), word.end(), ' ', '?');
  return word;
}

bool IsOneWord(const std::string& name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
  });
}

int NamedBy(const std::string& word, std::size_t count, const std::function<const std::string*(std::size_t)>& name,
            const std::function<std::string(std::size_t)>& shown) {
  if (word.empty()) return -1;
  // An exact name wins first: with names "a b" and "a?b", the word "a?b" names index 1 even though
  // index 0 is also shown as "a?b".
  for (std::size_t i = 0; i < count; ++i) {
    const std::string* n = name(i);
    if (n != nullptr && *n == word) return static_cast<int>(i);
  }
  int found = -1;
  for (std::size_t i = 0; i < count; ++i) {
    if (name(i) == nullptr || shown(i) != word) continue;
    // A second name shown as the same word makes the word ambiguous, so the result is -1 rather
    // than the first match.
    if (found >= 0) return -1;
    found = static_cast<int>(i);
  }
  return found;
}

std::string ShownNameID(const Tdata& id) { return ShownWord(id.Name) + "_ID:" + ShownWord(id.objectID); }

std::string ShownIdentityLine(const Tdata& id, const std::string& note) {
  return ShownNameID(id) + " (" + ShownText(id.txt) + note + ")";
}

std::string ClientStatusName(TClientStatus s) {
  switch (s) {
    case TClientStatus::SUnknow: return "SUnknow";
    case TClientStatus::SRunning: return "SRunning";
    case TClientStatus::SMustStop: return "SMustStop";
    case TClientStatus::SStopped: return "SStopped";
    case TClientStatus::SMustRestart: return "SMustRestart";
    case TClientStatus::SDisabled: return "SDisabled";
    case TClientStatus::SGoingDown: return "SGoingDown";
  }
  // Reached only when `s` holds a value outside the listed enumerators.
  return "SUnknow";
}

namespace {
bool NeedsQuotes(const std::string& item) {
  for (unsigned char c : item) {
    if ((c >= 1 && c <= 32) || c == '"' || c == ',') return true;
  }
  return false;
}
}  // namespace

std::string CommaText(const std::vector<std::string>& items) {
  // A lone empty item is written as "" so that the text is not empty; SplitCommaText returns no
  // items at all for empty or all-blank text.
  if (items.size() == 1 && items[0].empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& item = items[i];
    if (!NeedsQuotes(item)) {
      out += item;
      continue;
    }
    out += '"';
    for (char c : item) {
      // Doubling the inner quote lets the reader tell it from the closing one: a"b is written
      // "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> SplitCommaText(const std::string& text) {
  std::vector<std::string> items;
  // NUL is not counted as a blank, so it stays inside an unquoted item, matching NeedsQuotes,
  // which also leaves code 0 unquoted.
  auto isBlank = [](char c) { return c != '\0' && static_cast<unsigned char>(c) <= 32; };
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && isBlank(text[i])) ++i;
  if (i >= n) return items;
  for (;;) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      while (i < n && text[i] != ',' && !isBlank(text[i])) item += text[i++];
    }
    items.push_back(std::move(item));
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
    if (text[i] != ',') continue;  // text glued to a closing quote starts the next item
    ++i;
    if (i >= n) {
      // For example, "a," splits into "a" and "".
      items.emplace_back();  // a comma that ends the text ends it with an empty item
      break;
    }
    while (i < n && isBlank(text[i])) ++i;
    if (i >= n) break;
  }
  return items;
}

}  // namespace calv
