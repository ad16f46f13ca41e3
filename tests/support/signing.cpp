// Key pairs and signatures made by the openssl program, started directly (no shell).

#include "signing.h"

#include <stdexcept>
#include <vector>

#include "test_support.h"
#include "util/process.h"

namespace test_support {

namespace {

// Puts the program name in front, so args[1] in the message is the subcommand, such as "genpkey";
// the list passed in must not be empty. A failed run becomes an exception, so callers can go
// straight on to the file it wrote.
void openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  if (!appmeter::run_program(args, std::chrono::seconds(30)).ok()) {
    throw std::runtime_error("openssl " + args[1] + " failed");
  }
}

}  // namespace

SigningKey::SigningKey(const std::filesystem::path& dir, const std::string& name, Kind kind)
    : kind_(kind), dir_(dir), private_(dir / (name + ".key")), public_(dir / (name + ".pub")) {
  switch (kind) {
    case Kind::kEd25519:
      openssl({"genpkey", "-algorithm", "ed25519", "-out", private_.string()});
      break;
    case Kind::kP256:
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
               private_.string()});
      break;
    case Kind::kP384:
      openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out",
               private_.string()});
      break;
    case Kind::kRsa:
      openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
               private_.string()});
      break;
  }
  // Reads the private key file written above, so it has to come after the switch; the step is the
  // same for the four kinds.
  openssl({"pkey", "-in", private_.string(), "-pubout", "-out", public_.string()});
}

std::string SigningKey::sign(const std::filesystem::path& file) const {
  const std::filesystem::path out = dir_ / (file.filename().string() + ".sig.tmp");
  // Ed25519 does its own hashing and takes the raw bytes, while RSA and both EC kinds, P-384
  // included, sign a SHA-256 digest.
  if (kind_ == Kind::kEd25519) {
    openssl({"pkeyutl", "-sign", "-inkey", private_.string(), "-rawin", "-in", file.string(),
             "-out", out.string()});
  } else {
    openssl({"dgst", "-sha256", "-sign", private_.string(), "-out", out.string(), file.string()});
  }
  // The signature is binary and may hold zero bytes, which std::string keeps.
  std::string sig = read_file(out);
  std::filesystem::remove(out);
  return sig;
}

}  // namespace test_support
