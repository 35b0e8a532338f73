#pragma once
// The transport owner: turns a connection's link kind and connection-info string into a
// transport, and the narrow view of it that a reader uses.
//
// Connection-info string (column conx_params), by link kind:
//  - IP (CRemoteServer): "host:port", "host,port", "primary,secondary:port" ... (":" and ","
//    mean the same); the port must be 1..65535; IPv4 only.
//  - serial (CClasicSerial, CModemSerial): "Port,BaudRate,DataBits,Parity,StopBits
//    [,FlowControl,AtInit,TelNumber,AutoDial,ModemTimeout]", at least five fields.
//  - Bluetooth (CClassicBT): "ProbeKind[,1]", the kind containing "Tespro" or "HelmHS05".
//  - other kinds do not read it (TM2 kinds keep a device's IMEI there).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/wake_signal.h"
#include "model/records.h"
#include "transports/base_phy.h"
#include "transports/modem_serial.h"
#include "transports/phy_types.h"

namespace calv {

class TPhyInterface {
 public:
  // Builds the transport at once. A connection whose link cannot be built gets a transport
  // that refuses every operation, after a log line that says why. Every wait of the
  // transport ends at once when the wake signal (the owning thread's) is raised.
  TPhyInterface(TTipoConexion kind, const std::string& conexionInfo, TWakeSignal* wake, TPhyLogType log);
  ~TPhyInterface();
  TPhyInterface(const TPhyInterface&) = delete;
  TPhyInterface& operator=(const TPhyInterface&) = delete;

  // The parsers of the connection-info string; the record is cleared first.
  static bool ParseIPdata(const std::string& text, TParamsIP& out);
  static bool ParseClasicSerial(const std::string& text, TParamsSerial& out);
  static bool ParseBTdata(const std::string& text, TParamsBT& out);

  // True without any traffic on a link that is not a modem; false on a modem link without a
  // modem transport (its string was invalid).
  bool DoModemDial(bool manual);
  void DoModemHang(bool manual);
  bool IsCancelled() const { return Wake != nullptr && Wake->StopRequested(); }
  // The waits of a modem link (guard times, answers, DTR down); nothing on any other link.
  void SetModemTimings(const TModemTimings& timings);
  // The wake signal the transport's waits end on, for a use from another thread than the
  // owner's (none: they run to their end).
  void SetWake(TWakeSignal* wake);

  bool IsInterface_ok() const { return Interface_ok; }
  const Tprobeinfo& GetProbeBasicInfo() const { return probeBasicinf; }
  bool AskifProbeIsOk() const { return HastoAsk; }

  bool IsConnected() const { return Phy && Phy->IsConnected(); }
  bool PhyExists() { return Phy && Phy->PhyExists(); }
  bool GetProbeInfo(Tprobeinfo& info) { return Phy && Phy->GetProbeInfo(info); }
  // Rebuilds the transport for a changed connection-info string.
  void UpdateConexionInfo(const std::string& text);
  // Logs ">> " (outgoing) or "<< " and the bytes in hexadecimal.
  void ShowDebug(const std::vector<uint8_t>& bytes, bool outgoing) const;
  void ClosePhy();

  // The transport itself, for inspection; never null while the interface lives.
  TBasePhy* GetPhy() const { return Phy.get(); }
  TTipoConexion Kind() const { return TipoConexion; }

 protected:
  void CreatePhy();
  void FreePhy();
  void Log(const std::string& line) const;

  TPhyLogType InternalLog;
  std::unique_ptr<TBasePhy> Phy;
  TWakeSignal* Wake = nullptr;
  bool Interface_ok = false;
  const TTipoConexion TipoConexion;
  Tprobeinfo probeBasicinf;
  std::string ConexionInfo;
  bool HastoAsk = false;
  TModemTimings ModemTimings;

 private:
  void Refuse(const std::string& reason);
  void CreateTCPPhy();
  void CreateSerialPhy();
  void CreateModemPhy();
  void CreateBTPhy();
};

// What a reader uses of its transport.
class TCPhyInterface : public TPhyInterface {
 public:
  using TPhyInterface::TPhyInterface;

  std::vector<uint8_t> Read();
  TRxResult Receive(const net::RxRequest& request);
  bool Write(const std::vector<uint8_t>& data);
  bool IsConnected() const { return TPhyInterface::IsConnected(); }
  // Checks that the link can be reached, and only then connects.
  bool Connect();
  // Why the link did not open the last time (a connect, or a modem's dial), for an operator.
  std::string LinkFailure() const { return Phy ? Phy->LinkFailure() : std::string("no transport"); }
  void Disconnect();
};

}  // namespace calv
