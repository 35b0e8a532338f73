/*
 * Tests the connection reader threads: the rule for the reading window, the banner and pause lines
 * a reader logs, the loop-back reader against a local listener, the base reader's report of a
 * missing protocol, the factory's choice by protocol number, and the text of device info and
 * reports. Most tests start a reader on its own thread, wait until a given line appears in the
 * ThreadLines kept under the connection's key, then Stop it and compare a slice of its log cut out
 * with Between. Tests whose lines depend on time of day pin a FakeClock and move it with AdvanceMs
 * to open a window or end a pause.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/date_time.h"
#include "base/helper_wrapper.h"
#include "readers/connection_reader.h"
#include "readers/loop_back.h"
#include "readers/reader_factory.h"
#include "service/readers/reader_test_support.h"
#include "service/transports/transport_test_support.h"
#include "support/fake_clock.h"

namespace calv {
namespace {

using test::Conx;
using test::CountingReader;
using test::FakeDevices;
using test::Identity;
using test::Key;
using test::Stop;
using test::ThreadLines;
using Clock = std::chrono::steady_clock;

// The separators readers log: 30 dashes between banner items, 40 dashes after the loop-end rule,
// and 40 stars around the thread creation line.
const std::string kRule(30, '-');
const std::string kRule40(40, '-');
const std::string kStars(40, '*');

// Builds a TDateTime on day `day` of March 2024; with the default day 10, At(9, 5, 0, 0, 9) is
// 09:05 on the day before.
TDateTime At(int h, int n, int s = 0, int ms = 0, int day = 10) {
  TDateTime v = 0;
  EncodeDateTime({2024, 3, day, h, n, s, ms}, v);
  return v;
}

// Lines from the first one equal to `from` up to and including the first `to` after it.
std::vector<std::string> Between(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& to) {
  // No `from` line gives an empty slice.
  auto b = std::find(lines.begin(), lines.end(), from);
  if (b == lines.end()) return {};
  // The search for `to` starts after `b`, so with from == to the slice ends at the next equal
  // line; with no `to`, the slice runs to the end of the log. For {x, A, y, B, z} with A and B it
  // is {A, y, B}.
  auto e = std::find(b + 1, lines.end(), to);
  return {b, e == lines.end() ? e : e + 1};
}

TEST(ReadingWindow, BoundsBelongToTheWindowAndAnEarlierEndSpansMidnight) {
  struct Case {
    TDateTime now, start, end;
    bool in;
  };
  // Each case is (now, start, end, expected). Both bounds are inclusive: 08:00 and 18:00 read,
  // while 07:59:59.999 and 18:00:00.001 do not.
  const std::vector<Case> cases = {
      {At(12, 0), At(8, 0), At(18, 0), true},
      {At(8, 0), At(8, 0), At(18, 0), true},
      {At(18, 0), At(8, 0), At(18, 0), true},
      {At(7, 59, 59, 999), At(8, 0), At(18, 0), false},
      {At(18, 0, 0, 1), At(8, 0), At(18, 0), false},
      // Equal bounds: no window at all.
      {At(3, 0), At(10, 0), At(10, 0), true},
      {At(3, 0), 0, 0, true},
      // 22:00 to 06:00 reads at night.
      {At(23, 0), At(22, 0), At(6, 0), true},
      {At(3, 0), At(22, 0), At(6, 0), true},
      {At(22, 0), At(22, 0), At(6, 0), true},
      {At(6, 0), At(22, 0), At(6, 0), true},
      {At(6, 0, 0, 1), At(22, 0), At(6, 0), false},
      {At(12, 0), At(22, 0), At(6, 0), false},
      // Only the time of day counts, whatever the dates.
      {At(12, 0, 0, 0, 20), At(8, 0, 0, 0, 1), At(18, 0, 0, 0, 5), true},
  };
  for (const auto& c : cases) {
    // Labels a failing case with its times, e.g. "03:00:00.000 in 22:00-06:00".
    SCOPED_TRACE(FormatDateTime("hh:nn:ss.zzz", c.now) + " in " + FormatDateTime("hh:nn", c.start) + "-" +
                 FormatDateTime("hh:nn", c.end));
    EXPECT_EQ(TconnectionReader::IsInReadingWindow(c.now, c.start, c.end), c.in);
  }
}

TEST(ReaderThread, WritesItsBannerAndWaitsOutsideItsWindow) {
  test::FakeClock clock(At(12, 0));
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("c1", TTipoConexion::CNone, "loop");
  // Only the time of day is kept: subtracting the whole days leaves the fraction, so 22:00 becomes
  // 22/24 of a day.
  conx.HORA_INICIO = At(22, 0) - std::floor(At(22, 0));
  conx.HORA_FIN = At(6, 0) - std::floor(At(6, 0));
  // A limit of 0 is logged below as recovering up to 1 day back.
  conx.ReadDaysLimit = 0;
  CountingReader reader(Identity(conx), conx, devices);
  reader.Start();
  const std::string out = "Out of scheduled time. Reading from 22:00 to 06:00 hs.";
  // At 12:00 the reader is outside 22:00 to 06:00, so it logs this line instead of running a
  // cycle.
  ASSERT_TRUE(lines.WaitForLine(Key(conx), out));
  EXPECT_EQ(Between(lines.Of(Key(conx)), kStars, out),
            (std::vector<std::string>{kStars, "Creating Thread ID : c1 (Conxc1)", kStars,
                                      "0 discharged device/s on this connection!", kRule,
                                      "*** All Forwardings Disabled for this connection *** ", kRule,
                                      "Connection will read from 22:00 to 06:00 hs.", kRule,
                                      "Physical connection not yet Init...", kRule,
                                      "Reading tries to recover up to 1 days backwards", kRule, out}));
  // No cycle has run while outside the window.
  EXPECT_EQ(reader.cycles.load(), 0);
  // Night falls: the window opens.
  clock.AdvanceMs(11 * 3600 * 1000);
  // 12:00 plus 11 hours is 23:00, inside the window, so the first cycle runs.
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "cycle 1"));
  Stop(reader);
  EXPECT_EQ(lines.Of(Key(conx)).back(), " *** Shutting down Thread ***");
}

TEST(ReaderThread, BannerVariants) {
  struct Case {
    std::string id;
    std::function<void(Tconnection&)> set;
    std::vector<std::string> want;  // lines that must be there
  };
  // A limit of 365 days is logged as no time limit, with recovery capped at 90 days.
  const std::vector<Case> cases = {
      {"a", [](Tconnection& c) { c.ReadDaysLimit = 365; },
       {"Connection has no reading time limit", "Reading tries to recover up to 90 days backwards"}},
      {"b", [](Tconnection& c) { c.FULLLOG = true; }, {"Full Input log enabled "}},
      {"c", [](Tconnection& c) { c.FWD_ENABLED = true; }, {"*** PLANT Forwarding Enabled for this connection *** "}},
      // A port other than 0 that cannot be listened on.
      {"d", [](Tconnection& c) { c.LOCAL_FWD_DATA.PUERTO = -1; },
       {"*** Error starting Local Forwarding on this connection *** "}},
      {"e",
       [](Tconnection& c) {
         c.DISPOSITIVOS.push_back(test::Meter("1"));
         c.DISPOSITIVOS.push_back(test::Meter("2"));
       },
       {"2 discharged device/s on this connection!"}},
  };
  // The lines and device table are shared by all cases; each case has its own id and so its own
  // key.
  ThreadLines lines;
  FakeDevices devices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto conx = Conx(c.id, TTipoConexion::CNone, "loop");
    c.set(conx);
    CountingReader reader(Identity(conx), conx, devices);
    reader.Start();
    // Waiting for the first cycle makes sure the whole banner has been written.
    ASSERT_TRUE(lines.WaitForLine(Key(conx), "cycle 1"));
    Stop(reader);
    // Each wanted line must appear exactly once, not just at least once.
    for (const auto& w : c.want) EXPECT_EQ(lines.Count(Key(conx), w), 1) << w;
  }
}

TEST(ReaderThread, EndOfCyclePauseLinesAMinuteApart) {
  test::FakeClock clock(At(12, 0));
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("p", TTipoConexion::CNone, "loop");
  // 120000 ms after 12:00 gives the end time 12:02:00 in the pause line below.
  conx.endpause = 120000;
  CountingReader reader(Identity(conx), conx, devices);
  reader.Start();
  const std::string pause = "Realizando pausa de fin ciclo - Dura hasta las 12:02:00";
  ASSERT_TRUE(lines.WaitForLine(Key(conx), pause));
  // One minute later the same pause line is logged again.
  clock.AdvanceMs(60000);
  ASSERT_TRUE(lines.WaitForLine(Key(conx), pause, 2));
  // 61 more seconds bring the clock to 12:02:01, past the pause's end, so the second cycle starts.
  clock.AdvanceMs(61000);
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "cycle 2"));
  Stop(reader);
  EXPECT_EQ(Between(lines.Of(Key(conx)), "cycle 1", "cycle 2"),
            (std::vector<std::string>{"cycle 1", "Complete loop end. It tooks 0 Seconds to execute...", kRule, kRule40,
                                      pause, pause, "cycle 2"}));
}

TEST(ReaderThread, ShortEndPauseIsASecondWithoutPauseLines) {
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("q", TTipoConexion::CNone, "loop");
  // 999 ms stays below a second, and no FakeClock is set, so the pause runs on the real clock and
  // writes no pause lines.
  conx.endpause = 999;
  CountingReader reader(Identity(conx), conx, devices);
  reader.Start();
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "cycle 2"));
  Stop(reader);
  const auto cycle = Between(lines.Of(Key(conx)), "cycle 1", "cycle 2");
  // Only cycle 1, the loop-end line, a rule and cycle 2.
  ASSERT_EQ(cycle.size(), 4u);
  // rfind at position 0 checks a prefix, since the seconds taken vary.
  EXPECT_EQ(cycle[1].rfind("Complete loop end. It tooks ", 0), 0u);
  EXPECT_EQ(cycle[2], kRule);
}

TEST(ReaderThread, StopsPromptlyDuringALongPause) {
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("s", TTipoConexion::CNone, "loop");
  // An hour's pause on the real clock.
  conx.endpause = 3600000;
  CountingReader reader(Identity(conx), conx, devices);
  reader.Start();
  // Waits, while serving hand-offs, until a pause line with any end time has been logged.
  ASSERT_TRUE(lines.ServeUntil([&] {
    for (const auto& l : lines.Of(Key(conx))) {
      if (l.rfind("Realizando pausa de fin ciclo - Dura hasta las ", 0) == 0) return true;
    }
    return false;
  }));
  const auto t0 = Clock::now();
  Stop(reader);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  // An hour's pause, and not even a minute's step of it, is waited out.
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(lines.Of(Key(conx)).back(), " *** Shutting down Thread ***");
}

// The connection is CNone with protocol "1", which the factory maps to TLoopBack.
TEST(LoopBackReader, PassesOnAConnectionWithoutALinkOfItsOwn) {
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("lb", TTipoConexion::CNone, "loop");
  conx.FULLLOG = true;
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "   ***  Loop back test PASS  ***"));
  Stop(*reader);
  EXPECT_EQ(Between(lines.Of(Key(conx)), "  STARTING LOOPBACK   TEST  PROTOCOL  ", "   ***  Loop back test PASS  ***"),
            (std::vector<std::string>{"  STARTING LOOPBACK   TEST  PROTOCOL  ", kStars, kRule,
                                      " No devices read on this connection...", kRule, kRule, "Loop Back Test Protocol",
                                      "Sending \"TEST\" String...", "  ( Debug << 02 54 45 53 54 03 )",
                                      "   ***  Loop back test PASS  ***"}));
}

TEST(LoopBackReader, PeerThatEchoesNothing) {
  // The kernel takes the connection on the listener's behalf; nobody ever answers.
  test::Listener peer;
  ASSERT_TRUE(peer.ok());
  ThreadLines lines;
  FakeDevices devices;
  // The reader connects as a client to the listener's local port.
  auto conx = Conx("silent", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(peer.port()));
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  // The cycle ends by closing the link.
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "Disconnected from remote host..."));
  Stop(*reader);
  // The link is made once, and the missing echo is reported once.
  EXPECT_EQ(lines.Count(Key(conx), "Connected!"), 1);
  EXPECT_EQ(lines.Count(Key(conx), "Loopback is not working... no data RX..."), 1);
}

TEST(LoopBackReader, EchoInTwoPartsFailsWithTheFirstPart) {
  test::Listener peer;
  ASSERT_TRUE(peer.ok());
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("split", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(peer.port()));
  // The frame's first three bytes, which the peer sends before holding back the rest.
  const std::string error = std::string("Error... Got on RX : ") + "\x02" + "TE";
  std::atomic<bool> seen{false};
  std::thread echo([&] {
    const int fd = peer.Accept();
    if (fd < 0) return;
    // Takes up to 6 bytes of the reader's frame and echoes only the first three.
    const auto frame = test::RecvUpTo(fd, 6);
    test::SendAll(fd, {frame.begin(), frame.begin() + 3});
    while (!seen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    test::SendAll(fd, {frame.begin() + 3, frame.end()});
    ::close(fd);
  });
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  // The result is kept rather than asserted, so `seen` is set and the echo thread is joined even
  // on failure; a joinable std::thread destroyed by an early return would terminate the process.
  const bool got = lines.WaitForLine(Key(conx), error);
  seen = true;
  echo.join();
  Stop(*reader);
  EXPECT_TRUE(got);
}

TEST(LoopBackReader, StopRequestCutsAConnectShort) {
  test::SilentHost host;
  ASSERT_TRUE(host.listener.ok());
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("cut", TTipoConexion::CRemoteServer, "127.0.0.1:" + std::to_string(host.listener.port()));
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  // Stop is sent while the connect to the silent host is still pending.
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "Connecting to remote host on  127.0.0.1 : " +
                                               std::to_string(host.listener.port())));
  Stop(*reader);
  // The stop reached the transport: the connect gave up instead of running into its time-out.
  EXPECT_EQ(lines.Count(Key(conx), "Connection attempt cancelled"), 1);
  EXPECT_EQ(lines.Of(Key(conx)).back(), " *** Shutting down Thread ***");
}

TEST(LoopBackReader, ConnectionWithoutAUsableLinkKeepsTrying) {
  ThreadLines lines;
  FakeDevices devices;
  // Port 70000 is above 65535, so the host:port setting is rejected.
  auto conx = Conx("bad", TTipoConexion::CRemoteServer, "127.0.0.1:70000");
  conx.DISPOSITIVOS.push_back(test::Meter("7"));
  TLoopBack reader(Identity(conx), conx, devices);
  reader.Start();
  // A second "No connection..." shows the reader kept retrying after the first failure.
  ASSERT_TRUE(lines.WaitForLine(Key(conx), "No connection...", 2));
  Stop(reader);
  const auto l = lines.Of(Key(conx));
  EXPECT_EQ(lines.Count(Key(conx), "Bad Host:Port config!"), 1);
  EXPECT_GE(lines.Count(Key(conx), "No physical connection - Bad Host:Port config!"), 2);
  EXPECT_GE(lines.Count(Key(conx), "Ping to  failed."), 2);
  // PINGMS stays at 65535, the value the reader's copies start with (see DeviceReports).
  EXPECT_EQ(reader.GetDevices()[0]->PINGMS, 65535u);
}

TEST(BaseReader, SaysItHasNoProtocol) {
  ThreadLines lines;
  FakeDevices devices;
  // Protocol "7" is not 1, so the factory returns the base reader.
  auto conx = Conx("np", TTipoConexion::CNone, "loop", "7");
  conx.DISPOSITIVOS.push_back(test::Meter("12", "ES0021"));
  auto reader = CreateConnectionReader(Identity(conx), conx, devices);
  reader->Start();
  // The meter has no OPC_ID, which leaves two spaces after "OPC:".
  const std::string device = "OPC:  Ener Met ID: 12  Cups: ES0021 - No Data yet from device...";
  ASSERT_TRUE(lines.WaitForLine(Key(conx), device));
  Stop(*reader);
  EXPECT_EQ(Between(lines.Of(Key(conx)), "*** Error! - Wrong or no protocol configured for connection ***", kRule),
            (std::vector<std::string>{"*** Error! - Wrong or no protocol configured for connection ***",
                                      "*** Configured protocol ID is 7 ***", kRule}));
  EXPECT_EQ(lines.Count(Key(conx), device), 1);
}

// The protocol number the configuration loader checks is the one the factory picks by.
TEST(ReaderFactory, PicksTheClassByProtocolNumber) {
  struct Case {
    std::string text;
    int number;
  };
  // The cases show the number taken modulo 256 (257 and -255 give 1, 256 gives 0). Leading blanks
  // and one sign are accepted; a trailing blank, letters, empty text, a double sign or a value too
  // large to parse give 0.
  const std::vector<Case> cases = {{"1", 1},   {"2", 2},  {"257", 1},  {"258", 2}, {"256", 0},
                                   {" 1", 1},  {"+2", 2}, {"-255", 1}, {"1 ", 0},  {"abc", 0},
                                   {"IEC", 0}, {"", 0},   {"+-2", 0},  {"3", 3},   {"99999999999", 0}};
  FakeDevices devices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ConnectionProtocol(c.text), c.number);
    auto conx = Conx("f", TTipoConexion::CNone, "loop", c.text);
    auto reader = CreateConnectionReader(Identity(conx), conx, devices);
    // Every result is a TconnectionReader; only number 1 is a TLoopBack.
    ASSERT_NE(dynamic_cast<TconnectionReader*>(reader.get()), nullptr);
    EXPECT_EQ(dynamic_cast<TLoopBack*>(reader.get()) != nullptr, c.number == 1);
    // The factory builds the reader without starting its thread.
    EXPECT_FALSE(reader->Started());
  }
}

TEST(DeviceInfo, DescribesEachState) {
  THelperWrapper h;
  FakeDevices devices;
  auto conx = Conx("i", TTipoConexion::CNone, "loop");
  TconnectionReader reader(Identity(conx), conx, devices);
  const TDateTime a = At(10, 15, 30);
  const TDateTime b = At(9, 5, 0, 0, 9);
  // The same time shown in the meter's own zone, as the "Rem" part prints it.
  auto rem = [&](TDateTime v) { return FormatDateTime("hh:nn:ss", h.GetTimeInzoneTime("America/New_York", v)); };

  TContador meter;
  meter.COD_ID = "12";
  meter.OPC_ID = "tag";
  meter.conf.cups = "ES0021";
  meter.TIMEZONE = "America/New_York";
  // The flag adds "Ener Met" before the ID; the empty cups still shows "Cups:".
  EXPECT_EQ(reader.GetDeviceInfo(meter, true), "OPC: tag Ener Met ID: 12  Cups: ES0021 - No Data yet from device...");
  EXPECT_EQ(reader.GetDeviceInfo(meter, false), "OPC: tag  ID: 12  Cups: ES0021 - No Data yet from device...");

  // With a try and no valid read yet, the line shows "Last try" with times only.
  meter.READTIMESTAMP = a;
  meter.MODO_OP = TModoOpstate::MODEX_COMM_ERROR;
  EXPECT_EQ(reader.GetDeviceInfo(meter, true), "OPC: tag Ener Met ID: 12  Cups: ES0021 - Mode:MODEX_COMM_ERROR"
                                               " - Last try Loc: 10:15:30   Rem: " + rem(a));
  // Once a valid read exists, a comm error shows "Last Comm" with that read's full date and time.
  meter.LASTVALIDREADTS = b;
  EXPECT_EQ(reader.GetDeviceInfo(meter, true), "OPC: tag Ener Met ID: 12  Cups: ES0021 - Mode:MODEX_COMM_ERROR"
                                               " - Last Comm Loc:09/03/2024 09:05:00   Rem:" + rem(b));
  // In MODEX_OK the line shows "Last Data" with the last try's time.
  meter.MODO_OP = TModoOpstate::MODEX_OK;
  EXPECT_EQ(reader.GetDeviceInfo(meter, true),
            "OPC: tag Ener Met ID: 12  Cups: ES0021 - Mode:MODEX_OK - Last Data Loc:10:15:30   Rem:" + rem(a));

  auto other = std::make_unique<Tdevice>();
  other->COD_ID = "5";
  // A plain Tdevice shows neither "Ener Met" nor a Cups part, even with the flag set.
  EXPECT_EQ(reader.GetDeviceInfo(*other, true), "OPC:   ID: 5  - No Data yet from device...");
}

TEST(DeviceReports, StoreTheResultAndHandItToTheDeviceTable) {
  ThreadLines lines;
  FakeDevices devices;
  auto conx = Conx("r", TTipoConexion::CNone, "loop");
  conx.CONX_PARAMS = "loop params";
  conx.DISPOSITIVOS.push_back(test::Meter("12"));
  conx.DISPOSITIVOS.push_back(test::Meter("3"));
  // Set on the configured meter; the reader's own copy is reset to 65535 below.
  conx.DISPOSITIVOS[0]->PINGMS = 4;
  TconnectionReader reader(Identity(conx), conx, devices);
  const std::string key = Key(conx);
  // The reader's own copies take the connection's zone and link.
  auto& devs = reader.GetDevices();
  EXPECT_EQ(devs[0]->TIMEZONE, "Europe/Madrid");
  EXPECT_EQ(devs[0]->PINGMS, 65535u);
  EXPECT_EQ(devs[0]->CONX_PARAMS, "loop params");

  TEmeter870_data data;
  data.Log = "read 3 days";
  data.SerialNumber = "SN1";
  // Devices are found by COD_ID_UNIQUE, so "CON12" is the meter with ID 12.
  reader.updateDeviceData("CON12", TModoOpstate::MODEX_OK, data);
  ASSERT_EQ(devices.reports.size(), 1u);
  EXPECT_FALSE(devices.ignoreFlags[0]);
  const TContador* sent = devices.reports[0].AsContador();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->DATAEM.COD_ERROR, "0");
  EXPECT_EQ(sent->DATAEM.SerialNumber, "SN1");
  EXPECT_EQ(sent->MODO_OP, TModoOpstate::MODEX_OK);
  EXPECT_GT(sent->READTIMESTAMP, 0);
  // A MODEX_OK report sets the last valid time to this read's time.
  EXPECT_EQ(sent->LASTVALIDREADTS, sent->READTIMESTAMP);
  const TDateTime lastValid = sent->LASTVALIDREADTS;

  data.COD_ERROR = "128";
  data.Log.clear();
  // The pause makes the next READTIMESTAMP strictly later than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reader.updateDeviceData("CON12", TModoOpstate::MODEX_COMM_ERROR, data);
  ASSERT_EQ(devices.reports.size(), 2u);
  sent = devices.reports[1].AsContador();
  EXPECT_EQ(sent->DATAEM.COD_ERROR, "128");
  EXPECT_EQ(sent->MODO_OP, TModoOpstate::MODEX_COMM_ERROR);
  EXPECT_GT(sent->READTIMESTAMP, lastValid);
  // A comm error updates the try time but keeps the last valid time.
  EXPECT_EQ(sent->LASTVALIDREADTS, lastValid);

  // Unknown and empty IDs send no report and only log an error.
  reader.updateDeviceData("CON99", TModoOpstate::MODEX_OK, data);
  reader.updateDeviceData("", TModoOpstate::MODEX_OK, data);
  EXPECT_EQ(devices.reports.size(), 2u);
  // The data's Log is logged indented by three spaces after the new-data line; an empty Log adds
  // no line.
  EXPECT_EQ(lines.Of(key), (std::vector<std::string>{"New Data from Energy Meter ID 12", "   read 3 days",
                                                     "No communication from Energy Meter ID 12",
                                                     "Error ! - Cannot update device ID CON99",
                                                     "Error ! - Cannot update device ID "}));

  // The device list, sorted.
  reader.Show_devices(DeviceClass::Contador);
  const auto shown = lines.Of(key);
  ASSERT_GE(shown.size(), 4u);
  // The last four lines are a rule, meter 12, meter 3 and a rule, so 12 comes first.
  EXPECT_EQ(std::vector<std::string>(shown.end() - 4, shown.end()),
            (std::vector<std::string>{kRule, "OPC:  Ener Met ID: 12  Cups:  - Mode:MODEX_COMM_ERROR - Last Comm Loc:" +
                                                 FormatDateTime(kDateTimePattern, lastValid) + "   Rem:" +
                                                 FormatDateTime("hh:nn:ss", THelperWrapper().GetTimeInzoneTime(
                                                                                "Europe/Madrid", lastValid)),
                                      "OPC:  Ener Met ID: 3  Cups:  - No Data yet from device...", kRule}));
  // Only TContador meters exist, so listing plain devices finds none.
  reader.Show_devices(DeviceClass::Device);
  EXPECT_EQ(lines.Of(key).back(), kRule);
  EXPECT_EQ(*(lines.Of(key).end() - 2), " No devices read on this connection...");
}

}  // namespace
}  // namespace calv
