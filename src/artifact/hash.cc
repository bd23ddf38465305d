#include "artifact/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <vector>

#include "hex.h"
#include "posix/file.h"

namespace corvanix {

namespace {
// Large enough that a read costs little against hashing it, small enough to stay in cache.
constexpr size_t kChunk = size_t{256} * 1024;
}  // namespace

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1) {
    error_ = Error::withText("sha256: cannot initialise digest");
  }
}

Sha256::~Sha256() = default;

Error Sha256::update(const void* data, size_t size) {
  if (error_) return error_;
  if (EVP_DigestUpdate(ctx_->md.get(), data, size) != 1) {
    error_ = Error::withText("sha256: digest update failed");
  }
  return error_;
}

Result<std::string> Sha256::finish() {
  if (error_) return {"", error_};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), digest, &size) != 1) {
    error_ = Error::withText("sha256: digest final failed");
    return {"", error_};
  }
  return {hexText({digest, size}), Error()};
}

Result<std::string> getHash(const std::string& path) {
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return {"", opened.error};
  const int fd = opened.value.get();

  Sha256 sha;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    auto got = readSome(fd, buffer.data(), buffer.size(), path);
    if (got.error) return {"", got.error};
    if (got.value == 0) break;
    if (Error e = sha.update(buffer.data(), got.value)) return {"", e};
  }
  return sha.finish();
}

}  // namespace corvanix
