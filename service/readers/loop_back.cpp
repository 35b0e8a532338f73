#include "readers/loop_back.h"

#include <chrono>
#include <thread>

#include "transports/phy_text.h"

namespace calv {

TLoopBack::~TLoopBack() {
  // Stopped first, so that the link is never touched from two threads; a stopped reader
  // leaves the link to its transport's own clean-up.
  Terminate();
  WaitFor();
}

const std::vector<uint8_t>& TLoopBack::TestFrame() {
  static const std::vector<uint8_t> frame{0x02, 'T', 'E', 'S', 'T', 0x03};
  return frame;
}

void TLoopBack::Do_Stuff() {
  const std::string stars(40, '*');
  const std::string rule(30, '-');
  InternalLog(stars);
  InternalLog("  STARTING LOOPBACK   TEST  PROTOCOL  ");
  InternalLog(stars);
  Show_devices();
  if (!Connect()) {
    InternalLog("No connection...");
  } else {
    InternalLog(rule);
    InternalLog("Loop Back Test Protocol");
    InternalLog("Sending \"TEST\" String...");
    std::vector<uint8_t> rx;
    if (Write(TestFrame())) {
      const auto sent = std::chrono::steady_clock::now();
      WaitLoop(500);
      for (;;) {
        const auto got = Read();
        rx.insert(rx.end(), got.begin(), got.end());
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
        if (!rx.empty() || elapsed >= 1500 || !CanExecuteLoop()) break;
        // Transports that do not wait in Read would otherwise spin here.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (rx.empty()) {
      InternalLog("Loopback is not working... no data RX...");
    } else if (rx == TestFrame()) {
      InternalLog("   ***  Loop back test PASS  ***");
    } else {
      InternalLog("Error... Got on RX : " + AsciiText(rx));
    }
    Disconnect();
  }
  InternalLog(rule);
  WaitLoop(3000);
}

}  // namespace calv
