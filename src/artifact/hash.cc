#include "artifact/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "sys/file.h"

namespace corvanix {

namespace {
// Large enough that a read costs little against hashing it, small enough to stay in cache.
constexpr size_t kChunk = size_t{256} * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string toHex(const unsigned char* digest, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{size} * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 0xf]);
  }
  return hex;
}
}  // namespace

Result<std::string> getHash(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return {"", opened.error};
  const int fd = opened.value.get();

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return {"", Error::withText("sha256: cannot initialise digest")};
  }
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    auto got = readSome(fd, buffer.data(), buffer.size(), path);
    if (got.error) return {"", got.error};
    if (got.value == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), got.value) != 1) {
      return {"", Error::withText("sha256: digest update failed")};
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return {"", Error::withText("sha256: digest final failed")};
  }
  return {toHex(digest, size), Error()};
}

}  // namespace corvanix
