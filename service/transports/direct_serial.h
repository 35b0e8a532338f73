#pragma once
// Serial transport: the meters hang on a local serial line.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transports/base_phy.h"
#include "transports/serial_port.h"

namespace calv {

class TDirectSerial : public TBasePhy {
 public:
  // Without a port of the caller's, the transport makes its own.
  TDirectSerial(const TParamsSerial& params, TPhyLogType log, std::unique_ptr<TSerialPort> port = nullptr);
  ~TDirectSerial() override;

  // (Re)opens the port; RTS and DTR are raised when the flow-control field asked for it.
  bool PhyExists() override;
  // True at once when the port is open; otherwise opens it.
  bool Connect() override;
  // What the port holds now, without waiting (at most kMaxReceive bytes).
  std::vector<uint8_t> Read() override;
  TRxResult Receive(const net::RxRequest& request) override;
  // Drops what the port has not sent yet, then sends. Received bytes not read stay for the
  // reads after it: an answer that comes just before its request is repeated is still an answer.
  bool Write(const std::vector<uint8_t>& data) override;
  void Disconnect() override;
  bool GetProbeInfo(Tprobeinfo& info) override;
  void GetProbeBasicInfo(Tprobeinfo& info) override;

  const std::string& PortName() const { return port_; }

  // The most one read takes: a line at its rate never fills it between two reads, a device
  // that floods the port does.
  static constexpr size_t kMaxReceive = 64 * 1024;

 protected:
  // Every later opening of the port drops DTR when it closes.
  void HangUpOnClose() { settings_.HangUpOnClose = true; }
  // Write, and with `dropReceived` the received bytes not read go first (a modem command's
  // answer is what comes after it).
  bool Send(const std::vector<uint8_t>& data, bool dropReceived);

  std::unique_ptr<TSerialPort> ComPort;
  bool DTRcontrol = false;

 private:
  std::string OpeningLine() const;

  const std::string port_;
  const TBaudRate rate_;
  TSerialSettings settings_;
};

}  // namespace calv
