#pragma once
// What the operator reads when a request to the service did not go through: the command
// port's replies, the unlock failures and the connection's errors are technical texts
// ("500 Invalid client name"); each becomes a plain sentence, and the text as it came stays
// at hand as the detail.

#include <string>

namespace calv::pontiva {

struct TPlainReply {
  std::string sentence;
  // The text as received (code included); empty when the sentence is that text itself.
  std::string detail;
};

// The sentence for an error text of a request. A text that is no reply, unlock failure or
// connection error (a notice of the console's own) comes back as the sentence, without
// detail. An empty text is a reply that never came.
TPlainReply ExplainReply(const std::string& text);

}  // namespace calv::pontiva
