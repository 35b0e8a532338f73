#pragma once
// Small stand-ins for the service, for tests of the layers below the host.

#include <memory>
#include <string>
#include <vector>

#include "api/service_api.h"
#include "base/base_thread.h"

namespace calv::test {

// A plant registry that holds nothing and notes what it was asked to do.
class RecordingRegistry : public IPlantRegistry {
 public:
  bool IsShuttingDown() const override { return false; }
  int ClientExists(const std::string& id) const override {
    for (size_t i = 0; i < added.size(); ++i) {
      if (added[i] == id) return static_cast<int>(i) + 1;
    }
    return -1;
  }
  void AddClient(const TReaderGroup& plant) override { added.push_back(plant.cod_id_group); }
  void FreeClient(const std::string& id) override { freed.push_back(id); }
  void StopClientThreadSync(const std::string& id, const std::string&) override { stopped.push_back(id); }
  TClientStatus GetClientStatus(const std::string& id, const std::string&) const override {
    return ClientExists(id) >= 0 ? TClientStatus::SRunning : TClientStatus::SUnknow;
  }
  void UpdateRemoteRDAPsList(const std::vector<TRDAPInfo>&) override {}
  void LogFile(const std::string& line) override { logged.push_back(line); }
  Served StartMainServices(const TRDAPInfo& instance) override {
    started.push_back(instance.COD_ID);
    return Served::Done;
  }

  std::vector<std::string> added, freed, stopped, started, logged;
};

// A thread owned by a test, stopped before it is freed (the owner's job).
template <class T>
struct ThreadStopper {
  void operator()(T* thread) const {
    if (thread == nullptr) return;
    thread->Terminate();
    thread->WaitFor();
    delete thread;
  }
};
template <class T>
using OwnedThread = std::unique_ptr<T, ThreadStopper<T>>;

// Stops and frees a thread owned by a test: the owner's job before the object goes.
template <class T>
void StopThread(std::unique_ptr<T>& thread) {
  if (!thread) return;
  thread->Terminate();
  thread->WaitFor();
  thread.reset();
}

}  // namespace calv::test
