#pragma once
// Picks the reader class of a connection from its protocol number.

#include <memory>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "base/identity.h"
#include "model/records.h"

namespace calv {

// A reader for the connection, created suspended, by its protocol number (ConnectionProtocol):
// 1 the loop-back line test, 2 the meter reader (IEC 60870-5-102), anything else the base
// reader, which logs that it has no protocol.
// The reader takes a copy of the connection, devices included, and reaches the device table
// only through devices and its plant's forwarding queues only through forwarding (none: the
// reader never forwards for its plant); both must outlive it.
std::unique_ptr<TBaseThread> CreateConnectionReader(const Tdata& identity, const Tconnection& conx,
                                                    IDeviceExchange& devices,
                                                    IPlantForwarding* forwarding = nullptr);

}  // namespace calv
