// calv-metersim as scripts run it: options, the address line, serving, stopping on SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "metersim/options.h"
#include "sim_client.h"
#include "sim_time.h"

namespace calv::metersim {
namespace {

using namespace test;

// Uses CALV_BINARY_DIR when it is set; otherwise it goes two directories up from the running test
// executable, so /x/build/tests/t gives /x/build.
std::string ProgramPath() {
  const char* bin = std::getenv("CALV_BINARY_DIR");
  const std::string build =
      bin != nullptr ? bin : std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().string();
  return build + "/tools/calv-metersim";
}

// Runs the program as a child process whose standard output comes back through a pipe, with its
// standard error sent to /dev/null. The destructor kills any child that has not been waited for.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2];
    // If the pipe cannot be made, nothing is forked and pid_ and out_ both stay -1.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string exe = ProgramPath();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      // argv[0] is the program path and the list ends with a null pointer, as execv requires.
      std::vector<char*> argv{const_cast<char*>(exe.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(exe.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent closes its write end so that a read gets end of file once the child exits.
    // Without that close, FirstLine would wait out kReplyWait instead of returning early.
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  // The first line of standard output (empty when the program ended first).
  std::string FirstLine() {
    // Reads one byte at a time so that nothing after the newline is consumed. Each byte gets its
    // own kReplyWait, and a timeout, end of file or read error ends the line.
    std::string line;
    char c = 0;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kReplyWait.count())) != 1 || ::read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  // Gives the exit code, or -1 when the child did not exit normally, for example when it was
  // killed by a signal. Setting pid_ to -1 stops the destructor from killing and waiting again.
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(MeterSimProgram, ServesTcpAndTerminalUntilSigterm) {
  // With --tcp=0 the program chooses the port itself and reports it as the first word of its first
  // line, followed by the terminal path.
  Program p({"--tcp=0", "--pty", "--meter=3,4,99,G77", "--meter=3,5,98", "--seed=5", "--now=2024-11-05T10:00"});
  std::istringstream first(p.FirstLine());
  int port = 0;
  std::string pty;
  first >> port >> pty;
  ASSERT_GT(port, 0);
  // rfind with position 0 only matches at the start, so this checks that pty begins with
  // /dev/pts/.
  ASSERT_EQ(pty.rfind("/dev/pts/", 0), 0u) << pty;

  SimLink tcp = SimLink::Tcp(port);
  // These fields match --meter=3,4,99,G77. MeterOf uses only the link address, the number and the
  // key, so the serial is checked only through the reply.
  TSimMeter m{3, 4, 99, 'G', 77};
  SimReader reader(tcp, MeterOf(m));
  ASSERT_TRUE(reader.OpenSession());
  EXPECT_EQ(reader.ReadSerialNumber(), "G77");
  // The meters' clock runs from the time given: yesterday's hours are there.
  EXPECT_TRUE(reader.ReadIntervalDay(iec::TCurveKind::Hourly, Dt(2024, 11, 4)).ok);

  SimLink term = SimLink::Pty(pty);
  ASSERT_TRUE(term.Open());
  // The meter from --meter=3,5,98 is reached through the terminal. Its maker and serial given here
  // play no part in MeterOf.
  EXPECT_TRUE(SimReader(term, MeterOf(TSimMeter{3, 5, 98, 'Q', 0})).OpenSession());

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(MeterSimProgram, TcpAloneByDefault) {
  Program p({"--silence"});
  // Without --tcp or --pty the program still serves TCP, so its first line starts with a digit of
  // the port.
  EXPECT_EQ(p.FirstLine().substr(0, 1).find_first_not_of("0123456789"), std::string::npos);
  p.Signal(SIGINT);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(MeterSimProgram, BadOptionsAreRefused) {
  // Every malformed or unknown option must make the program exit with status 1.
  for (const char* bad : {"--meter=1,2", "--nack=300", "--now=2024-13-01T00:00", "--zone=Nowhere/City", "--frobnicate",
                          "--split=0", "--silence=-2"}) {
    Program p({bad});
    EXPECT_EQ(p.Wait(), 1) << bad;
  }
}

TEST(MeterSimOptions, Parsing) {
  TSimProgramOptions o;
  std::string error;
  ASSERT_TRUE(ParseSimOptions({"--pty", "--meter=1,2,3", "--meter=70000,5,-1,Z12", "--e5=2", "--noise", "--wrong-key",
                               "--nack=122,183", "--bad-tags", "--split=8,3", "--baud=9600", "--zone=Atlantic/Canary"},
                              o, error))
      << error;
  EXPECT_FALSE(o.server.tcp);
  EXPECT_TRUE(o.server.pty);
  ASSERT_EQ(o.config.meters.size(), 2u);
  EXPECT_EQ(o.config.meters[1].linkAddress, 70000);
  EXPECT_EQ(o.config.meters[1].accessKey, -1);
  EXPECT_EQ(o.config.meters[1].maker, 'Z');
  EXPECT_EQ(o.config.meters[1].serial, 12u);
  // --e5=2 sets the single-character fault's count. A count option given without a value, such as
  // --noise, gives -1.
  EXPECT_EQ(o.config.faults.singleChar.remaining, 2);
  EXPECT_EQ(o.config.faults.noise.remaining, -1);
  EXPECT_TRUE(o.config.faults.wrongKey);
  EXPECT_EQ(o.config.faults.nack, (std::set<uint8_t>{122, 183}));
  EXPECT_TRUE(o.config.faults.impossibleTags);
  EXPECT_EQ(o.server.splitBytes, 8);
  EXPECT_EQ(o.server.splitGap, std::chrono::milliseconds(3));
  // 1042 µs is ten bit times at 9600 baud: 10 / 9600 s is 1041.7 µs, rounded to 1042.
  EXPECT_EQ(o.server.byteTime, std::chrono::microseconds(1042));
  EXPECT_EQ(o.config.zone, "Atlantic/Canary");

  TSimProgramOptions m;
  ASSERT_TRUE(ParseSimOptions({"--other-address=1", "--future-tags", "--endless", "--gap=2024-03-11T23:00",
                               "--gap=2024-03-12 00:00", "--garble=2024-03-11T00:15", "--reply-delay=1100",
                               "--line-delay=300", "--retag=2024-03-11T08:30,2024-03-11T10:30", "--acd-alternate",
                               "--no-summer-flag"},
                              m, error))
      << error;
  EXPECT_EQ(m.config.faults.otherAddress.remaining, 1);
  EXPECT_EQ(m.config.faults.futureTags.remaining, -1);
  EXPECT_TRUE(m.config.faults.endless);
  // A date and time is accepted with either a T or a space between its date and its time.
  EXPECT_EQ(m.config.faults.gaps, (std::set<LocalSeconds>{test::Local(2024, 3, 11, 23), test::Local(2024, 3, 12)}));
  EXPECT_EQ(m.config.faults.garbleAt, test::Local(2024, 3, 11, 0, 15));
  // --garble without a count leaves two garbled replies.
  EXPECT_EQ(m.config.faults.garble.remaining, 2);
  EXPECT_EQ(m.server.replyDelay, std::chrono::milliseconds(1100));
  EXPECT_EQ(m.server.lineDelay, std::chrono::milliseconds(300));
  EXPECT_EQ(m.config.faults.retag,
            (std::map<LocalSeconds, LocalSeconds>{{test::Local(2024, 3, 11, 8, 30), test::Local(2024, 3, 11, 10, 30)}}));
  EXPECT_TRUE(m.config.faults.accessDemandAlternate);
  EXPECT_TRUE(m.config.faults.noSummerFlag);
  for (const char* bad : {"--gap=2024-02-30T00:00", "--garble=2024-03-11T00:15,0", "--reply-delay=-1", "--endless=1",
                          "--line-delay=x", "--retag=2024-03-11T08:30", "--acd-alternate=1"}) {
    TSimProgramOptions b;
    EXPECT_FALSE(ParseSimOptions({bad}, b, error)) << bad;
  }

  TSimProgramOptions d;
  // An empty argument list gives the defaults: TCP on port 0, no meters and no clock set.
  ASSERT_TRUE(ParseSimOptions({}, d, error));
  EXPECT_TRUE(d.server.tcp);
  EXPECT_EQ(d.server.port, 0);
  EXPECT_TRUE(d.config.meters.empty());
  EXPECT_FALSE(d.config.clock);
}

}  // namespace
}  // namespace calv::metersim
