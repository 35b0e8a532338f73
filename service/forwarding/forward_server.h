#pragma once
// A plant's forwarding thread: runs the plant's forwarding listener, whose relay passes the
// client's bytes through the plant's forwarding queues to the plant's forwarding readers,
// and reports the listener's state every 11 seconds.

#include <memory>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"
#include "forwarding/forward_class.h"
#include "model/records.h"

namespace calv {

class TForwardServer : public TBaseThread {
 public:
  // Created suspended with its listener. The plant's queues are reached through `plants`,
  // which must outlive the thread.
  TForwardServer(const Tdata& identity, const TforwardDef& def, IPlantForwarding& plants);
  ~TForwardServer() override;

  // The plant relay: one exchange with the plant's queues on the main thread.
  std::vector<uint8_t> GetFwdData(const std::vector<uint8_t>& bytes, bool isFwd);

  TForwardClass& Listener() { return *ForwardClass; }

  const std::string COD_ID_PLANTA;

 protected:
  void Execute() override;

 private:
  IPlantForwarding& plants_;
  std::unique_ptr<TForwardClass> ForwardClass;
};

}  // namespace calv
