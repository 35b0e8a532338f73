/*
 * Builds one reader per connection: the protocol number picks the reader class, with any unlisted
 * number falling back to the base reader. Every reader, whatever its class, is given the plant's
 * forwarding queues before it is returned as a plain thread.
 */
#include "readers/reader_factory.h"

#include "readers/connection_reader.h"
#include "readers/iec_reader.h"
#include "readers/loop_back.h"

namespace calv {

std::unique_ptr<TBaseThread> CreateConnectionReader(const Tdata& identity, const Tconnection& conx,
                                                    IDeviceExchange& devices, IPlantForwarding* forwarding) {
  std::unique_ptr<TconnectionReader> reader;
  switch (ConnectionProtocol(conx.PROTOCOLO_CONX)) {
    case 1: reader = std::make_unique<TLoopBack>(identity, conx, devices); break;
    case 2: reader = std::make_unique<TIEC_60870_102_C>(identity, conx, devices); break;
    default: reader = std::make_unique<TconnectionReader>(identity, conx, devices); break;
  }
  reader->SetPlantForwardingQueues(forwarding);
  return reader;
}

}  // namespace calv
