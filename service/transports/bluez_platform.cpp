// BlueZ: the Bluetooth daemon's object tree over D-Bus (sd-bus), SDP and RFCOMM through
// libbluetooth.

#include <bluetooth/bluetooth.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/tcp_socket.h"
#include "transports/bt_platform.h"

namespace calv {

namespace {

// Each D-Bus method call on a bus made by Open waits at most 5 seconds (5,000,000 microseconds)
// for the daemon's reply.
constexpr uint64_t kCallTimeoutUs = 5 * 1000 * 1000;
// Bounds the poll that waits for a non-blocking RFCOMM connect to finish, 10 seconds.
constexpr int kConnectTimeoutMs = 10000;

// Deleters that let a unique_ptr release the bus (flushing pending output first) or a message on
// every path, including when Check throws halfway through parsing a reply.
struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageCloser {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;
using Message = std::unique_ptr<sd_bus_message, MessageCloser>;

// One object of the daemon's tree, as far as the probe search needs it.
struct BluezObject {
  // adapter and device are set when the object carries that interface; the other fields are filled
  // from that interface's properties.
  bool adapter = false;
  bool powered = false;
  bool device = false;
  bool paired = false;
  std::string name, alias, address;
};

// Turns sd-bus's negative-errno convention into an exception; zero and positive results pass
// through, so 0 ("container ended") still reaches the caller.
void Check(int r, const char* what) {
  if (r < 0) throw std::runtime_error(std::string(what) + " - " + net::ErrnoText(-r));
}

// Reads one property value into the object when it is one the search uses; skips the others.
void ReadProperty(sd_bus_message* m, const std::string& iface, const std::string& prop, BluezObject& o) {
  char type = 0;
  const char* contents = nullptr;
  Check(sd_bus_message_peek_type(m, &type, &contents), "Bad reply from the Bluetooth daemon");
  // The variant's own signature decides the type, so a property with an expected name but another
  // type is skipped rather than misread.
  const bool isBool = contents != nullptr && std::strcmp(contents, "b") == 0;
  const bool isText = contents != nullptr && std::strcmp(contents, "s") == 0;
  bool* flag = nullptr;
  std::string* text = nullptr;
  if (iface == "org.bluez.Adapter1" && prop == "Powered" && isBool) flag = &o.powered;
  if (iface == "org.bluez.Device1") {
    if (prop == "Paired" && isBool) flag = &o.paired;
    if (prop == "Name" && isText) text = &o.name;
    if (prop == "Alias" && isText) text = &o.alias;
    if (prop == "Address" && isText) text = &o.address;
  }
  // Properties the search does not use must still be consumed, or the cursor would not reach the
  // end of the dict entry that the caller exits next.
  if (flag == nullptr && text == nullptr) {
    Check(sd_bus_message_skip(m, "v"), "Bad reply from the Bluetooth daemon");
    return;
  }
  // The variant is entered with its contents signature before its single value is read.
  Check(sd_bus_message_enter_container(m, 'v', contents), "Bad reply from the Bluetooth daemon");
  if (flag != nullptr) {
    int b = 0;
    Check(sd_bus_message_read(m, "b", &b), "Bad reply from the Bluetooth daemon");
    *flag = b != 0;
  } else {
    const char* s = nullptr;
    Check(sd_bus_message_read(m, "s", &s), "Bad reply from the Bluetooth daemon");
    *text = s != nullptr ? s : "";
  }
  Check(sd_bus_message_exit_container(m), "Bad reply from the Bluetooth daemon");
}

// Keeps no state but the bus address: each query opens a new bus connection and fetches the whole
// object tree again.
class BluezPlatform : public IBluetoothPlatform {
 public:
  explicit BluezPlatform(std::string busAddress) : address_(std::move(busAddress)) {}

  // Any failure to reach or parse the daemon counts as no adapter, whereas PairedDevices lets the
  // same exceptions through to its caller.
  bool AdapterAvailable() override {
    try {
      for (const auto& o : Objects()) {
        if (o.adapter && o.powered) return true;
      }
    } catch (const std::exception&) {
    }
    return false;
  }

  std::vector<TBTPairedDevice> PairedDevices() override {
    std::vector<TBTPairedDevice> out;
    for (const auto& o : Objects()) {
      // The Name is used when present; when it is empty, the Alias stands in.
      if (o.device && o.paired) out.push_back({o.name.empty() ? o.alias : o.name, o.address});
    }
    return out;
  }

  int ConnectService(const std::string& address, const std::string& serviceUuid, bool secure) override;

 private:
  // An empty address means the system bus. Otherwise a client bus is built step by step, and each
  // step runs only after the previous one succeeded, so r holds the first failure.
  Bus Open() const {
    sd_bus* raw = nullptr;
    int r = 0;
    if (address_.empty()) {
      r = sd_bus_open_system(&raw);
    } else {
      r = sd_bus_new(&raw);
      if (r >= 0) r = sd_bus_set_address(raw, address_.c_str());
      if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
      if (r >= 0) r = sd_bus_start(raw);
    }
    // The raw pointer is wrapped before Check, so a half-built bus is released when Check throws.
    Bus bus(raw);
    Check(r, "Bluetooth daemon not reachable");
    sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutUs);
    return bus;
  }

  // The daemon's objects, in the order of its reply.
  std::vector<BluezObject> Objects() const {
    Bus bus = Open();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    // GetManagedObjects answers a(oa{sa{sv}}): each object path with its interfaces, and each
    // interface with its property map; the nested loops below walk that shape.
    const int r = sd_bus_call_method(bus.get(), "org.bluez", "/", "org.freedesktop.DBus.ObjectManager",
                                     "GetManagedObjects", &error, &raw, "");
    // Wrapped before r is tested, so the reply is also unreferenced on the error path.
    Message reply(raw);
    if (r < 0) {
      // The daemon's own error text is preferred over the errno text, and the error is freed
      // before throwing.
      const std::string why = error.message != nullptr ? error.message : net::ErrnoText(-r);
      sd_bus_error_free(&error);
      throw std::runtime_error("Bluetooth daemon not available - " + why);
    }
    sd_bus_message* m = reply.get();
    const char* bad = "Bad reply from the Bluetooth daemon";
    std::vector<BluezObject> out;
    Check(sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}"), bad);
    // enter_container returns 0 at the end of an array, which ends each loop; a negative result
    // throws through Check.
    for (;;) {
      int e = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}");
      Check(e, bad);
      if (e == 0) break;
      const char* path = nullptr;
      // The path is read only to move past it; objects are told apart by their interfaces and
      // properties.
      Check(sd_bus_message_read(m, "o", &path), bad);
      BluezObject o;
      Check(sd_bus_message_enter_container(m, 'a', "{sa{sv}}"), bad);
      for (;;) {
        int ie = sd_bus_message_enter_container(m, 'e', "sa{sv}");
        Check(ie, bad);
        if (ie == 0) break;
        const char* ifaceText = nullptr;
        Check(sd_bus_message_read(m, "s", &ifaceText), bad);
        const std::string iface = ifaceText != nullptr ? ifaceText : "";
        // The interface flags are set before that interface's properties are read, and
        // ReadProperty fills only the fields of the interface it is given.
        if (iface == "org.bluez.Adapter1") o.adapter = true;
        if (iface == "org.bluez.Device1") o.device = true;
        Check(sd_bus_message_enter_container(m, 'a', "{sv}"), bad);
        for (;;) {
          int pe = sd_bus_message_enter_container(m, 'e', "sv");
          Check(pe, bad);
          if (pe == 0) break;
          const char* prop = nullptr;
          Check(sd_bus_message_read(m, "s", &prop), bad);
          ReadProperty(m, iface, prop != nullptr ? prop : "", o);
          Check(sd_bus_message_exit_container(m), bad);
        }
        // The first exit leaves the property array, the second the interface's dict entry; the
        // pair below does the same for the interface array and the object's entry.
        Check(sd_bus_message_exit_container(m), bad);
        Check(sd_bus_message_exit_container(m), bad);
      }
      Check(sd_bus_message_exit_container(m), bad);
      Check(sd_bus_message_exit_container(m), bad);
      // Objects with neither interface are kept too; callers filter on the flags.
      out.push_back(std::move(o));
    }
    Check(sd_bus_message_exit_container(m), bad);
    return out;
  }

  const std::string address_;
};

// "{00001101-0000-1000-8000-00805F9B34FB}" as 16 bytes, most significant first.
bool ParseUuid(const std::string& text, uint8_t (&out)[16]) {
  std::string hex;
  for (char c : text) {
    if (c == '{' || c == '}' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += c;
  }
  if (hex.size() != 32) return false;
  // std::stoi cannot throw here, because every character was already checked to be a hex digit.
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return true;
}

// The RFCOMM channel of the device's service, from its SDP records.
uint8_t FindRfcommChannel(const bdaddr_t& target, const std::string& serviceUuid) {
  uint8_t raw[16];
  if (!ParseUuid(serviceUuid, raw)) throw std::runtime_error("Invalid service identifier " + serviceUuid);
  uuid_t service;
  sdp_uuid128_create(&service, raw);
  bdaddr_t any{};
  sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
  if (session == nullptr) throw std::runtime_error("Service discovery failed - " + net::ErrnoText(errno));
  // The attribute range 0x0000 to 0xffff asks for every attribute of each matching record.
  uint32_t range = 0x0000ffff;
  sdp_list_t* search = sdp_list_append(nullptr, &service);
  sdp_list_t* attrs = sdp_list_append(nullptr, &range);
  sdp_list_t* records = nullptr;
  const int r = sdp_service_search_attr_req(session, search, SDP_ATTR_REQ_RANGE, attrs, &records);
  // errno is saved at once, because the frees below may change it; the request's failure is thrown
  // only after all cleanup.
  const int err = errno;
  int channel = -1;
  for (sdp_list_t* it = records; it != nullptr; it = it->next) {
    auto* rec = static_cast<sdp_record_t*>(it->data);
    sdp_list_t* protos = nullptr;
    // Only the first record that gives an RFCOMM channel above 0 is used, but every record is
    // still freed; each element of protos is itself a list, freed in the inner loop.
    if (channel < 0 && sdp_get_access_protos(rec, &protos) == 0) {
      const int ch = sdp_get_proto_port(protos, RFCOMM_UUID);
      if (ch > 0) channel = ch;
      for (sdp_list_t* p = protos; p != nullptr; p = p->next) sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
      sdp_list_free(protos, nullptr);
    }
    sdp_record_free(rec);
  }
  sdp_list_free(records, nullptr);
  sdp_list_free(search, nullptr);
  sdp_list_free(attrs, nullptr);
  sdp_close(session);
  // Both throws come after the session and lists are released.
  if (r < 0) throw std::runtime_error("Service discovery failed - " + net::ErrnoText(err));
  if (channel < 0) throw std::runtime_error("Serial Port Profile service not found on the device");
  return static_cast<uint8_t>(channel);
}

// Resolves the service's channel by SDP, connects a non-blocking socket so the wait can be
// bounded, reads SO_ERROR for the outcome, then returns the descriptor in blocking mode for the
// caller to own.
int BluezPlatform::ConnectService(const std::string& address, const std::string& serviceUuid, bool secure) {
  bdaddr_t target{};
  if (str2ba(address.c_str(), &target) != 0) throw std::runtime_error("Invalid device address " + address);
  const uint8_t channel = FindRfcommChannel(target, serviceUuid);
  const int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, BTPROTO_RFCOMM);
  if (fd < 0) throw std::runtime_error("Could not create the RFCOMM socket - " + net::ErrnoText(errno));
  // With secure, the RFCOMM link mode asks for authentication and encryption before connecting;
  // TBTClient passes false.
  if (secure) {
    const int lm = RFCOMM_LM_AUTH | RFCOMM_LM_ENCRYPT;
    ::setsockopt(fd, SOL_RFCOMM, RFCOMM_LM, &lm, sizeof lm);
  }
  sockaddr_rc addr{};
  addr.rc_family = AF_BLUETOOTH;
  addr.rc_bdaddr = target;
  addr.rc_channel = channel;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A non-blocking connect normally reports EINPROGRESS; an immediate success skips the poll.
  if (r != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    r = ::poll(&p, 1, kConnectTimeoutMs);
    // A poll result of 0 is the 10-second timeout; the socket is closed before throwing.
    if (r == 0) {
      ::close(fd);
      throw std::runtime_error("Connection timed out");
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    // Setting errno from SO_ERROR lets the shared failure branch below report the connect's own
    // error.
    errno = soError;
    r = soError == 0 ? 0 : -1;
  }
  if (r != 0) {
    // Captured before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::runtime_error(net::ErrnoText(err));
  }
  // Blocking mode is restored; callers such as TBTClient bound their own waits with poll.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Guards g_source; an installed source is called while this mutex is held.
std::mutex g_source_mutex;
std::function<std::unique_ptr<IBluetoothPlatform>()> g_source;

}  // namespace

// No bus is opened here; the first query does that.
std::unique_ptr<IBluetoothPlatform> MakeBluezPlatform(const std::string& busAddress) {
  return std::make_unique<BluezPlatform>(busAddress);
}

std::unique_ptr<IBluetoothPlatform> MakeBluetoothPlatform() {
  {
    std::lock_guard lock(g_source_mutex);
    // A source installed by a test replaces BlueZ. It runs under the mutex, so a source that calls
    // SetBluetoothPlatformSourceForTesting would deadlock on this non-recursive mutex.
    if (g_source) return g_source();
  }
  return MakeBluezPlatform();
}

// An empty function clears the source, so MakeBluetoothPlatform builds BlueZ again.
void SetBluetoothPlatformSourceForTesting(std::function<std::unique_ptr<IBluetoothPlatform>()> source) {
  std::lock_guard lock(g_source_mutex);
  g_source = std::move(source);
}

}  // namespace calv
