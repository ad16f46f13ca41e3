// The daemon as the tests run it: the same start-up, with the configuration file named on the
// command line so each test can give a daemon of its own.

#include <cstdio>

#include "daemon/daemon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG_FILE\n", argv[0]);
    return 64;
  }
  return appmeter::daemon_main(argv[1]);
}
