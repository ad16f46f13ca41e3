// The throw-away certificate authority: three runs of openssl, each started directly with an
// argument list (no shell), its messages kept in a log file beside the certificates.

#include "testbed/test_ca.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

// Builds a small certificate chain in one folder. The names are checked and turned into a
// subjectAltName list, two configuration files are written, and then openssl makes a self-signed
// CA, a server key with its signing request, and the signed server certificate. The order is
// fixed, because the last run reads files made by the first two. A failing step throws and leaves
// the files written so far in the folder.
extern char** environ;

namespace testbed {
namespace {

// The limit for one run, not for all three together.
constexpr auto kOpensslPatience = std::chrono::seconds(60);
constexpr const char* kDays = "7";

bool is_ip_address(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Host names and numeric addresses only, so that a name can never change the configuration it
// is written into.
void check_name(const std::string& name) {
  bool ok = !name.empty() && name.size() <= 253;
  for (char c : name) {
    // ':' is needed for IPv6 and '*' for wildcard names. A comma would start another
    // subjectAltName entry and a line break another configuration line, so neither may be let in.
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':' || c == '*';
    ok = ok && allowed;
  }
  if (!ok) throw std::runtime_error("testbed: \"" + name + "\" is not a host name or address");
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("testbed: cannot write " + path.string());
}

// A file that cannot be opened gives an empty string, so the caller still reports the openssl
// failure itself.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs openssl with these arguments, standard input from /dev/null and both output streams into
// `log`; throws with the log's text when it fails or takes too long.
void run_openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
  std::vector<std::string> argv_text = {"openssl"};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so they are taken only once it has stopped growing and it
  // must outlive the spawn call.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the opening of descriptor 1. Sharing one open file lets both streams append in
  // turn instead of overwriting each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    throw std::runtime_error(std::string("testbed: cannot start openssl: ") + std::strerror(rc));
  }
  auto deadline = std::chrono::steady_clock::now() + kOpensslPatience;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, which falls through to the deadline check and
    // the short sleep, as an interrupted call does.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) throw std::runtime_error("testbed: waitpid for openssl failed");
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error("testbed: openssl " + args.front() + " took too long");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal counts as failure too, not just a nonzero exit code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("testbed: openssl " + args.front() + " failed: " + read_text(log));
  }
}

std::string random_serial() {
  std::random_device rd;
  // Starts at 1, so the serial is positive and never zero; 1 is written as 0x0000000000000001. The
  // CA has the same name each time, so random serials keep certificates from different calls
  // apart.
  std::uniform_int_distribution<uint64_t> d(1, (uint64_t{1} << 62));
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(d(rd)));
  return buf;
}

}  // namespace

TestCa TestCa::create(const std::filesystem::path& dir, const std::vector<std::string>& names,
                      bool expired) {
  if (names.empty()) throw std::runtime_error("testbed: a server certificate needs a name");
  std::string alt;
  for (const std::string& n : names) {
    check_name(n);
    if (!alt.empty()) alt += ",";
    alt += (is_ip_address(n) ? "IP:" : "DNS:") + n;
  }
  std::filesystem::create_directories(dir);
  TestCa ca;
  ca.ca_file = (dir / "ca.pem").string();
  ca.ca_key_file = (dir / "ca.key").string();
  ca.cert_file = (dir / "server.pem").string();
  ca.key_file = (dir / "server.key").string();
  const std::filesystem::path csr = dir / "server.csr";
  const std::filesystem::path log = dir / "openssl.log";
  const std::filesystem::path ca_conf = dir / "ca.cnf";
  const std::filesystem::path server_conf = dir / "server.cnf";

  // Configurations of our own, so the system's openssl.cnf adds nothing.
  write_text(ca_conf,
             "[req]\n"
             "distinguished_name = dn\n"
             "prompt = no\n"
             "x509_extensions = v3_ca\n"
             "[dn]\n"
             "CN = testbed test CA\n"
             "[v3_ca]\n"
             "basicConstraints = critical,CA:TRUE\n"
             "keyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n");
  // X.509 limits a common name to 64 characters. A longer name still stands in subjectAltName.
  std::string cn = names.front().size() <= 64 ? names.front() : std::string("testbed server");
  write_text(server_conf,
             "[req]\n"
             "distinguished_name = dn\n"
             "prompt = no\n"
             "[dn]\n"
             "CN = " +
                 cn +
                 "\n"
                 "[v3_server]\n"
                 "basicConstraints = critical,CA:FALSE\n"
                 "keyUsage = critical,digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage = serverAuth\n"
                 "subjectKeyIdentifier = hash\n"
                 "authorityKeyIdentifier = keyid\n"
                 "subjectAltName = " +
                 alt + "\n");

  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  run_openssl({"req", "-x509", "-new", "-config", ca_conf.string(), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-sha256", "-days", kDays, "-keyout",
               ca.ca_key_file, "-out", ca.ca_file},
              log);
  run_openssl({"req", "-new", "-config", server_conf.string(), "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-sha256", "-keyout", ca.key_file, "-out",
               csr.string()},
              log);
  // The v3_server section takes effect here, not in the request; without -extfile and -extensions
  // the certificate would lack its subjectAltName.
  run_openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.ca_file, "-CAkey", ca.ca_key_file,
               "-set_serial", random_serial(), "-sha256", "-days", expired ? "-1" : kDays,
               "-extfile", server_conf.string(), "-extensions", "v3_server", "-out", ca.cert_file},
              log);
  return ca;
}

}  // namespace testbed
