// Reads line settings back with the kernel's termios2, so <termios.h> stays out.
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/transports/pty_support.h"
#include "service/transports/transport_test_support.h"
#include "support/temp_dir.h"
#include "transports/direct_serial.h"
#include "transports/phy_interface.h"
#include "transports/serial_port.h"

namespace calv {
namespace {

using test::Bytes;
using test::LogLines;
using test::PtyPair;

const std::string kRule(30, '-');

TSerialSettings Applied(const PtyPair& pty) {
  termios2 t{};
  EXPECT_EQ(::ioctl(pty.near(), TCGETS2, &t), 0);
  return DecodeSerialSettings(t);
}

// Each form opens the port with its settings and shows them in the opening line.
TEST(SerialTransport, OpensWithTheSettingsOfTheString) {
  struct Case {
    std::string fields;  // after the port name
    std::string shown;
    TSerialSettings applied;
  };
  const std::vector<Case> cases = {
      {"9600,8,N,1", "9600,8,None,1 No flowcontrol", {9600, 8, TParityBits::None, TStopBits::One, false}},
      {"19200,7,E,2,1", "19200,7,Even,1 RTS/CTS flow control", {19200, 7, TParityBits::Even, TStopBits::Two, true}},
      {"1200,8,O,1,2", "1200,8,Odd,1 RTS/DTR always ON", {1200, 8, TParityBits::Odd, TStopBits::One, false}},
      {"256000,5,M,1.5,0", "256000,5,Mark,1 No flowcontrol", {256000, 5, TParityBits::Mark, TStopBits::Two, false}},
      {"14400,6,S,1,7", "14400,6,Space,1 No flowcontrol", {14400, 6, TParityBits::Space, TStopBits::One, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    LogLines log;
    TParamsSerial params;
    ASSERT_TRUE(TPhyInterface::ParseClasicSerial(pty.path() + "," + c.fields, params));
    TDirectSerial serial(params, log.Sink());
    ASSERT_TRUE(serial.PhyExists());
    EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Opening serial port " + pty.path() + " at " + c.shown,
                                                    "Serial port open...", kRule}));
    // A pseudo-terminal always keeps 8 data bits without parity; those two are checked
    // where the attributes are built (below).
    const TSerialSettings applied = Applied(pty);
    EXPECT_EQ(applied.BaudRate, c.applied.BaudRate);
    EXPECT_EQ(applied.StopBits, c.applied.StopBits);
    EXPECT_EQ(applied.HardwareFlow, c.applied.HardwareFlow);
  }
}

TEST(SerialTransport, ConnectsExchangesAndCloses) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CClasicSerial, pty.path() + ",9600,8,N,1", nullptr, log.Sink());
  EXPECT_TRUE(log.Take().empty());
  EXPECT_FALSE(phy.Write(Bytes("early")));

  ASSERT_TRUE(phy.Connect());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule,
                                                  "Opening serial port " + pty.path() + " at 9600,8,None,1 No flowcontrol",
                                                  "Serial port open...", kRule, kRule, kRule}));
  const std::vector<uint8_t> frame = {0x10, 0x49, 0x01, 0x4A, 0x16, 0x00, 0xFF};
  ASSERT_TRUE(phy.Write(frame));
  EXPECT_EQ(pty.Receive(frame.size()), std::string(frame.begin(), frame.end()));

  pty.Send(std::string("\x68\x0D\x0D\x00", 4));
  std::string got;
  while (got.size() < 4) got += test::Text(phy.Read());
  EXPECT_EQ(got, std::string("\x68\x0D\x0D\x00", 4));

  // A write keeps what arrived before it: the reads after it take it first.
  pty.Send("early");
  ASSERT_TRUE(test::Listener::Readable(pty.near(), 30000));
  ASSERT_TRUE(phy.Write(Bytes("q")));
  EXPECT_EQ(pty.Receive(1), "q");
  pty.Send("fresh");
  got.clear();
  while (got.size() < 10) got += test::Text(phy.Read());
  EXPECT_EQ(got, "earlyfresh");

  phy.Disconnect();
  EXPECT_EQ(log.Take(), std::vector<std::string>{"Serial port closed..."});
  EXPECT_FALSE(phy.Write(Bytes("late")));
  EXPECT_TRUE(phy.Read().empty());
  phy.Disconnect();
  EXPECT_TRUE(log.Take().empty());
}

// A line that never stops sending costs one receive's buffer: the receive ends at its limit
// and the port is closed with a line that says why; a stop ends a receive at once.
TEST(SerialTransport, AFloodingLineIsClosedAtTheReceiveLimit) {
  PtyPair pty;
  ASSERT_TRUE(pty.ok());
  LogLines log;
  TParamsSerial params;
  ASSERT_TRUE(TPhyInterface::ParseClasicSerial(pty.path() + ",9600,8,N,1", params));
  TDirectSerial serial(params, log.Sink());
  TWakeSignal wake;
  serial.SetWake(&wake);
  ASSERT_TRUE(serial.Connect());
  log.Take();
  test::Flooder flood(pty.master());
  net::RxRequest r;
  r.capacity = 4096;
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const TRxResult got = serial.Receive(r);
  EXPECT_EQ(got.end, net::RxEnd::Full);
  EXPECT_EQ(got.bytes.size(), 4096u);
  EXPECT_EQ(log.Take(), (std::vector<std::string>{"Receive limit of 4096 bytes reached - link dropped",
                                                  "Serial port closed..."}));
  EXPECT_FALSE(serial.IsConnected());

  ASSERT_TRUE(serial.Connect());
  wake.RequestStop();
  const auto t0 = std::chrono::steady_clock::now();
  r.capacity = size_t{1} << 30;
  EXPECT_EQ(serial.Receive(r).end, net::RxEnd::Stop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(serial.IsConnected());
}

// Once a stop is raised nothing more goes out, neither through the transport (whose write
// pauses after clearing the port's buffers) nor through the port itself: in a modem call a
// frame sent then would go down the line as data. What went before the stop went whole.
TEST(SerialTransport, NothingIsSentAfterAStop) {
  const std::vector<uint8_t> frame = {0x10, 0x5B, 0x01, 0x5C, 0x16};
  struct Case {
    std::string name;
    // Writes the frame on the port at `path` with `wake`; true when it went out.
    std::function<bool(const std::string& path, TWakeSignal& wake)> write;
  };
  // Each case writes once before the stop and once after it.
  const std::vector<Case> cases = {
      {"the transport",
       [&](const std::string& path, TWakeSignal& wake) {
         LogLines log;
         TParamsSerial params;
         EXPECT_TRUE(TPhyInterface::ParseClasicSerial(path + ",9600,8,N,1", params));
         TDirectSerial serial(params, log.Sink());
         serial.SetWake(&wake);
         EXPECT_TRUE(serial.Connect());
         const bool before = serial.Write(frame);
         wake.RequestStop();
         const bool after = serial.Write(frame);
         EXPECT_TRUE(serial.IsConnected());
         return before && !after;
       }},
      {"the port",
       [&](const std::string& path, TWakeSignal& wake) {
         TSerialPort port;
         port.Open(path, TSerialSettings{});
         port.WriteAll(frame, 5000, wake);
         wake.RequestStop();
         EXPECT_THROW(port.WriteAll(frame, 5000, wake), std::runtime_error);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TWakeSignal wake;
    EXPECT_TRUE(c.write(pty.path(), wake));
    // A mark sent from our side of the line after the refused write: the far end gets it
    // right after the frame written before the stop, with nothing in between.
    ASSERT_EQ(::write(pty.near(), "#", 1), 1);
    EXPECT_EQ(pty.Receive(frame.size() + 1), std::string(frame.begin(), frame.end()) + "#");
  }
}

TEST(SerialTransport, PortNamesArePathsOrDevicesUnderDev) {
  EXPECT_EQ(TSerialPort::DevicePath("/dev/pts/3"), "/dev/pts/3");
  EXPECT_EQ(TSerialPort::DevicePath("ttyUSB0"), "/dev/ttyUSB0");

  LogLines log;
  TParamsSerial params;
  // The multiplexer under /dev/ is a terminal anyone may open: found by its bare name.
  ASSERT_TRUE(TPhyInterface::ParseClasicSerial("ptmx,9600,8,N,1", params));
  TDirectSerial found(params, log.Sink());
  EXPECT_TRUE(found.PhyExists());
  EXPECT_EQ(log.Count("Serial port open..."), 1);

  ASSERT_TRUE(TPhyInterface::ParseClasicSerial("COM3,9600,8,N,1", params));
  TDirectSerial missing(params, log.Sink());
  log.Take();
  EXPECT_FALSE(missing.PhyExists());
  EXPECT_EQ(log.Take(), (std::vector<std::string>{kRule, "Opening serial port COM3 at 9600,8,None,1 No flowcontrol",
                                                  "Error on port COM3-No such file or directory", kRule}));
  EXPECT_FALSE(missing.IsConnected());

  ASSERT_TRUE(TPhyInterface::ParseClasicSerial("ptmx,Custom,8,N,1", params));
  TDirectSerial custom(params, log.Sink());
  log.Take();
  EXPECT_FALSE(custom.PhyExists());
  EXPECT_EQ(log.Count("Error on port ptmx-No line rate set for a custom rate"), 1);
}

// A port that cannot be opened says why, in its line and to whoever tells an operator.
TEST(SerialTransport, APortThatCannotBeOpenedSaysWhy) {
  test::TempDir dir;
  test::WriteFile(dir / "plain", "not a device");
  struct Case {
    std::string port;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/ttyX", "No such file or directory"},
      {dir / "plain", "not a terminal"},
      {dir.path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    LogLines log;
    TCPhyInterface phy(TTipoConexion::CClasicSerial, c.port + ",9600,8,N,1", nullptr, log.Sink());
    EXPECT_FALSE(phy.Connect());
    EXPECT_EQ(log.Count("Error on port " + c.port + "-" + c.why), 1);
    EXPECT_EQ(phy.LinkFailure(), "port " + c.port + ": " + c.why);
    EXPECT_FALSE(phy.IsConnected());
  }
}

// The line attributes for every rate, framing and parity, checked where no device is needed
// (a pseudo-terminal shows neither the data bits nor the parity of a real line).
TEST(SerialSettings, EncodeEveryRateAndFraming) {
  const uint32_t rates[] = {110, 300, 600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200,
                            128000, 256000};
  const uint32_t nonStandard[] = {14400, 56000, 128000, 256000};
  for (uint32_t rate : rates) {
    SCOPED_TRACE(rate);
    termios2 t{};
    t.c_lflag = ECHO | ICANON;
    t.c_iflag = ICRNL | IXON;
    t.c_oflag = OPOST;
    EncodeSerialSettings({rate, 8, TParityBits::None, TStopBits::One, false}, t);
    const bool other = std::find(std::begin(nonStandard), std::end(nonStandard), rate) != std::end(nonStandard);
    EXPECT_EQ((t.c_cflag & CBAUD) == BOTHER, other);
    EXPECT_EQ(t.c_ospeed, rate);
    EXPECT_EQ(t.c_ispeed, rate);
    EXPECT_EQ(t.c_cflag & (CBAUD << IBSHIFT), 0u);  // input at the output rate
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
  struct Framing {
    TSerialSettings s;
    tcflag_t cflag;  // within CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS
    bool parityCheck;
  };
  const tcflag_t mask = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  const std::vector<Framing> framings = {
      {{9600, 8, TParityBits::None, TStopBits::One, false}, CS8, false},
      {{9600, 7, TParityBits::Even, TStopBits::Two, false}, CS7 | PARENB | CSTOPB, true},
      {{9600, 6, TParityBits::Odd, TStopBits::One, true}, CS6 | PARENB | PARODD | CRTSCTS, true},
      {{9600, 5, TParityBits::Mark, TStopBits::OnePointFive, false}, CS5 | PARENB | PARODD | CMSPAR | CSTOPB, true},
      {{9600, 8, TParityBits::Space, TStopBits::One, false}, CS8 | PARENB | CMSPAR, true},
  };
  for (const auto& f : framings) {
    termios2 t{};
    t.c_cflag = CRTSCTS | PARODD | CS5;  // left over from an earlier user
    EncodeSerialSettings(f.s, t);
    EXPECT_EQ(t.c_cflag & mask, f.cflag);
    EXPECT_EQ((t.c_iflag & INPCK) != 0, f.parityCheck);
    TSerialSettings back = DecodeSerialSettings(t);
    TSerialSettings want = f.s;
    if (want.StopBits == TStopBits::OnePointFive) want.StopBits = TStopBits::Two;
    EXPECT_EQ(back, want);
  }
  // Dropping DTR on close is asked for by a modem line; other lines keep the port's own way.
  for (const tcflag_t before : {tcflag_t{0}, static_cast<tcflag_t>(HUPCL)}) {
    termios2 t{};
    t.c_cflag = before;
    EncodeSerialSettings({9600, 8, TParityBits::None, TStopBits::One, false, true}, t);
    EXPECT_NE(t.c_cflag & HUPCL, 0u);
    EXPECT_TRUE(DecodeSerialSettings(t).HangUpOnClose);
    t.c_cflag = before;
    EncodeSerialSettings({9600, 8, TParityBits::None, TStopBits::One, false, false}, t);
    EXPECT_EQ(t.c_cflag & HUPCL, before);
  }
}

}  // namespace
}  // namespace calv
