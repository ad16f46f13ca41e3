// appmeterd: the daemon takes no arguments; its configuration file's path is fixed at build time.

#include "daemon/daemon.h"

int main() {
  return appmeter::daemon_main(APPMETERD_CONFIG_FILE);
}
