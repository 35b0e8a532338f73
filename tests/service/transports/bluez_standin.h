#pragma once
// A private D-Bus bus with a stand-in for the Bluetooth daemon, for tests on machines without
// Bluetooth: the test starts its own dbus-daemon with a configuration of its own, and the
// stand-in owns the daemon's name and answers GetManagedObjects with an adapter and devices
// laid out the way BlueZ lays them out.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace calv::test {

// dbus-daemon on a socket in a temporary folder; stopped when the object goes.
class PrivateBus {
 public:
  PrivateBus() {
    const std::string config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << dir_.path()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      // It complains about fd limits it may not raise; nothing a test needs to see.
      const int devnull = ::open("/dev/null", O_WRONLY);
      if (devnull >= 0) ::dup2(devnull, STDERR_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("dbus-daemon", "dbus-daemon", ("--config-file=" + config).c_str(), "--print-address",
               "--nofork", "--nopidfile", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    // The daemon prints its address once it listens.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& Address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// The Bluetooth daemon as the probe search sees it.
class BluezStandIn {
 public:
  struct Device {
    std::string name;  // empty: no Name property (BlueZ then has the Alias only)
    std::string address;
    bool paired = true;
  };

  explicit BluezStandIn(const std::string& busAddress) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, busAddress.c_str());
    sd_bus_set_bus_client(bus_, 1);
    // sd-bus keeps the standard interfaces to itself in vtables; a plain object callback
    // answers the method the way the daemon does.
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.bluez", 0) >= 0 &&
          sd_bus_add_object(bus_, nullptr, "/", &BluezStandIn::OnCall, this) >= 0;
    if (ok_) thread_ = std::thread([this] { Loop(); });
  }
  ~BluezStandIn() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  BluezStandIn(const BluezStandIn&) = delete;
  BluezStandIn& operator=(const BluezStandIn&) = delete;

  bool ok() const { return ok_; }

  // What the daemon reports from now on.
  void Set(bool hasAdapter, bool powered, std::vector<Device> devices) {
    std::lock_guard lock(mutex_);
    hasAdapter_ = hasAdapter;
    powered_ = powered;
    devices_ = std::move(devices);
  }
  // Calls after the next `calls` answer with an error.
  void FailAfter(int calls) { failAfter_ = calls; }
  int Calls() const { return calls_.load(); }

 private:
  static int OnCall(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")) return 0;
    const int r = GetManagedObjects(m, userdata, error);
    return r < 0 ? r : 1;
  }

  static int GetManagedObjects(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* self = static_cast<BluezStandIn*>(userdata);
    const int n = self->calls_++;
    if (self->failAfter_ >= 0 && n >= self->failAfter_) {
      return sd_bus_error_set(error, "org.bluez.Error.Failed", "Stand-in daemon failure");
    }
    std::lock_guard lock(self->mutex_);
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
    // Objects the search must step over: the daemon's root object and an agent manager.
    sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
    sd_bus_message_append(reply, "o", "/org/bluez");
    sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    sd_bus_message_append(reply, "{sa{sv}}", "org.bluez.AgentManager1", 0);
    sd_bus_message_append(reply, "{sa{sv}}", "org.freedesktop.DBus.Introspectable", 0);
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
    if (self->hasAdapter_) {
      sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
      sd_bus_message_append(reply, "o", "/org/bluez/hci0");
      sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
      sd_bus_message_append(reply, "{sa{sv}}", "org.bluez.Adapter1", 5, "Address", "s", "00:1A:7D:DA:71:13", "Name", "s",
                            "host", "Class", "u", 0x6c010c, "Powered", "b", self->powered_ ? 1 : 0, "UUIDs", "as", 2,
                            "00001101-0000-1000-8000-00805f9b34fb", "0000110e-0000-1000-8000-00805f9b34fb");
      sd_bus_message_close_container(reply);
      sd_bus_message_close_container(reply);
    }
    int i = 0;
    for (const auto& d : self->devices_) {
      std::string path = "/org/bluez/hci0/dev_" + std::to_string(i++);
      sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
      sd_bus_message_append(reply, "o", path.c_str());
      sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
      sd_bus_message_open_container(reply, 'e', "sa{sv}");
      sd_bus_message_append(reply, "s", "org.bluez.Device1");
      sd_bus_message_open_container(reply, 'a', "{sv}");
      sd_bus_message_append(reply, "{sv}", "Address", "s", d.address.c_str());
      sd_bus_message_append(reply, "{sv}", "RSSI", "n", -60);
      if (!d.name.empty()) sd_bus_message_append(reply, "{sv}", "Name", "s", d.name.c_str());
      sd_bus_message_append(reply, "{sv}", "Alias", "s", d.name.empty() ? "alias only" : d.name.c_str());
      sd_bus_message_append(reply, "{sv}", "Paired", "b", d.paired ? 1 : 0);
      sd_bus_message_append(reply, "{sv}", "UUIDs", "as", 1, "00001101-0000-1000-8000-00805f9b34fb");
      sd_bus_message_close_container(reply);
      sd_bus_message_close_container(reply);
      sd_bus_message_append(reply, "{sa{sv}}", "org.bluez.Battery1", 1, "Percentage", "y", 80);
      sd_bus_message_close_container(reply);
      sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }

  void Loop() {
    while (!stop_) {
      const int r = sd_bus_process(bus_, nullptr);
      if (r < 0) break;
      if (r == 0) sd_bus_wait(bus_, 50 * 1000);
    }
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  bool hasAdapter_ = true;
  bool powered_ = true;
  std::vector<Device> devices_;
  std::atomic<int> failAfter_{-1};
  std::atomic<int> calls_{0};
};

}  // namespace calv::test
