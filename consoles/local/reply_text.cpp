/*
 * Turns an error text from a request into a plain sentence by running ordered checks, where the
 * first one that matches decides. The text is trimmed; an empty text counts as a reply that never
 * came, and the three unlock texts are matched exactly. Three-digit command-port replies are
 * matched by prefix against kReplies, with a generic refusal as the fallback. A failed connect has
 * its host and port pulled out, and other link errors are matched against kLinkErrors. Anything
 * else comes back unchanged with no detail.
 */
#include "reply_text.h"

#include <cctype>
#include <string>

#include "cmd_connection.h"
#include "identity.h"

namespace calv::pontiva {

namespace {

// rfind starting at position 0 can only match there, so this is a prefix test; an empty prefix
// always matches.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A command-port reply: three digits, then a blank or a "-" (or nothing).
bool IsReply(const std::string& text) {
  // "500-Busy" and "200" pass, while "50" or "5x0 ok" fail.
  if (text.size() < 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[static_cast<std::size_t>(i)]))) return false;
  }
  return text.size() == 3 || text[3] == ' ' || text[3] == '-';
}

// A prefix rule: the first rule whose start begins the trimmed text supplies the sentence.
struct TRule {
  const char* start;  // the reply's (or error's) beginning
  const char* sentence;
};

// Most specific first: "500 Invalid client name" before "500 Invalid client ".
const TRule kReplies[] = {
    {"500 Service busy",
     "The service is busy stopping or reloading; try again in a moment."},
    {"500 Invalid client name",
     "The service has no plant or thread by that name now; it may have been stopped, removed or reloaded. The plant "
     "list shows what it has."},
    {"500 Invalid client and/or thread ",
     "The service has no such plant or thread now. The plant list shows what it has."},
    {"500 Invalid client ",
     "The service has no such plant now; it may have been removed or reloaded. The plant list shows what it has."},
    {"500 No threads for ", "The plant has no threads running."},
    {"500 No Clients", "The service has no plants."},
    {"500 Function is locked", "The service did not accept the console's unlock; try again."},
    {"500 Invalid pass", "The service refused the console's unlock code; try again."},
    {"500 Param missing", "The command was incomplete, so the service did nothing."},
    {"300 ", "The service has too many console connections open; try again later."},
    {"400", "The service does not know this command; it may be an older version."},
};

// Checked only after the reply and connect cases, so a text that looks like a reply never reaches
// these rules.
const TRule kLinkErrors[] = {
    {console::kCouldNotResolve, "The service's machine could not be found by its name."},
    {console::kClosedByService, "The service closed the connection; it may be stopping or reloading."},
    {console::kConnectionError, "The connection to the service was lost; try again."},
    {console::kNoReplyWithin, "The service did not answer in time; try again in a moment."},
};

}  // namespace

TPlainReply ExplainReply(const std::string& text) {
  const std::string t = Trim(text);
  // An empty text gives no detail, because there was nothing received to show.
  if (t.empty()) return {"The service did not answer in time; try again in a moment.", ""};
  const console::TUnlockTexts& unlock = console::kLocalUnlockTexts;
  // Both sides are trimmed, so surrounding whitespace or line endings do not prevent a match.
  if (t == Trim(unlock.greeting)) {
    return {"The service did not greet the console; it may be starting or stopping. Try again in a moment.", t};
  }
  if (t == Trim(unlock.challenge)) return {"The service's greeting was not understood; try again.", t};
  if (t == Trim(unlock.unlock)) {
    return {"The service refused the console's unlock; the two clocks may differ. Try again.", t};
  }
  if (IsReply(t)) {
    for (const TRule& r : kReplies) {
      if (StartsWith(t, r.start)) return {r.sentence, t};
    }
    // The words after the code and separator: "500 Foo bar" gives "Foo bar", while a bare "500"
    // gives nothing and so the short sentence.
    const std::string said = t.size() > 4 ? t.substr(4) : "";
    return {said.empty() ? "The service refused the command." : "The service refused the command: " + said, t};
  }
  if (StartsWith(t, console::kCouldNotConnect)) {
    // "Could not connect to <host>:<port>: <reason>". Nothing answering there may also be a
    // service listening on another console port, which the console does not reach.
    const std::size_t from = std::char_traits<char>::length(console::kCouldNotConnect);
    // After the prefix, "h:5000: refused" yields "h:5000"; with no ": " the whole rest of the text
    // is taken as the place.
    const std::size_t end = t.find(": ", from);
    const std::string where = t.substr(from, end == std::string::npos ? std::string::npos : end - from);
    return {"No service answers on " + where +
                ", where the console looks for it: it may be stopped or starting again after a reload, or listen on "
                "another console port. Try again in a moment.",
            t};
  }
  for (const TRule& r : kLinkErrors) {
    if (StartsWith(t, r.start)) return {r.sentence, t};
  }
  // The untrimmed original is returned, so the operator sees it exactly as it arrived.
  return {text, ""};
}

}  // namespace calv::pontiva
