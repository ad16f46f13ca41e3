// Detached signatures of release files, checked with OpenSSL's libcrypto (no cryptography of our
// own): the public key is a PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) of one of two kinds.
//   Ed25519:      the signature is the 64 raw bytes of PureEdDSA over the file's bytes
//                 (`openssl pkeyutl -sign -rawin`).
//   ECDSA P-256:  the signature is the DER-encoded ECDSA-Sig-Value over the SHA-256 digest of
//                 the file's bytes (`openssl dgst -sha256 -sign`).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace appmeter {

// A public key's PEM text is short (Ed25519 113 bytes, P-256 178): a longer file is no key.
inline constexpr size_t kMaxPublicKeyFile = 16 * 1024;
// Neither kind of signature comes near this; a longer file is not a signature.
inline constexpr size_t kMaxSignatureFile = 512;

// Empty when `pem` holds a public key of an accepted kind; otherwise a few words on why not
// ("is not a PEM public key", "holds neither an Ed25519 nor an ECDSA P-256 key").
std::string public_key_problem(std::string_view pem);

// True only when `signature` is a valid signature of the bytes of the file at `path` under the
// public key in `pem`. False for every other case: a key that does not parse, a file that cannot
// be read, an empty or malformed signature, one over other bytes or by another key.
bool signature_verifies(std::string_view pem, const std::string& path, std::string_view signature);

}  // namespace appmeter
