// A MySQL connection that another thread interrupts ends its wait at once, whatever it waits
// for and however long its time-outs are, and stays ended.

#include <arpa/inet.h>
#include <errmsg.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/db.h"
#include "service/db/db_test_support.h"

namespace calv::db {
namespace {

using namespace std::chrono_literals;

// A server that takes connections and never says a word: the connector waits for its
// greeting until the connect time-out.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct InterruptCase {
  const char* what;
  bool needsServer;
  // The connection's parameters, given the silent server's port.
  std::function<std::vector<std::string>(int silentPort)> params;
  // What the owner's thread is doing when the interrupt comes.
  std::function<void(Connection&)> work;
  std::chrono::milliseconds interruptAfter;
};

std::vector<std::string> Silent(int port) {
  return {"Server=127.0.0.1", "Port=" + std::to_string(port), "User_Name=u", "Password=p", "ConnectTimeout=60",
          "ReadTimeout=3600", "DriverID=MySQL"};
}

std::vector<std::string> Real(int) {
  std::vector<std::string> p = *testing::MySqlParamsFromEnv();
  p.push_back("ReadTimeout=3600");
  return p;
}

const InterruptCase kCases[] = {
    {"connecting to a server that never answers", false, Silent, [](Connection& c) { c.Open(); }, 300ms},
    {"waiting for a statement's reply", true, Real, [](Connection& c) { c.Execute("DO SLEEP(60)"); }, 300ms},
    {"interrupted before it opens", false, Silent, [](Connection& c) { c.Open(); }, 0ms},
};

TEST(MySqlInterrupt, EndsTheWaitAtOnceAndForGood) {
  SilentServer silent;
  for (const InterruptCase& k : kCases) {
    SCOPED_TRACE(k.what);
    if (k.needsServer && !testing::MySqlParamsFromEnv()) {
      std::cout << "skipped: " << k.what << " - " << testing::kNoMySqlMessage << "\n";
      continue;
    }
    auto c = CreateConnection(k.params(silent.Port()));
    if (k.interruptAfter == 0ms) c->Interrupt();
    std::thread stopper([&] {
      if (k.interruptAfter == 0ms) return;
      std::this_thread::sleep_for(k.interruptAfter);
      c->Interrupt();
    });
    const auto started = std::chrono::steady_clock::now();
    int code = 0;
    try {
      k.work(*c);
    } catch (const DbError& e) {
      code = e.Code();
    }
    const auto took = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_EQ(code, CR_SERVER_LOST);
    EXPECT_LT(took, k.interruptAfter + 1s);
    EXPECT_FALSE(c->IsOpen());
    // And every later call fails at once, without a new connection.
    const auto again = std::chrono::steady_clock::now();
    EXPECT_THROW(c->Execute("SELECT 1"), DbError);
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
  }
}

}  // namespace
}  // namespace calv::db
