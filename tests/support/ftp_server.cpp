/*
 * Starts a Python FTP server as a child process with its standard input and output on two pipes.
 * The password goes in through the first, and the port number comes back through the second. The
 * constructor returns once that number is read, so port() and url() are valid from then on; the
 * destructor ends the child and collects it.
 */
#include "ftp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace test_support {

FtpServer::FtpServer(const std::filesystem::path& root, const std::string& user,
                     const std::string& password) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string script = std::string(APPMETERD_SOURCE_DIR) + "/tests/support/ftp_server.py";
  std::string root_s = root.string();
  char python[] = "/usr/bin/python3";
  // The folder and the user name are arguments, but the password is not, since command lines can
  // be seen in the process list.
  char* argv[] = {python, script.data(), root_s.data(), const_cast<char*>(user.c_str()), nullptr};
  int rc = posix_spawn(&pid_, python, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // The parent must drop its copy of the write end. If it kept it, a child that died early would
  // never cause end of file, and the read of the port below would wait for ever.
  close(out[1]);
  if (rc != 0) throw std::runtime_error("cannot start the FTP server");
  std::string line = password + "\n";
  if (write(in[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot pass the password");
  }
  close(in[1]);
  FILE* f = fdopen(out[0], "r");
  if (f == nullptr || std::fscanf(f, "%d", &port_) != 1) {
    if (f) std::fclose(f);
    throw std::runtime_error("the FTP server did not start");
  }
  std::fclose(f);
}

FtpServer::~FtpServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
  }
}

}  // namespace test_support
