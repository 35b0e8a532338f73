/*
 * Hands the arguments after the program name to the service host.
 */
#include <string>
#include <vector>

#include "host/service_host.h"

int main(int argc, char** argv) {
  return calv::RunServiceProgram(std::vector<std::string>(argv + 1, argv + argc));
}
