#pragma once
// What the modem tests share: waits short enough for a test, and what a pseudo-terminal shows
// of a line set to drop DTR when its port closes. Reads line settings with the kernel's
// termios2, so <termios.h> stays out of the tests that include it.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <chrono>

#include "service/transports/pty_support.h"
#include "transports/modem_serial.h"

namespace calv::test {

// Every answer that comes in these tests comes at once; a silent modem is waited for
// `answerMs`. The guard time is ours: the stand-in modem's is shorter.
inline TModemTimings QuickModem(int guardMs = 300, int answerMs = 3000) {
  TModemTimings t;
  t.guard = std::chrono::milliseconds(guardMs);
  t.shortAnswer = std::chrono::milliseconds(answerMs);
  t.answer = std::chrono::milliseconds(answerMs);
  t.settle = std::chrono::milliseconds(10);
  t.dtrDown = std::chrono::milliseconds(20);
  return t;
}

// Whether closing the near end drops DTR on a line that has it (HUPCL). The setting outlives
// the near end's close, so it can be read after the transport has closed its port.
inline bool HangsUpOnClose(const PtyPair& pty) {
  termios2 t{};
  return ::ioctl(pty.master(), TCGETS2, &t) == 0 && (t.c_cflag & HUPCL) != 0;
}

}  // namespace calv::test
