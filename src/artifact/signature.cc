#include "artifact/signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "hex.h"
#include "outside_text.h"
#include "posix/file.h"

namespace corvanix {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Large enough that a read costs little against hashing it, small enough to stay in cache.
constexpr size_t kChunk = size_t{256} * 1024;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

bool isBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Exactly N bytes in standard base64 with its padding, nothing else: EVP_DecodeBlock itself
// skips surrounding blanks and counts padding as zero bytes, so length and alphabet are
// checked first.
template <size_t N>
bool decodeBase64(std::string_view text, std::array<unsigned char, N>& out) {
  constexpr size_t kEncoded = (N + 2) / 3 * 4;
  constexpr size_t kPadding = (3 - N % 3) % 3;
  if (text.size() != kEncoded) return false;
  for (size_t i = 0; i < kEncoded; ++i) {
    if (i < kEncoded - kPadding ? !isBase64Digit(text[i]) : text[i] != '=') return false;
  }
  unsigned char decoded[kEncoded / 4 * 3];
  const int n = EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(kEncoded));
  if (n != static_cast<int>(sizeof decoded)) return false;
  std::memcpy(out.data(), decoded, N);
  return true;
}

// minisign reads each of the four lines with one fgets call into a buffer of its own; these
// are the most bytes each call takes, its LF included.
constexpr size_t kUntrustedLineMax = 1023;
constexpr size_t kSignatureLineMax = 102;
constexpr size_t kTrustedLineMax = 8191;
constexpr size_t kGlobalSignatureLineMax = 89;

// One line of a signature file, read as minisign reads it.
struct Line {
  std::string_view text;  // up to its first NUL, CR or LF: what minisign goes on with
  size_t bytes = 0;       // read, its LF included
  bool hasNul = false;
  bool ended = false;  // its LF came within the bytes read
};

// The next line of `rest`: at most `max` bytes, through its first LF. `rest` moves past
// them. What follows a NUL, and a CR with all after it, is no part of the line's text.
Line nextLine(std::string_view& rest, size_t max) {
  Line line;
  const size_t lf = rest.substr(0, max).find('\n');
  line.ended = lf != std::string_view::npos;
  const std::string_view raw = rest.substr(0, line.ended ? lf + 1 : max);
  rest.remove_prefix(raw.size());
  line.bytes = raw.size();
  line.hasNul = raw.find('\0') != std::string_view::npos;
  line.text = raw.substr(0, raw.find_first_of(std::string_view("\0\r\n", 3)));
  return line;
}

bool ed25519Verify(const PublicKey& key, const unsigned char* signature,
                   const unsigned char* message, size_t size) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
  // A refused signature leaves a reason in OpenSSL's queue; no later call should find it.
  ERR_clear_error();
  return ok;
}

Result<std::array<unsigned char, 64>> blake2b512(const std::string& path) {
  // The installed binary is hashed too, and anything may stand in its place.
  auto opened = openRegularFile(path, O_RDONLY);
  if (opened.error) return {{}, opened.error};
  const int fd = opened.value.get();
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) {
    return {{}, Error::withText("blake2b512: cannot initialise digest")};
  }
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  for (;;) {
    auto got = readSome(fd, buffer.get(), kChunk, path);
    if (got.error) return {{}, got.error};
    if (got.value == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), got.value) != 1) {
      return {{}, Error::withText("blake2b512: digest update failed")};
    }
  }
  std::array<unsigned char, 64> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return {{}, Error::withText("blake2b512: digest final failed")};
  }
  return {digest, Error()};
}

}  // namespace

Result<PublicKey> parsePublicKey(std::string_view base64) {
  std::array<unsigned char, 42> raw{};
  if (!decodeBase64(base64, raw)) return {{}, Error::withText("malformed public key")};
  if (raw[0] != 'E' || raw[1] != 'd') {
    return {{}, Error::withText("not an Ed25519 public key")};
  }
  PublicKey key;
  std::memcpy(key.id.data(), raw.data() + 2, key.id.size());
  std::memcpy(key.key.data(), raw.data() + 10, key.key.size());
  return {key, Error()};
}

Result<std::vector<PublicKey>> parseTrustedKeys(std::string_view list) {
  std::vector<PublicKey> keys;
  size_t pos = 0;
  while ((pos = list.find_first_not_of(' ', pos)) != std::string_view::npos) {
    const size_t end = std::min(list.find(' ', pos), list.size());
    auto key = parsePublicKey(list.substr(pos, end - pos));
    if (key.error) {
      return {{},
              Error::withText("trusted key " + std::to_string(keys.size() + 1) + ": " +
                              key.error.text())};
    }
    keys.push_back(key.value);
    pos = end;
  }
  return {keys, Error()};
}

Result<SignatureFile> parseSignatureFile(std::string_view text) {
  auto fail = [](const std::string& what) {
    return Result<SignatureFile>{{}, Error::withText("malformed signature file: " + what)};
  };
  // The first three lines must end in an LF within minisign's buffer, with no NUL before it
  // (minisign would read the line as cut there, with no LF).
  auto unended = [&](const Line& line, const char* ordinal, size_t max) {
    if (line.hasNul) return fail(std::string(ordinal) + " line holds a NUL byte");
    if (line.bytes < max) {
      return fail(std::string(ordinal) + " line has no line feed");
    }
    return fail(std::string(ordinal) + " line is longer than " + std::to_string(max - 1) +
                " bytes");
  };
  if (text.empty()) return fail("empty");
  SignatureFile sig;
  const Line untrusted = nextLine(text, kUntrustedLineMax);
  if (!untrusted.text.starts_with(kUntrustedPrefix)) {
    return fail("first line is not an untrusted comment");
  }
  if (!untrusted.ended || untrusted.hasNul) return unended(untrusted, "first", kUntrustedLineMax);
  const Line signature = nextLine(text, kSignatureLineMax);
  std::array<unsigned char, 74> raw{};
  if (!decodeBase64(signature.text, raw)) return fail("second line is not a base64 signature");
  if (!signature.ended || signature.hasNul) {
    return unended(signature, "second", kSignatureLineMax);
  }
  std::memcpy(sig.algorithm.data(), raw.data(), 2);
  std::memcpy(sig.keyId.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  const Line trusted = nextLine(text, kTrustedLineMax);
  if (!trusted.text.starts_with(kTrustedPrefix)) return fail("third line is not a trusted comment");
  if (!trusted.ended || trusted.hasNul) return unended(trusted, "third", kTrustedLineMax);
  sig.trustedComment = trusted.text.substr(kTrustedPrefix.size());
  // Only the start of the fourth line is read, and nothing after it.
  const Line global = nextLine(text, kGlobalSignatureLineMax);
  if (!decodeBase64(global.text, sig.globalSignature)) {
    return fail("fourth line is not a base64 global signature");
  }
  return {sig, Error()};
}

std::string keyIdText(const KeyId& id) {
  // Stored little-endian; shown most significant byte first.
  std::string hex;
  for (size_t i = id.size(); i-- > 0;) appendHex(hex, id[i], HexCase::kUpper);
  // minisign prints the ID as a number, without leading zeros; an administrator compares
  // what we log with what it printed.
  const size_t first = hex.find_first_not_of('0');
  return first == std::string::npos ? "0" : hex.substr(first);
}

namespace {
// The checks of verifyFileSignature, with the file's digest from `digestOf`, asked for only
// once the signature and its key pass, so that a refused signature costs no pass over a file.
template <typename DigestOf>
Result<VerifiedSignature> verifySignature(std::string_view signatureFile,
                                          std::string_view trustedKeys, const std::string& path,
                                          DigestOf digestOf) {
  auto fail = [](std::string text) {
    return Result<VerifiedSignature>{{}, Error::withText(std::move(text))};
  };
  auto keys = parseTrustedKeys(trustedKeys);
  if (keys.error) return {{}, keys.error};
  auto sig = parseSignatureFile(signatureFile);
  if (sig.error) return {{}, sig.error};
  const SignatureFile& s = sig.value;
  if (s.algorithm[0] == 'E' && s.algorithm[1] == 'd') {
    // It signs the whole file at once, which would have to be held in memory to check.
    return fail("legacy signature (algorithm Ed) refused: sign with a prehashed signature");
  }
  if (s.algorithm[0] != 'E' || s.algorithm[1] != 'D') return fail("unknown signature algorithm");
  const std::string id = keyIdText(s.keyId);
  const PublicKey* key = nullptr;
  for (const auto& k : keys.value) {
    if (k.id == s.keyId) key = &k;
  }
  if (key == nullptr) return fail("key " + id + " is not trusted");

  auto digest = digestOf();
  if (digest.error) return {{}, digest.error};
  if (!ed25519Verify(*key, s.signature.data(), digest.value.data(), digest.value.size())) {
    return fail(path + " does not match the signature of key " + id);
  }
  std::string signedComment(s.signature.begin(), s.signature.end());
  signedComment += s.trustedComment;
  if (!ed25519Verify(*key, s.globalSignature.data(),
                     reinterpret_cast<const unsigned char*>(signedComment.data()),
                     signedComment.size())) {
    return fail("trusted comment does not match the signature of key " + id);
  }
  return {{id, s.trustedComment}, Error()};
}
}  // namespace

Result<VerifiedSignature> verifyFileSignature(const std::string& path,
                                              std::string_view signatureFile,
                                              std::string_view trustedKeys) {
  return verifySignature(signatureFile, trustedKeys, path, [&] { return blake2b512(path); });
}

Result<VerifiedSignature> verifyPrehashedSignature(const Digest512& prehash,
                                                   const std::string& name,
                                                   std::string_view signatureFile,
                                                   std::string_view trustedKeys) {
  return verifySignature(signatureFile, trustedKeys, name, [&] {
    return Result<Digest512>{prehash, Error()};
  });
}

Result<SignedFileFields> parseSignedFileFields(std::string_view trustedComment) {
  constexpr std::string_view kAdvice = ": sign with minisign's default trusted comment (no -t)";
  auto fail = [&](std::string_view what) {
    return Result<SignedFileFields>{
        {}, Error::withText("trusted comment has " + std::string(what) + std::string(kAdvice))};
  };
  constexpr std::string_view kTimestamp = "timestamp:";
  constexpr std::string_view kFile = "file:";
  const std::string_view malformed = "a malformed timestamp or file field";
  SignedFileFields fields;
  bool timestamp = false;
  bool file = false;
  std::string_view rest = trustedComment;
  for (bool more = true; more;) {
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    more = tab != std::string_view::npos;
    if (more) rest.remove_prefix(tab + 1);
    if (field.starts_with(kTimestamp)) {
      const std::string_view digits = field.substr(kTimestamp.size());
      const char* end = digits.data() + digits.size();
      // from_chars alone would take a sign; only digits are a time minisign wrote.
      if (timestamp || digits.empty() ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return fail(malformed);
      }
      const auto read = std::from_chars(digits.data(), end, fields.timestamp);
      if (read.ec != std::errc() || read.ptr != end) return fail(malformed);
      timestamp = true;
    } else if (field.starts_with(kFile)) {
      if (file || field.size() == kFile.size()) return fail(malformed);
      fields.file = field.substr(kFile.size());
      file = true;
    } else if (field != "hashed") {
      if (!fields.other.empty()) fields.other += '\t';
      fields.other += field;
    }
  }
  if (!timestamp || !file) return fail("no timestamp and file fields");
  return {std::move(fields), Error()};
}

std::string utcTimeText(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc;
  char text[64];
  if (::gmtime_r(&t, &utc) == nullptr ||
      ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) == 0) {
    // Past the calendar's range: the number is still exact.
    return std::to_string(seconds) + " s after 1970-01-01 UTC";
  }
  return text;
}

std::string signedFileText(const SignedFileFields& fields) {
  std::string text =
      "signed " + utcTimeText(fields.timestamp) + " for " + printableText(fields.file);
  if (!fields.other.empty()) text += ", comment: " + printableText(fields.other);
  return text;
}

}  // namespace corvanix
