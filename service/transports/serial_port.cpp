// Uses the kernel's termios2 (for any line rate) and therefore must not see <termios.h>.
#include "transports/serial_port.h"

#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace calv {

namespace {

// Pairs a bit rate with the speed code the kernel has for it.
struct StandardRate {
  uint32_t rate;
  tcflag_t code;
};

// Rates the line has a code for; the others go through BOTHER.
constexpr StandardRate kStandardRates[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},         {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
};

std::runtime_error SystemError(int err) { return std::runtime_error(std::strerror(err)); }

// The errors a modem-line ioctl gives on a device that has no modem lines; SetModemLine treats
// these as nothing to set rather than as a failure.
bool NoModemLines(int err) { return err == ENOTTY || err == EINVAL || err == ENOTSUP; }

}  // namespace

void EncodeSerialSettings(const TSerialSettings& s, termios2& t) {
  // Raw line: bytes pass unchanged both ways.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                      IXANY | IGNPAR | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // With VMIN and VTIME both 0, read returns at once with whatever is buffered, even nothing, so
  // any waiting has to be done by polling the descriptor.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;

  // The size, parity, stop, flow and both speed fields (output, and input shifted by IBSHIFT) are
  // cleared before they are set. Encoding over attributes from an earlier setting therefore leaves
  // none of these bits stale. HUPCL is not cleared here.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= CREAD | CLOCAL;

  // Example: 9600 finds B9600. 14400 is not in the table, so the code field gets BOTHER and the
  // kernel takes the rate from c_ospeed. Both speed numbers are written either way.
  const auto* std_rate = std::find_if(std::begin(kStandardRates), std::end(kStandardRates),
                                      [&](const StandardRate& r) { return r.rate == s.BaudRate; });
  if (std_rate != std::end(kStandardRates)) {
    t.c_cflag |= std_rate->code;
  } else {
    t.c_cflag |= BOTHER;
  }
  t.c_ispeed = s.BaudRate;
  t.c_ospeed = s.BaudRate;

  switch (s.DataBits) {
    case 5: t.c_cflag |= CS5; break;
    case 6: t.c_cflag |= CS6; break;
    case 7: t.c_cflag |= CS7; break;
    // Any value outside 5..7, such as 0 or 9, becomes 8 data bits.
    default: t.c_cflag |= CS8; break;
  }
  switch (s.Parity) {
    case TParityBits::None: break;
    case TParityBits::Odd: t.c_cflag |= PARENB | PARODD; break;
    case TParityBits::Even: t.c_cflag |= PARENB; break;
    // Mark and space use stick parity (CMSPAR): PARODD then chooses a parity bit that is always 1
    // (mark) rather than always 0 (space).
    case TParityBits::Mark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case TParityBits::Space: t.c_cflag |= PARENB | CMSPAR; break;
  }
  if (s.Parity != TParityBits::None) t.c_iflag |= INPCK;
  if (s.StopBits != TStopBits::One) t.c_cflag |= CSTOPB;
  if (s.HardwareFlow) t.c_cflag |= CRTSCTS;
  if (s.HangUpOnClose) t.c_cflag |= HUPCL;
}

TSerialSettings DecodeSerialSettings(const termios2& t) {
  TSerialSettings s;
  // The rate is c_ospeed unless the code field is a standard code, in which case the table's rate
  // wins. For example, code B9600 gives 9600 whatever c_ospeed holds. Only the output speed is
  // read.
  const tcflag_t code = t.c_cflag & CBAUD;
  s.BaudRate = t.c_ospeed;
  if (code != BOTHER) {
    for (const auto& r : kStandardRates) {
      if (r.code == code) s.BaudRate = r.rate;
    }
  }
  switch (t.c_cflag & CSIZE) {
    case CS5: s.DataBits = 5; break;
    case CS6: s.DataBits = 6; break;
    case CS7: s.DataBits = 7; break;
    default: s.DataBits = 8; break;
  }
  // Without PARENB the parity stays at the default None, whatever PARODD or CMSPAR say.
  if (t.c_cflag & PARENB) {
    const bool odd = (t.c_cflag & PARODD) != 0;
    if (t.c_cflag & CMSPAR) {
      s.Parity = odd ? TParityBits::Mark : TParityBits::Space;
    } else {
      s.Parity = odd ? TParityBits::Odd : TParityBits::Even;
    }
  }
  // Decoding never gives OnePointFive: CSTOPB always reads back as Two, so 1.5 stop bits encoded
  // and then decoded come back as Two.
  s.StopBits = (t.c_cflag & CSTOPB) ? TStopBits::Two : TStopBits::One;
  s.HardwareFlow = (t.c_cflag & CRTSCTS) != 0;
  s.HangUpOnClose = (t.c_cflag & HUPCL) != 0;
  return s;
}

TSerialPort::~TSerialPort() { Close(); }

// Example: "ttyUSB0" becomes "/dev/ttyUSB0", while "/dev/ttyS1" and "./pty" are kept as they
// stand.
std::string TSerialPort::DevicePath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return "/dev/" + name;
}

std::vector<std::string> TSerialPort::PortNames() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/sys/class/tty");
  // An unreadable /sys/class/tty gives an empty list; otherwise the result is bare names, sorted.
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only ttys backed by a device: real ports and adapters, not consoles and terminals.
    struct stat st{};
    const std::string dev = "/sys/class/tty/" + name + "/device";
    // stat follows the device link, so a tty whose link is broken is skipped too.
    if (::stat(dev.c_str(), &st) == 0) names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

void TSerialPort::Open(const std::string& name, const TSerialSettings& settings) {
  // Any earlier descriptor is closed first. fd_ is set only at the end, so every throw below
  // leaves the port closed.
  Close();
  if (settings.BaudRate == 0) throw std::runtime_error("No line rate set for a custom rate");
  const std::string path = DevicePath(name);
  // O_NONBLOCK keeps open from waiting for a carrier and stays set, so writes can return EAGAIN
  // and WriteAll polls for room. O_NOCTTY keeps the port from becoming the process's controlling
  // terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SystemError(errno);
  // The current attributes are read and then changed rather than built from zero, so any flag
  // EncodeSerialSettings does not touch keeps the port's own value.
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    // A file, or a device without line settings: the system's words for it ("Inappropriate
    // ioctl for device") tell an operator nothing.
    if (err == ENOTTY) throw std::runtime_error("not a terminal");
    throw SystemError(err);
  }
  EncodeSerialSettings(settings, t);
  if (::ioctl(fd, TCSETS2, &t) != 0) {
    const int err = errno;
    ::close(fd);
    throw SystemError(err);
  }
  // One user at a time, as with the ports the system was first written for.
  ::ioctl(fd, TIOCEXCL);
  fd_ = fd;
}

void TSerialPort::Close() {
  // Closing a closed port does nothing, so the destructor and Open can both call it.
  if (fd_ < 0) return;
  ::ioctl(fd_, TIOCNXCL);
  ::close(fd_);
  fd_ = -1;
}

void TSerialPort::SetModemLine(TModemLine line, bool on) {
  if (fd_ < 0) throw std::runtime_error("Port not open");
  // TIOCMBIS raises only the given bit and TIOCMBIC drops only it; the other modem lines stay as
  // they are.
  int bits = line == TModemLine::DTR ? TIOCM_DTR : TIOCM_RTS;
  if (::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) != 0 && !NoModemLines(errno)) throw SystemError(errno);
}

void TSerialPort::Purge(TBuffers which) {
  if (fd_ < 0) throw std::runtime_error("Port not open");
  // Example: Received flushes only the input queue (TCIFLUSH), Unsent only the output queue, and
  // Both, the default, flushes both.
  const int queue = which == TBuffers::Received ? TCIFLUSH : which == TBuffers::Unsent ? TCOFLUSH : TCIOFLUSH;
  if (::ioctl(fd_, TCFLSH, queue) != 0) throw SystemError(errno);
}

void TSerialPort::WriteAll(const std::vector<uint8_t>& data, int timeoutMs, TWakeSignal& wake) {
  if (fd_ < 0) throw std::runtime_error("Port not open");
  // The deadline covers the whole write, not each chunk: with 500 ms, three waits for room share
  // those 500 ms.
  const auto deadline = TWakeSignal::Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t sent = 0;
  while (sent < data.size()) {
    // A stop that comes while the port has room still ends the write.
    if (wake.StopRequested()) throw std::runtime_error("Write cancelled");
    const ssize_t n = ::write(fd_, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // EINTR retries at once. EAGAIN means the output queue is full, so the loop polls for room
    // until the deadline. Any other error throws.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw SystemError(errno);
    // Any poll result other than Stop and Timeout, such as Ready or a nudge, goes back to writing.
    const TWakeSignal::Woken w = wake.Poll(fd_, POLLOUT, deadline);
    if (w == TWakeSignal::Woken::Stop) throw std::runtime_error("Write cancelled");
    if (w == TWakeSignal::Woken::Timeout) throw std::runtime_error("Write timed out");
  }
}

}  // namespace calv
