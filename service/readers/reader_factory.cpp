#include "readers/reader_factory.h"

#include <cstdint>

#include "readers/connection_reader.h"
#include "readers/iec_reader.h"
#include "readers/loop_back.h"
#include "transports/phy_text.h"

namespace calv {

int ReaderProtocol(const std::string& protocolText) {
  int64_t v = 0;
  if (!ParseDecimal(protocolText, v) || v < INT32_MIN || v > INT32_MAX) return 0;
  return static_cast<int>(static_cast<uint32_t>(v) & 0xFFu);
}

std::unique_ptr<TBaseThread> CreateConnectionReader(const Tdata& identity, const Tconnection& conx,
                                                    IDeviceExchange& devices, IPlantForwarding* forwarding) {
  std::unique_ptr<TconnectionReader> reader;
  switch (ReaderProtocol(conx.PROTOCOLO_CONX)) {
    case 1: reader = std::make_unique<TLoopBack>(identity, conx, devices); break;
    case 2: reader = std::make_unique<TIEC_60870_102_C>(identity, conx, devices); break;
    default: reader = std::make_unique<TconnectionReader>(identity, conx, devices); break;
  }
  reader->SetPlantForwardingQueues(forwarding);
  return reader;
}

}  // namespace calv
