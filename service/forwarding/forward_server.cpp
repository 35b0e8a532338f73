#include "forwarding/forward_server.h"

#include <chrono>
#include <thread>

namespace calv {

TForwardServer::TForwardServer(const Tdata& identity, const TforwardDef& def, IPlantForwarding& plants)
    : TBaseThread(identity), COD_ID_PLANTA(identity.OwnerID), plants_(plants) {
  ForwardClass = std::make_unique<TForwardClass>(
      def, [this](const std::vector<uint8_t>& bytes, bool isFwd) { return GetFwdData(bytes, isFwd); },
      [this](const std::string& line) { InternalLog(line); });
}

TForwardServer::~TForwardServer() {
  ForwardClass.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::vector<uint8_t> TForwardServer::GetFwdData(const std::vector<uint8_t>& bytes, bool isFwd) {
  return plants_.GetFwdData(COD_ID_PLANTA, bytes, isFwd);
}

void TForwardServer::Execute() {
  TBaseThread::Execute();
  ForwardClass->Start();
  TDateTime lastStatus = 0;
  while (!Terminated()) {
    Dormir(1000);
    if (Terminated()) break;
    if (lastStatus != 0 && SecondsBetween(lastStatus, Now()) <= 10) continue;
    lastStatus = Now();
    if (!ForwardClass->IsActive()) {
      InternalLog("Forwarding disabled for this connection.");
    } else if (ForwardClass->isForwarding()) {
      InternalLog("Connection active -  Last data received on : " +
                  HelperWrapper.SafeDatetimetostr(ForwardClass->GetForwardLastdata()));
    }
  }
  // The listener's client may be waiting for the main thread; stopping it here, while the
  // owner waits for this thread, lets the main thread serve it.
  ForwardClass->Stop();
}

}  // namespace calv
