// Checking a detached signature over a file with libcrypto's EVP_DigestVerify.

#include "util/signature.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "util/unique_file.h"

namespace appmeter {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// A read-only mapping of a whole file, released with its scope. An empty file maps nothing and
// reads as zero bytes.
class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (static_cast<uint64_t>(st.st_size) > SIZE_MAX / 2) return;
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) {
      ok_ = true;
      return;
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const unsigned char*>(p);
    ok_ = true;
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return ok_; }
  const unsigned char* data() const { return data_ != nullptr ? data_ : &kEmpty; }
  size_t size() const { return size_; }

 private:
  static constexpr unsigned char kEmpty = 0;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = false;
};

UniquePkey read_public_key(std::string_view pem) {
  if (pem.empty() || pem.size() > kMaxPublicKeyFile) return nullptr;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  UniquePkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  return key;
}

bool is_p256(EVP_PKEY* key) {
  char name[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_X9_62_prime256v1;
}

// The digest the key's kind signs with: none for Ed25519 (it hashes by itself), SHA-256 for
// ECDSA P-256. False for any other kind of key.
bool digest_for(EVP_PKEY* key, const EVP_MD*& md) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
      md = nullptr;
      return true;
    case EVP_PKEY_EC:
      md = EVP_sha256();
      return is_p256(key);
  }
  return false;
}

}  // namespace

std::string public_key_problem(std::string_view pem) {
  UniquePkey key = read_public_key(pem);
  ERR_clear_error();
  if (!key) return "is not a PEM public key";
  const EVP_MD* md = nullptr;
  if (!digest_for(key.get(), md)) return "holds neither an Ed25519 nor an ECDSA P-256 key";
  return {};
}

bool signature_verifies(std::string_view pem, const std::string& path, std::string_view signature) {
  UniquePkey key = read_public_key(pem);
  const EVP_MD* md = nullptr;
  bool good = false;
  if (key && digest_for(key.get(), md) && !signature.empty() &&
      signature.size() <= kMaxSignatureFile) {
    MappedFile file(path);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (file.ok() && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) == 1) {
      // 1 is a valid signature; 0 a wrong one; below 0 a malformed one.
      good = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                              signature.size(), file.data(), file.size()) == 1;
    }
  }
  ERR_clear_error();  // a refusal leaves nothing queued on this thread
  return good;
}

}  // namespace appmeter
