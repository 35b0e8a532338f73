// calv-metersim: a simulated meter (the secondary station of the meter protocol) served
// over TCP and/or a pseudo-terminal until SIGINT or SIGTERM. See --help.

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/base_thread.h"
#include "metersim/options.h"

int main(int argc, char** argv) {
  using namespace calv::metersim;
  TSimProgramOptions opts;
  std::string error;
  if (!ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc), opts, error)) {
    std::cerr << "calv-metersim: " << error << "\n" << kSimUsage;
    return 1;
  }
  if (opts.help) {
    std::cout << kSimUsage;
    return 0;
  }
  if (opts.verbose) {
    opts.server.onExchange = [](const Bytes& request, const Bytes& reply) {
      std::cerr << ">> " << calv::TBaseThread::Debug_txt(request) << "\n<< "
                << (reply.empty() ? std::string("(silence)") : calv::TBaseThread::Debug_txt(reply)) << std::endl;
    };
  }

  // The server thread inherits the blocked signals, so only sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    TMeterSimServer server(opts.config, opts.server);
    if (!server.Start(&error)) {
      std::cerr << "calv-metersim: " << error << "\n";
      return 2;
    }
    std::cout << AddressLine(server, opts.server) << std::endl;
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::cerr << "calv-metersim: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
