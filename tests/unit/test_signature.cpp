// Detached signatures over a file, checked with libcrypto against keys and signatures that the
// openssl program made: the kinds of key accepted, and every way a signature can be wrong.

#include "util/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "signing.h"
#include "test_support.h"

namespace appmeter {
namespace {

using test_support::read_file;
using test_support::SigningKey;
using test_support::TempDir;
using test_support::write_file;
using Kind = SigningKey::Kind;

TEST(Signature, OnlyPemPublicKeysOfEd25519AndP256AreAccepted) {
  TempDir dir;
  struct Case {
    const char* legend;
    Kind kind;
    bool private_file;  // give the private key's file instead of the public one
    // The exact text expected from public_key_problem; empty means that the key is accepted.
    std::string problem;
  } cases[] = {
      {"Ed25519 public key", Kind::kEd25519, false, ""},
      {"ECDSA P-256 public key", Kind::kP256, false, ""},
      {"ECDSA P-384 public key", Kind::kP384, false,
       "holds neither an Ed25519 nor an ECDSA P-256 key"},
      {"RSA public key", Kind::kRsa, false, "holds neither an Ed25519 nor an ECDSA P-256 key"},
      {"the private key by mistake", Kind::kEd25519, true, "is not a PEM public key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases share one folder, so the counter gives each key files of its own: k0, k1 and so
    // on.
    SigningKey key(dir.path(), "k" + std::to_string(n++), c.kind);
    std::string pem = read_file(c.private_file ? key.private_key() : key.public_key());
    EXPECT_EQ(public_key_problem(pem), c.problem) << c.legend;
  }
  // Nothing at all, text without PEM markers, proper markers around a body that is no key, and a
  // text one byte over the size limit. They all get the same answer as a private key.
  for (std::string garbage : {std::string(), std::string("not a key"),
                              std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC "
                                          "KEY-----\n"),
                              std::string(kMaxPublicKeyFile + 1, 'A')}) {
    // Only the first 40 characters go into the message, as the last text is longer than a key file
    // may be.
    EXPECT_EQ(public_key_problem(garbage), "is not a PEM public key") << garbage.substr(0, 40);
  }
}

TEST(Signature, VerifiesOnlyTheSignersSignatureOverTheSameBytes) {
  TempDir dir;
  write_file(dir / "a.zip", std::string(5000, 'a') + "release");
  // Same length as a.zip and the same ending, so only the content tells the two files apart.
  write_file(dir / "b.zip", std::string(5000, 'b') + "release");
  write_file(dir / "empty.zip", "");
  for (Kind kind : {Kind::kEd25519, Kind::kP256}) {
    // Both kinds use the names "signer" and "other" in the same folder, which is why the private
    // keys are removed at the end of each turn.
    SigningKey signer(dir.path(), "signer", kind);
    SigningKey other(dir.path(), "other", kind);
    const std::string pem = read_file(signer.public_key());
    const std::string good = signer.sign(dir / "a.zip");
    std::string flipped = good;
    // Flips the lowest bit of the middle byte and keeps the length, so a check of the size alone
    // would not catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    struct Case {
      const char* legend;
      std::string file;
      // The garbage entry is 64 bytes, the length of a real Ed25519 signature, so for that kind it
      // must fail on its content.
      std::string signature;
      bool verifies;
    } cases[] = {
        {"the signer's signature of the file", "a.zip", good, true},
        {"an empty file", "empty.zip", good, false},
        {"the signature of another file", "a.zip", signer.sign(dir / "b.zip"), false},
        {"another signer's signature", "a.zip", other.sign(dir / "a.zip"), false},
        {"one bit of the signature changed", "a.zip", flipped, false},
        {"the signature cut short", "a.zip", good.substr(0, good.size() - 1), false},
        {"the signature with a byte more", "a.zip", good + "x", false},
        {"an empty signature", "a.zip", "", false},
        {"garbage", "a.zip", std::string(64, '\x5a'), false},
        {"longer than any signature", "a.zip", std::string(kMaxSignatureFile + 1, '0'), false},
        {"no such file", "missing.zip", good, false},
        {"a folder, not a file", ".", good, false},
    };
    for (const Case& c : cases) {
      // A missing file and a folder must give a plain false like a wrong signature, not an
      // exception, which would fail the test.
      EXPECT_EQ(signature_verifies(pem, (dir / c.file).string(), c.signature), c.verifies)
          << c.legend << (kind == Kind::kEd25519 ? " (Ed25519)" : " (P-256)");
    }
    // The file changed after signing.
    write_file(dir / "c.zip", std::string(5000, 'a') + "release");
    // Signed before the file is written again; the other way round, the signature would match the
    // new content.
    std::string sig_c = signer.sign(dir / "c.zip");
    // One letter differs, in the last of 5007 bytes, so a check that stopped before the end of the
    // file would wrongly pass it.
    write_file(dir / "c.zip", std::string(5000, 'a') + "releasE");
    EXPECT_FALSE(signature_verifies(pem, (dir / "c.zip").string(), sig_c));
    // A key that does not parse verifies nothing.
    EXPECT_FALSE(signature_verifies("garbage", (dir / "a.zip").string(), good));
    std::filesystem::remove(signer.private_key());
    std::filesystem::remove(other.private_key());
  }
}

}  // namespace
}  // namespace appmeter
