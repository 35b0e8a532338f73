/*
 * Checks how connection strings become IP, serial and Bluetooth parameters, which transport
 * TCPhyInterface builds for each connection kind and string and what it logs while doing so, that
 * modem dial and hang-up calls only act on modem transports, how the loop-back transport buffers
 * across connects, and how TBasePhy::Sanitized blanks log text. The table-driven tests run each
 * case under SCOPED_TRACE, so a failure names its input. The factory test swaps in a Bluetooth
 * platform with no adapter and keeps it until the test function returns, when OnExit clears the
 * override.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/transports/transport_test_support.h"
#include "support/on_exit.h"
#include "transports/base_phy.h"
#include "transports/bt_client.h"
#include "transports/direct_serial.h"
#include "transports/modem_serial.h"
#include "transports/phy_interface.h"
#include "transports/tcp_client.h"

namespace calv {
namespace {

using test::Bytes;
using test::LogLines;

// Thirty dashes, the rule the factory logs around some of its messages; expected log lines compare
// against it.
const std::string kRule(30, '-');

// One connection string, whether ParseIPdata accepts it, and the hosts and port it must leave
// behind, whether or not it is accepted.
struct IPCase {
  std::string text;
  bool valid;
  std::string primary;
  std::string secondary;
  uint16_t port;
};

TEST(ConxParams, IPForms) {
  const std::vector<IPCase> cases = {
      {"127.0.0.1:502", true, "127.0.0.1", "", 502},
      {"gw.example,4001", true, "gw.example", "", 4001},
      {"  10.0.0.1 , 10.0.0.2 :  4001  ", true, "10.0.0.1", "10.0.0.2", 4001},
      {"10.0.0.1:10.0.0.2:80", true, "10.0.0.1", "10.0.0.2", 80},
      {"host:65535", true, "host", "", 65535},
      {"host:1", true, "host", "", 1},
      // Invalid: a host alone, four fields, a port that is no number or out of range.
      {"hostonly", false, "hostonly", "", 0},
      {"a,b,c,80", false, "", "", 0},
      {"host:abc", false, "host", "", 0},
      {"host:80x", false, "host", "", 0},
      {"host:0", false, "host", "", 0},
      {"host:65536", false, "host", "", 0},
      {"host:70000", false, "host", "", 0},
      {"host:-1", false, "host", "", 0},
      {":502", false, "", "", 502},
      {"", false, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TParamsIP p;
    // A leftover host proves the parser overwrites earlier values: "" and ":502" expect an empty
    // host, not "stale". Refused strings still keep what was parsed before the failure, e.g.
    // "host:abc" leaves host "host" with port 0, and ":502" leaves port 502.
    p.PrimaryHost = "stale";
    EXPECT_EQ(TPhyInterface::ParseIPdata(c.text, p), c.valid);
    EXPECT_EQ(p.PrimaryHost, c.primary);
    EXPECT_EQ(p.SecundaryHost, c.secondary);
    EXPECT_EQ(p.port, c.port);
    // The version is IPv4 for every string, refused ones included.
    EXPECT_EQ(p.IPVersion, TIPVersion::IPv4);
  }
}

TEST(ConxParams, SerialForms) {
  struct Case {
    std::string text;
    bool valid;
    TParamsSerial want;
  };
  // Builds an expected TParamsSerial. The defaults are what a five-field string leaves: no init,
  // no number, automatic dial on, a 60 s timeout. An empty automatic-dial field turns it off, as
  // in "ttyS1,14400,8,S,1,,,,".
  auto S = [](std::string port, TBaudRate rate, uint8_t bits, TParityBits parity, TStopBits stop, int flow,
              std::string init = "", std::string tel = "", bool autoDial = true, int timeout = 60) {
    TParamsSerial p;
    p.Port = std::move(port);
    p.BaudRate = rate;
    p.DataBits = bits;
    p.ParityBits = parity;
    p.StopBits = stop;
    p.flowcontrol = flow;
    p.AtInit = std::move(init);
    p.TelNumber = std::move(tel);
    p.AutoDial = autoDial;
    p.ModemTimeout = timeout;
    return p;
  };
  using B = TBaudRate;
  using P = TParityBits;
  using T = TStopBits;
  // At least five fields are needed. Unrecognised values fall back to 9600, 8 bits, no parity, one
  // stop bit and flow 0. The port keeps its spaces, while init and number are trimmed but keep
  // inner spaces ("600 123"). A timeout that is not a number keeps 60. A sixth-onward count beyond
  // the modem fields is refused.
  const std::vector<Case> cases = {
      {"COM3", false, {}},
      {"COM3,9600,8,N", false, {}},
      {"COM3,19200,7,E,2", true, S("COM3", B::Br19200, 7, P::Even, T::Two, 0)},
      // Not recognised: rate, data bits, lower-case parity, stop bits.
      {"COM1,abc,9,e,3", true, S("COM1", B::Br9600, 8, P::None, T::One, 0)},
      {"COM1, 9600,8,N,1", true, S("COM1", B::Br9600, 8, P::None, T::One, 0)},
      {"ttyUSB0,custom,5,O,1.5,1", true, S("ttyUSB0", B::Custom, 5, P::Odd, T::OnePointFive, 1)},
      {"ttyS1,256000,6,Mark,1,x", true, S("ttyS1", B::Br256000, 6, P::Mark, T::One, 0)},
      {"ttyS1,14400,8,S,1,,,,", true, S("ttyS1", B::Br14400, 8, P::Space, T::One, 0, "", "", false)},
      {" COM2 ,110,8,,1,2, &fe0 , 600 123 ,0,30", true,
       S(" COM2 ", B::Br110, 8, P::None, T::One, 2, "&fe0", "600 123", false, 30)},
      {"COM1,9600,8,N,1,0,ATZ,123,1,abc", true, S("COM1", B::Br9600, 8, P::None, T::One, 0, "ATZ", "123")},
      // The connection editor's GSM form.
      {"COM4,115200,8,N,1,2,AT&FE0,ATDT 600123456,1,60", true,
       S("COM4", B::Br115200, 8, P::None, T::One, 2, "AT&FE0", "ATDT 600123456")},
      // A comma in the dial command: read shifted, the number would be "ATDW0" and the
      // automatic-dial flag "600123456".
      {"COM4,115200,8,N,1,2,AT&FE0,ATDW0,600123456,1,60", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TParamsSerial p;
    // ASSERT so a wrong verdict stops that case before comparing fields; a refused string's fields
    // are not compared at all.
    ASSERT_EQ(TPhyInterface::ParseClasicSerial(c.text, p), c.valid);
    if (c.valid) {
      EXPECT_EQ(p, c.want);
    }
  }
  // Every rate the form can name.
  for (const std::string rate : {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "38400",
                                 "56000", "57600", "115200", "128000", "256000", "CUSTOM"}) {
    TParamsSerial p;
    ASSERT_TRUE(TPhyInterface::ParseClasicSerial("P," + rate + ",8,N,1", p));
    // BaudRateName spells the custom rate "Custom" while the form writes "CUSTOM", so only that
    // name is upper-cased; every other name must equal the digits that selected it.
    EXPECT_EQ(BaudRateName(p.BaudRate) == "Custom" ? std::string("CUSTOM") : BaudRateName(p.BaudRate), rate);
  }
}

// The probe kind is found by name anywhere in the text and regardless of case ("my helmhs05 probe"
// gives HelmHS05). The ",1" field sets HastoAsk, and its absence clears it. An unknown probe is
// refused yet its ask flag is still read. "Tespro,yes" must not both succeed and ask.
TEST(ConxParams, BluetoothForms) {
  TParamsBT p;
  EXPECT_TRUE(TPhyInterface::ParseBTdata("Tespro,1", p));
  EXPECT_EQ(p.Kind, TBTIDS::Tespro);
  EXPECT_TRUE(p.HastoAsk);
  EXPECT_TRUE(TPhyInterface::ParseBTdata("my helmhs05 probe", p));
  EXPECT_EQ(p.Kind, TBTIDS::HelmHS05);
  EXPECT_FALSE(p.HastoAsk);
  EXPECT_FALSE(TPhyInterface::ParseBTdata("OtherProbe,1", p));
  EXPECT_TRUE(p.HastoAsk);
  EXPECT_FALSE(TPhyInterface::ParseBTdata("Tespro,yes", p) && p.HastoAsk);
}

// What the factory builds for each kind and string, and the lines it logs doing so.
TEST(TransportFactory, BuildsByKindAndRefusesWhatItCannotBuild) {
  // The concrete class each case expects; Loop is a plain TBasePhy, used for kinds with no
  // transport of their own.
  enum class Built { Loop, Tcp, Serial, Modem, Bluetooth, Refused };
  // A machine without a Bluetooth adapter, whatever this one has.
  struct NoAdapter : IBluetoothPlatform {
    bool AdapterAvailable() override { return false; }
    std::vector<TBTPairedDevice> PairedDevices() override { return {}; }
    int ConnectService(const std::string&, const std::string&, bool) override { return -1; }
  };
  SetBluetoothPlatformSourceForTesting([] { return std::make_unique<NoAdapter>(); });
  // Cleared on any exit from the test, an early ASSERT return included, so later tests get the
  // normal platform source.
  const test::OnExit unsetSource([] { SetBluetoothPlatformSourceForTesting(nullptr); });
  struct Case {
    TTipoConexion kind;
    std::string info;
    Built built;
    bool ok;
    std::vector<std::string> lines;
  };
  // A bad string yields a refusing transport and one log line. Bluetooth strings build a TBTClient
  // even when the probe is unknown, with the interface not ok. CNone, CTm2_RS232, CUDPRemServer
  // and CSerialRFC build the loop-back whatever their string, empty included. An empty string for
  // any other kind is refused as unconfigured.
  const std::vector<Case> cases = {
      {TTipoConexion::CRemoteServer, "127.0.0.1:502", Built::Tcp, true,
       {kRule, "Connection will try to connect to a remote host", kRule}},
      {TTipoConexion::CRemoteServer, "127.0.0.1", Built::Refused, false, {"Bad Host:Port config!"}},
      {TTipoConexion::CRemoteServer, "127.0.0.1:70000", Built::Refused, false, {"Bad Host:Port config!"}},
      {TTipoConexion::CRemoteServer, "a,b,c,502", Built::Refused, false, {"Bad Host:Port config!"}},
      {TTipoConexion::CClasicSerial, "ttyS0,9600,8,N,1", Built::Serial, true, {}},
      {TTipoConexion::CClasicSerial, "ttyS0", Built::Refused, false, {"Bad Serial config!"}},
      {TTipoConexion::CModemSerial, "ttyS0,9600,8,N,1,2,AT&FE0,ATDT 600123456,1,60", Built::Modem, true, {}},
      {TTipoConexion::CModemSerial, "ttyS0,9600", Built::Refused, false, {"Bad Serial config!"}},
      {TTipoConexion::CModemSerial, "ttyS0,9600,8,N,1,2,AT&FE0,ATDW0,600123456,1,60", Built::Refused, false,
       {"Bad Serial config!"}},
      {TTipoConexion::CClassicBT, "Tespro,1", Built::Bluetooth, false, {}},
      {TTipoConexion::CClassicBT, "Unknown", Built::Bluetooth, false, {"Bad Bluetooth probe config!"}},
      {TTipoConexion::CNone, "x", Built::Loop, false, {kRule, "Physical connection not yet Init..."}},
      {TTipoConexion::CTm2_RS232, "356938035643809", Built::Loop, false, {kRule, "Physical connection not yet Init..."}},
      {TTipoConexion::CUDPRemServer, "127.0.0.1:502", Built::Loop, false, {kRule, "Physical connection not yet Init..."}},
      {TTipoConexion::CNone, "", Built::Loop, false, {kRule, "Physical connection not yet Init..."}},
      {TTipoConexion::CSerialRFC, "", Built::Loop, false, {kRule, "Physical connection not yet Init..."}},
      {TTipoConexion::CRemoteServer, "", Built::Refused, false, {"No connection info configured!"}},
      {TTipoConexion::CClasicSerial, "", Built::Refused, false, {"No connection info configured!"}},
      {TTipoConexion::CModemSerial, "", Built::Refused, false, {"No connection info configured!"}},
      {TTipoConexion::CClassicBT, "", Built::Refused, false, {"No connection info configured!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(TipoConexionName(c.kind) + " \"" + c.info + "\"");
    LogLines log;
    TCPhyInterface phy(c.kind, c.info, nullptr, log.Sink());
    // Only the lines logged while the factory built the transport.
    EXPECT_EQ(log.Take(), c.lines);
    EXPECT_EQ(phy.IsInterface_ok(), c.ok);
    TBasePhy* p = phy.GetPhy();
    // GetPhy is never null here, even for a refused configuration.
    ASSERT_NE(p, nullptr);
    switch (c.built) {
      case Built::Tcp: EXPECT_NE(dynamic_cast<TTCPClient*>(p), nullptr); break;
      case Built::Serial:
        EXPECT_NE(dynamic_cast<TDirectSerial*>(p), nullptr);
        EXPECT_EQ(dynamic_cast<TModemSerial*>(p), nullptr);
        break;
      case Built::Modem: EXPECT_NE(dynamic_cast<TModemSerial*>(p), nullptr); break;
      case Built::Bluetooth: EXPECT_NE(dynamic_cast<TBTClient*>(p), nullptr); break;
      // typeid is exact, so a class derived from TBasePhy would fail this case.
      case Built::Loop: EXPECT_EQ(typeid(*p), typeid(TBasePhy)); break;
      case Built::Refused: {
        ASSERT_NE(dynamic_cast<TRefusedPhy*>(p), nullptr);
        // Every operation fails, and every try says why.
        EXPECT_FALSE(phy.Connect());
        // Each refused Connect repeats, behind a prefix, the last line the factory logged when it
        // refused the string.
        EXPECT_EQ(log.Take(), std::vector<std::string>{"No physical connection - " + c.lines.back()});
        EXPECT_FALSE(phy.Write(Bytes("x")));
        EXPECT_TRUE(phy.Read().empty());
        EXPECT_FALSE(phy.IsConnected());
        phy.Disconnect();
        break;
      }
    }
  }
  LogLines log;
  TCPhyInterface bt(TTipoConexion::CClassicBT, "Tespro,1", nullptr, log.Sink());
  // Still under the no-adapter platform, since unsetSource lives until the function returns; a
  // Tespro string with the ask flag still reports the probe as fine.
  EXPECT_TRUE(bt.AskifProbeIsOk());
}

TEST(TransportFactory, ModemCallsReachOnlyModemTransports) {
  LogLines log;
  TCPhyInterface tcp(TTipoConexion::CRemoteServer, "127.0.0.1:502", nullptr, log.Sink());
  log.Take();
  // A non-modem transport takes dial as success and hang-up as a no-op, logging nothing.
  EXPECT_TRUE(tcp.DoModemDial(true));
  tcp.DoModemHang(true);
  EXPECT_TRUE(log.Take().empty());

  TCPhyInterface badModem(TTipoConexion::CModemSerial, "ttyS0", nullptr, log.Sink());
  log.Take();
  // A refused modem string fails the dial without logging again; its refusal line was taken at
  // construction.
  EXPECT_FALSE(badModem.DoModemDial(true));
  badModem.DoModemHang(true);
  EXPECT_TRUE(log.Take().empty());
}

TEST(LoopBackTransport, ReturnsWhatWasWrittenWhileConnectedOnce) {
  LogLines log;
  TCPhyInterface phy(TTipoConexion::CNone, "loop", nullptr, log.Sink());
  // Writes before the first Connect are dropped and reported as failures.
  EXPECT_FALSE(phy.Write(Bytes("lost")));
  EXPECT_TRUE(phy.Read().empty());
  ASSERT_TRUE(phy.Connect());
  EXPECT_TRUE(phy.IsConnected());
  EXPECT_TRUE(phy.Write(Bytes("ab")));
  EXPECT_TRUE(phy.Write(Bytes("cd")));
  // Writes pile up in order and one Read drains all of them.
  EXPECT_EQ(test::Text(phy.Read()), "abcd");
  EXPECT_TRUE(phy.Read().empty());

  // Unread bytes survive a disconnect but not a new connect.
  EXPECT_TRUE(phy.Write(Bytes("old")));
  phy.Disconnect();
  EXPECT_FALSE(phy.IsConnected());
  // While disconnected the kept bytes are not handed out, and the Connect below discards them.
  EXPECT_TRUE(phy.Read().empty());
  EXPECT_FALSE(phy.Write(Bytes("more")));
  ASSERT_TRUE(phy.Connect());
  EXPECT_TRUE(phy.Read().empty());
}

TEST(BasePhy, SanitizedBlanksEverythingOutsidePrintableAscii) {
  // Each byte outside printable ASCII becomes one space: CR and LF here give "  OK  ".
  EXPECT_EQ(TBasePhy::Sanitized("\r\nOK\r\n"), "  OK  ");
  // Blanking is per byte, so 0x7f gives one space and the two bytes \xc3\xb1 give two, three in
  // all between "a" and "~".
  EXPECT_EQ(TBasePhy::Sanitized(std::string("a\x7f") + "\xc3\xb1" + "~"), "a   ~");
}

}  // namespace
}  // namespace calv
