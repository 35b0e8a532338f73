#include "host/service_host.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <syslog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/main_thread.h"
#include "host/log_file.h"
#include "host/main_service.h"
#include "host/settings.h"

namespace calv {

namespace {

bool HasSwitch(const std::vector<std::string>& args, const std::string& name) {
  for (const auto& a : args) {
    std::string s = a;
    while (!s.empty() && (s[0] == '-' || s[0] == '/')) s.erase(0, 1);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    if (s == name) return true;
  }
  return false;
}

void ReportFailure(const std::string& what) {
  openlog("Calvastro3", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "%s", what.c_str());
  closelog();
}

// The identifier names the unit file, so it must be a unit name systemd takes (letters,
// digits, ":", "-", "_" and "."; "@" would make it a template) and a plain file name inside
// the folder.
bool UnitNameAllowed(const std::string& id, bool silent) {
  constexpr size_t kMaxUnitName = 255 - 8;  // room for ".service"
  const bool charsOk = std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '-' || c == '_' || c == '.';
  });
  const bool ok = !id.empty() && id.size() <= kMaxUnitName && charsOk && id[0] != '.' &&
                  id.find("..") == std::string::npos;
  if (!ok && !silent) {
    std::fprintf(stderr,
                 "Service identifier \"%s\" cannot name a systemd unit: it must be 1 to %zu letters, digits, \":\", "
                 "\"-\", \"_\" or \".\", not start with \".\" nor hold \"..\"\n",
                 id.c_str(), kMaxUnitName);
  }
  return ok;
}

int Install(const std::string& id, const std::string& exe, bool silent) {
  if (!UnitNameAllowed(id, silent)) return 1;
  const std::string path = SystemdUnitDir() + "/" + id + ".service";
  std::error_code ec;
  std::filesystem::create_directories(SystemdUnitDir(), ec);
  std::ofstream out(path, std::ios::trunc);
  out << SystemdUnitText(id, exe);
  out.close();
  if (!out) {
    if (!silent) std::fprintf(stderr, "Service %s could not be installed: cannot write %s\n", id.c_str(), path.c_str());
    return 1;
  }
  if (!silent) std::printf("Service %s installed successfully (%s)\n", id.c_str(), path.c_str());
  return 0;
}

int Uninstall(const std::string& id, bool silent) {
  if (!UnitNameAllowed(id, silent)) return 1;
  const std::string path = SystemdUnitDir() + "/" + id + ".service";
  std::error_code ec;
  if (!std::filesystem::remove(path, ec)) {
    if (!silent) std::fprintf(stderr, "Service %s could not be uninstalled: %s not found\n", id.c_str(), path.c_str());
    return 1;
  }
  if (!silent) std::printf("Service %s uninstalled successfully\n", id.c_str());
  return 0;
}

}  // namespace

std::string ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string SystemdUnitDir() {
  const char* dir = std::getenv("CALV_SYSTEMD_UNIT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/etc/systemd/system";
}

std::string SystemdUnitText(const std::string& serviceId, const std::string& programPath) {
  return "[Unit]\n"
         "Description=" + serviceId + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + programPath + "\n"
         "WorkingDirectory=" + ExtractFileDir(programPath) + "\n"
         "KillSignal=SIGTERM\n"
         "TimeoutStopSec=120\n"
         "Restart=on-failure\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

int RunServiceProgram(const std::vector<std::string>& args) {
  const std::string exe = ProgramPath();
  const bool silent = HasSwitch(args, "SILENT");
  if (HasSwitch(args, "INSTALL") || HasSwitch(args, "UNINSTALL")) {
    TSysConfig sys;
    sys.ExeName = exe;
    sys.IniName = ChangeFileExt(exe, ".ini");
    ReadServiceID(sys);
    return HasSwitch(args, "INSTALL") ? Install(sys.ServiceID, exe, silent) : Uninstall(sys.ServiceID, silent);
  }

  // Every connection holds a socket or a device, its state file and its wake signal, so a
  // large plant park needs more descriptors than the usual soft limit of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The stop signals are taken by the control thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  MainThread& main = MainThread::Instance();
  main.BindToCurrentThread();
  auto service = std::make_unique<TMainService>(exe);
  MainService = service.get();

  // A service that cannot go on stops like a signalled one, and the process then reports the
  // failure, so systemd starts it again (Restart=on-failure).
  std::atomic<bool> failed{false};
  const auto fail = [&failed] {
    failed.store(true);
    ::kill(::getpid(), SIGTERM);
  };
  service->SetFatalHandler(fail);

  std::thread control([&] {
    // Nothing ever joins this thread from the main thread, so its hand-offs wait their turn
    // even while an operation waits.
    try {
      main.Synchronize([&] { service->ServiceIsStarting(); }, HandOff::Control);
    } catch (const std::exception& e) {
      const std::string reason = std::string("Service start failed: ") + e.what();
      ReportFailure(reason);
      AppendLogLine(ChangeFileExt(exe, ".log"), reason);
      fail();
    }
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A reload under way gives up at its next pause instead of running to its end first.
    service->RequestStop();
    try {
      main.Synchronize(
          [&] {
            service.reset();
            MainService = nullptr;
          },
          HandOff::Control);
    } catch (const std::exception& e) {
      ReportFailure(std::string("Service stop failed: ") + e.what());
      failed.store(true);
    }
    main.Quit();
  });
  main.Run();
  control.join();
  return failed.load() ? 1 : 0;
}

}  // namespace calv
