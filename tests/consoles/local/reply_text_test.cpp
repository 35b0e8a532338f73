// The command port's replies, unlock failures and connection errors as the operator reads
// them: a plain sentence, with the text as it came kept as the detail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reply_text.h"

namespace calv::pontiva {
namespace {

TEST(ReplyText, EveryKindOfFailureBecomesASentence) {
  struct Case {
    std::string text;
    std::string sentence;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"500 Service busy - a stop or reload is under way, try again later\r\n",
       "The service is busy stopping or reloading; try again in a moment.",
       "500 Service busy - a stop or reload is under way, try again later"},
      {"500 Invalid client name\r\n",
       "The service has no plant or thread by that name now; it may have been stopped, removed or reloaded. The plant "
       "list shows what it has.",
       "500 Invalid client name"},
      {"500 Invalid client and/or thread P1 Reader_ID:9\r\n",
       "The service has no such plant or thread now. The plant list shows what it has.",
       "500 Invalid client and/or thread P1 Reader_ID:9"},
      {"500 Invalid client P9\r\n",
       "The service has no such plant now; it may have been removed or reloaded. The plant list shows what it has.",
       "500 Invalid client P9"},
      {"500 No threads for P1\r\n", "The plant has no threads running.", "500 No threads for P1"},
      {"500 No Clients\r\n", "The service has no plants.", "500 No Clients"},
      {"500 Function is locked\r\n", "The service did not accept the console's unlock; try again.",
       "500 Function is locked"},
      {"300 Too many connections. Try again later.\r\n",
       "The service has too many console connections open; try again later.",
       "300 Too many connections. Try again later."},
      {"400-Unknown Command\r\n400 fly away\r\n", "The service does not know this command; it may be an older version.",
       "400-Unknown Command\r\n400 fly away"},
      // A refusal nobody foresaw still reads as one, with what the service said.
      {"500 Disk on fire\r\n", "The service refused the command: Disk on fire", "500 Disk on fire"},
      {"Cant connect to master ",
       "The service did not greet the console; it may be starting or stopping. Try again in a moment.",
       "Cant connect to master"},
      {"Bad master  unlock password... please retry",
       "The service refused the console's unlock; the two clocks may differ. Try again.",
       "Bad master  unlock password... please retry"},
      // The address tried is named: a service on another console port is not reached.
      {"Could not connect to Localhost:8088: Connection refused",
       "No service answers on Localhost:8088, where the console looks for it: it may be stopped or starting again "
       "after a reload, or listen on another console port. Try again in a moment.",
       "Could not connect to Localhost:8088: Connection refused"},
      {"Could not connect to 127.0.0.1:9000: no answer within 5000 ms",
       "No service answers on 127.0.0.1:9000, where the console looks for it: it may be stopped or starting again "
       "after a reload, or listen on another console port. Try again in a moment.",
       "Could not connect to 127.0.0.1:9000: no answer within 5000 ms"},
      {"Connection closed by the service", "The service closed the connection; it may be stopping or reloading.",
       "Connection closed by the service"},
      {"", "The service did not answer in time; try again in a moment.", ""},
      // The console's own notices are sentences already.
      {"No hay clientes en el servidor", "No hay clientes en el servidor", ""},
      {"5000 ms", "5000 ms", ""},
  };
  // Sentence and detail are checked separately, and the raw text is streamed so a failure names
  // its case.
  for (const Case& c : cases) {
    const TPlainReply r = ExplainReply(c.text);
    EXPECT_EQ(r.sentence, c.sentence) << c.text;
    EXPECT_EQ(r.detail, c.detail) << c.text;
  }
}

}  // namespace
}  // namespace calv::pontiva
