// Release signing as an integrator does it, with the openssl command line and the lines that
// docs/board.md gives: a key pair made in a folder, release archives signed with it.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

class SigningKey {
 public:
  enum class Kind { kEd25519, kP256, kP384, kRsa };
  // Makes a key pair of this kind in `dir`: <name>.key (private) and <name>.pub (public, PEM).
  // Throws when openssl fails.
  SigningKey(const std::filesystem::path& dir, const std::string& name, Kind kind);

  const std::filesystem::path& private_key() const { return private_; }
  const std::filesystem::path& public_key() const { return public_; }
  // The detached signature of the file's bytes (Ed25519: `openssl pkeyutl -sign -rawin`; the
  // others `openssl dgst -sha256 -sign`). Throws when openssl fails.
  std::string sign(const std::filesystem::path& file) const;

 private:
  Kind kind_;
  std::filesystem::path dir_, private_, public_;
};

}  // namespace test_support
