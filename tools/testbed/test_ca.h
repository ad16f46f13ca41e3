// A throw-away certificate authority for HTTPS stand-ins, made at run time with the openssl
// command-line program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testbed {

// A CA certificate and one server certificate it signed, with the server's private key; all
// PEM files in the folder given to create(). Clients trust ca_file; the server uses cert_file
// and key_file (TlsFiles{cert_file, key_file}).
struct TestCa {
  // Creates the folder if needed and writes ca.pem, ca.key, server.pem and server.key into it
  // (plus the openssl configuration and log files it used). The server certificate's
  // subjectAltName lists every name: numeric IPv4/IPv6 addresses as IP entries, anything else as
  // DNS names; its subject CN is the first name. Both certificates are EC P-256, SHA-256, valid
  // from now for 7 days. Throws std::runtime_error when a name holds characters that do not
  // belong in a host name or address, when names is empty, or when openssl fails (with its
  // messages). With `expired`, the server certificate's validity ended a day before it began
  // (a moment ago): a client must refuse it as expired, while the CA stays valid.
  static TestCa create(const std::filesystem::path& dir, const std::vector<std::string>& names,
                       bool expired = false);

  std::string ca_file, cert_file, key_file;
  std::string ca_key_file;
};

}  // namespace testbed
