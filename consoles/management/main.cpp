/*
 * Starts the management program by handing its arguments to RunProgram and returning its exit
 * code.
 */
#include "management/program.h"

int main(int argc, char** argv) { return calv::mgmt::RunProgram(argc, argv); }
