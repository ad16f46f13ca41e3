// A real FTP server (Debian's pyftpdlib, run with /usr/bin/python3) on a free loopback port,
// serving a folder to one user. Stopped when the object goes out of scope.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace test_support {

class FtpServer {
 public:
  FtpServer(const std::filesystem::path& root, const std::string& user,
            const std::string& password);
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "ftp://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace test_support
