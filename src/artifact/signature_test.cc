/*
 * Checks the signature parser and verifier against minisign itself: keys and signatures are made
 * with minisign, and the verifier's answers are compared with fixed tables and with what `minisign
 * -V` says of the same bytes. The fixture keeps one directory and two key pairs for the whole
 * suite, while each test gets its own work directory for the files it signs and spoils. Most tests
 * are tables: a row signs or builds a signature text, alters it, and compares the exact error
 * text, where an empty text means success. Three further tests compare with minisign on
 * hand-edited, randomly mutated and stored signature files. The rest cover key IDs, the fields of
 * the trusted comment, time text and memory use on a large file.
 */
#include "artifact/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>

#include "minisign_support.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::MinisignKey;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Two keys and a signed file, all made once by minisign: key generation is the slow part.
class SignatureTest : public ::testing::Test {
 protected:
  // Made by the first test, not in SetUpTestSuite: a failure there would only skip tests.
  static void makeKeys() {
    // Each pointer has its own check, so when making the second key throws, the next test's SetUp
    // keeps the directory and the first key and tries only the second again. The directory must
    // come first, because both keys are made inside it.
    if (dir_ == nullptr) dir_ = new TempDir();
    if (first_ == nullptr)
      first_ = new MinisignKey(testing::makeMinisignKey(dir_->path(), "first"));
    if (second_ == nullptr) {
      second_ = new MinisignKey(testing::makeMinisignKey(dir_->path(), "second"));
    }
  }
  // An exception from minisign's key making becomes a fatal failure here, so the test body, which
  // dereferences first_ and second_, does not run with null pointers.
  void SetUp() override { ASSERT_NO_THROW(makeKeys()); }
  static void TearDownTestSuite() {
    // Reverse order of creation: the directory that holds the keys' files goes last. Deleting a
    // null pointer does nothing, so this also works when makeKeys() stopped halfway.
    delete second_;
    delete first_;
    delete dir_;
  }

  // Shared by all tests of the suite and owned by it until TearDownTestSuite. They are pointers so
  // that nothing is made before the first test's SetUp runs.
  static TempDir* dir_;
  static MinisignKey* first_;
  static MinisignKey* second_;
  // Not static: gtest builds a new fixture object for each test, so tests can reuse a name such as
  // "corvanix_amd64" without seeing each other's files.
  TempDir work_;
};
TempDir* SignatureTest::dir_ = nullptr;
MinisignKey* SignatureTest::first_ = nullptr;
MinisignKey* SignatureTest::second_ = nullptr;

// The test scripts' one reader of key IDs (support/minisign_key_id.sh) on a public key file:
// what it prints, or "refused" when it fails.
std::string scriptKeyId(const std::string& publicKeyFile) {
  // TEST_SUPPORT_DIR comes from the build, so the script is found whatever the working directory
  // is. Bash is started with an argument list, so the key file's path needs no quoting.
  testing::Child child(
      {"/bin/bash", std::string(TEST_SUPPORT_DIR) + "/minisign_key_id.sh", publicKeyFile});
  const std::string line = child.readLine();
  const int status = child.kill(0);  // no signal: only waits for its end
  // The printed line counts only after a normal exit with status 0. An exit with another status or
  // a death by signal gives "refused", even if something was printed before.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? line : "refused";
}

// A public key file as minisign writes one: key ID `id` in the key line, `shown` in the comment.
std::string publicKeyFile(const TempDir& dir, const KeyId& id, const std::string& shown) {
  // The decoded key line: 2 algorithm bytes, 8 of key ID at offset 2, then 32 of key at offset 10,
  // 42 in all. The key bytes stay zero but for the last one.
  std::array<unsigned char, 42> raw{'E', 'd'};
  std::copy(id.begin(), id.end(), raw.begin() + 2);
  raw[41] = 0x5a;
  // 42 bytes are 14 groups of 3, which encode to 14 * 4 = 56 characters without padding.
  // EVP_EncodeBlock adds a NUL, hence 57.
  unsigned char base64[57];
  EVP_EncodeBlock(base64, raw.data(), static_cast<int>(raw.size()));
  // The name is the same on each call, so a second call with the same directory overwrites the
  // file. Read it before asking for the next one.
  const std::string path = dir / "key.pub";
  // `shown` is written as given and not derived from `id`. That lets a caller build a file whose
  // comment and key line disagree, which the script must refuse.
  writeFile(path, "untrusted comment: minisign public key " + shown + "\n" +
                      reinterpret_cast<const char*>(base64) + "\n");
  return path;
}

// The ID passes through three readings that must agree: the one kept with the key when it was
// made, ours from the decoded key line, and the scripts' from the public key file.
TEST_F(SignatureTest, KeyIdIsShownAsMinisignShowsIt) {
  for (const MinisignKey* k : {first_, second_}) {
    auto key = parsePublicKey(k->publicKey);
    // Fatal, because the parsed value means nothing once there is an error.
    ASSERT_TRUE(key.error.ok()) << key.error.text();
    EXPECT_EQ(keyIdText(key.value.id), k->id);
  }
  EXPECT_EQ(scriptKeyId(*dir_ / "first.pub"), first_->id);
}

// The product's text and the test scripts' reading of a minisign.pub file agree.
TEST(KeyIdTextTest, AsANumberWithoutLeadingZeros) {
  TempDir dir;
  // IDs are listed in memory order, least significant byte first. E5 71 8C 1C E4 2A 1C 05 read
  // from its end is 051C2AE41C8C71E5, and dropping the leading zero gives 51C2AE41C8C71E5. An ID
  // of zero still shows one digit, "0".
  struct Case {
    const char* name;
    KeyId id;
    const char* want;
  } cases[] = {
      {"all digits", {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE}, "FEDCBA9876543210"},
      {"a leading zero digit", {0xE5, 0x71, 0x8C, 0x1C, 0xE4, 0x2A, 0x1C, 0x05}, "51C2AE41C8C71E5"},
      {"leading zero bytes", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "1"},
      {"zero", {}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keyIdText(c.id), c.want);
    // c.want is both the ID written into the file's comment and the expected output, so this also
    // shows that the script accepts a file whose two IDs agree.
    EXPECT_EQ(scriptKeyId(publicKeyFile(dir, c.id, c.want)), c.want);
  }
  // The ID of the "leading zero digit" case, whose right text is 51C2AE41C8C71E5. Each text below
  // departs from it in one way only: a kept leading zero, another last digit, lowercase letters.
  const KeyId id = {0xE5, 0x71, 0x8C, 0x1C, 0xE4, 0x2A, 0x1C, 0x05};
  // Not as minisign shows it, or not this key's ID: the scripts refuse to go on with it.
  EXPECT_EQ(scriptKeyId(publicKeyFile(dir, id, "051C2AE41C8C71E5")), "refused");
  EXPECT_EQ(scriptKeyId(publicKeyFile(dir, id, "51C2AE41C8C71E6")), "refused");
  EXPECT_EQ(scriptKeyId(publicKeyFile(dir, id, "51c2ae41c8c71e5")), "refused");
}

TEST_F(SignatureTest, PublicKeysAreParsedStrictly) {
  // 56 base64 characters for 42 bytes. The rows that swap one character for "*", "=" or a newline
  // keep that length, so a check of the length alone would let them through.
  const std::string good = first_->publicKey;
  struct Case {
    const char* name;
    std::string list;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one key", good, ""},
      {"two keys, extra spaces", " " + good + "  " + second_->publicKey + " ", ""},
      {"no keys at all", "", ""},
      {"one character short", good.substr(0, 55), "trusted key 1: malformed public key"},
      {"a character outside base64", good.substr(0, 55) + "*",
       "trusted key 1: malformed public key"},
      {"padding where none belongs", good.substr(0, 55) + "=",
       "trusted key 1: malformed public key"},
      {"a newline inside", good.substr(0, 28) + "\n" + good.substr(29),
       "trusted key 1: malformed public key"},
      {"the second key broken", good + " " + good.substr(1), "trusted key 2: malformed public key"},
      // "RW" decodes to "Ed"; anything else is another algorithm.
      {"not Ed25519", "AA" + good.substr(2), "trusted key 1: not an Ed25519 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = parseTrustedKeys(c.list);
    // An empty expected text stands for success. The list with no keys at all is such a case: the
    // parser accepts it, and it simply names no trusted key.
    EXPECT_EQ(keys.error.text(), c.error);
  }
  // Keys come back in list order: the second one in the text is at index 1. The error texts count
  // from 1, so the same key would be called "trusted key 2" there.
  auto two = parseTrustedKeys(good + " " + second_->publicKey);
  ASSERT_EQ(two.value.size(), 2u);
  EXPECT_EQ(keyIdText(two.value[1].id), second_->id);
}

// Byte offset of line `n` (from 0) of `text`.
size_t lineStart(const std::string& text, int n) {
  // Each round moves just past the next LF, so in a .minisig text 1 gives the start of the
  // signature line and 3 that of the global signature. The text must hold at least `n` LFs: on a
  // failed search npos + 1 wraps to 0 and the count starts over from the top.
  size_t pos = 0;
  while (n-- > 0) pos = text.find('\n', pos) + 1;
  return pos;
}

// Every row starts from a fresh, valid signature and spoils one thing at most, so the error it
// gets belongs to that one change. The texts are compared whole, including the key ID and the
// path.
TEST_F(SignatureTest, OnlyABuildATrustedKeySignedPasses) {
  const std::string file = work_ / "corvanix_amd64";
  // The two script lines take 23 bytes, so offset 150000, which one row changes, lies well inside
  // the run of x. Flipping its lowest bit turns that "x" into "y" and keeps the file's size.
  const std::string content = "#!/bin/sh\necho build 7\n" + std::string(300000, 'x');
  const std::string one = first_->publicKey;
  const std::string both = first_->publicKey + " " + second_->publicKey;
  using Change = std::function<void(std::string & signature)>;
  const Change none = [](std::string&) {};
  // Left open at the end: each row adds the ID of the key whose signature failed.
  const std::string mismatch = file + " does not match the signature of key ";
  struct Case {
    const char* name;
    std::string trusted;
    const MinisignKey* signer;
    bool legacy;
    // Runs after signing and before verifying. It may edit the signature text it is given, or
    // reach the signed file through its captures, as the rows for a changed and a missing file do.
    Change change;
    std::string error;  // empty: verified, by `signer`
  } cases[] = {
      {"good signature", one, first_, false, none, ""},
      {"second of two trusted keys", both, second_, false, none, ""},
      {"CRLF line ends", one, first_, false,
       [](std::string& s) {
         // Inserting at p pushes the LF to p + 1, so the search goes on at p + 2. A smaller step
         // would find the same LF again and never end.
         for (size_t p = 0; (p = s.find('\n', p)) != std::string::npos; p += 2) s.insert(p, "\r");
       },
       ""},
      {"file changed by one byte", one, first_, false,
       [&](std::string&) {
         // Written after minisign signed the original content, so the signature itself stays valid
         // in form and only the digest differs.
         std::string changed = content;
         changed[150000] ^= 1;
         writeFile(file, changed);
       },
       mismatch + first_->id},
      {"file missing", one, first_, false, [&](std::string&) { std::remove(file.c_str()); },
       "open " + file + ": no such file or directory"},
      {"signed by a key that is not trusted", one, second_, false, none,
       "key " + second_->id + " is not trusted"},
      {"legacy signature", both, first_, true, none,
       "legacy signature (algorithm Ed) refused: sign with a prehashed signature"},
      {"unknown algorithm", one, first_, false,
       // "RUR" encodes "ED"; "RXR" encodes "Et".
       [](std::string& s) { s[lineStart(s, 1) + 1] = 'X'; }, "unknown signature algorithm"},
      {"trusted comment changed", one, first_, false,
       [](std::string& s) { s.replace(s.find("release 7"), 9, "release 8"); },
       "trusted comment does not match the signature of key " + first_->id},
      {"signature of another file", one, first_, false,
       [&](std::string& s) {
         // A valid signature line and comment of the same key, but over other bytes.
         const std::string other = work_ / "other";
         writeFile(other, "other build\n");
         // Same key and same comment text as the row's own signature, so the key ID is trusted and
         // only the digest of the file can give the mismatch.
         testing::minisignSign(*first_, other, other + ".minisig", "release 7");
         s = readFile(other + ".minisig");
       },
       mismatch + first_->id},
      {"empty file", one, first_, false, [](std::string& s) { s.clear(); },
       "malformed signature file: empty"},
      {"truncated in the signature", one, first_, false,
       [](std::string& s) { s.resize(lineStart(s, 1) + 50); },
       "malformed signature file: second line is not a base64 signature"},
      {"truncated before the global signature", one, first_, false,
       [](std::string& s) { s.resize(lineStart(s, 3)); },
       "malformed signature file: fourth line is not a base64 global signature"},
      {"signature not base64", one, first_, false,
       [](std::string& s) { s[lineStart(s, 1) + 40] = '!'; },
       "malformed signature file: second line is not a base64 signature"},
      {"signature with a blank before it", one, first_, false,
       [](std::string& s) { s.insert(lineStart(s, 1), " "); },
       "malformed signature file: second line is not a base64 signature"},
      {"global signature not base64", one, first_, false,
       [](std::string& s) { s.replace(lineStart(s, 3), 88, std::string(88, '.')); },
       "malformed signature file: fourth line is not a base64 global signature"},
      {"no untrusted comment", one, first_, false,
       [](std::string& s) { s.erase(0, lineStart(s, 1)); },
       "malformed signature file: first line is not an untrusted comment"},
      {"malformed trusted key", one.substr(1), first_, false, none,
       "trusted key 1: malformed public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for every row, because an earlier row may have changed or removed the file.
    writeFile(file, content);
    testing::minisignSign(*c.signer, file, file + ".minisig", "release 7", c.legacy);
    std::string signature = readFile(file + ".minisig");
    // Only the copy in memory is edited. The verifier takes the signature as text, so the .minisig
    // file on disk plays no further part.
    c.change(signature);
    auto verified = verifyFileSignature(file, signature, c.trusted);
    EXPECT_EQ(verified.error.text(), c.error);
    if (c.error.empty()) {
      // With two trusted keys this shows that the key was picked by the ID in the signature: the
      // row signed by the second key must name the second, not the first in the list.
      EXPECT_EQ(verified.value.keyId, c.signer->id);
      EXPECT_EQ(verified.value.trustedComment, "release 7");
    }
  }
}

TEST(SignedFileFieldsTest, OnlyMinisignsDefaultFieldsAreTaken) {
  // For a missing field. A field counts only when its name starts the text between two tabs, so "x
  // timestamp:5" is an unknown field and the timestamp is missing.
  const std::string none =
      "trusted comment has no timestamp and file fields: sign with minisign's default trusted "
      "comment (no -t)";
  // For a field that is there but unusable. "timestamp:5 file:a" has no tab, so it is one
  // timestamp field with the value "5 file:a"; the bad number is reported, although the file field
  // is missing too.
  const std::string malformed =
      "trusted comment has a malformed timestamp or file field: sign with minisign's default "
      "trusted comment (no -t)";
  struct Case {
    const char* name;
    std::string comment;
    std::string error;  // empty: these fields
    // Compared only in rows without an error; the others hold 0 and an empty name as fillers. The
    // largest value that fits is 9223372036854775807, so the row ending in 808 is one too many.
    long long timestamp;
    std::string file;
  } cases[] = {
      {"minisign's default", "timestamp:1797340691\tfile:corvanix_amd64\thashed", "", 1797340691,
       "corvanix_amd64"},
      {"without the hashed field", "timestamp:5\tfile:corvanix_amd64", "", 5, "corvanix_amd64"},
      {"fields in another order, one more", "file:a b\tnote\ttimestamp:0", "", 0, "a b"},
      {"a comment of its own", "release 7", none, 0, ""},
      {"empty", "", none, 0, ""},
      {"file but no timestamp", "file:corvanix_amd64\thashed", none, 0, ""},
      {"timestamp but no file", "timestamp:5\thashed", none, 0, ""},
      {"fields not at the start of a field", "x timestamp:5\tx file:a", none, 0, ""},
      {"fields split by spaces, not tabs", "timestamp:5 file:a", malformed, 0, ""},
      {"timestamp not a number", "timestamp:abc\tfile:a", malformed, 0, ""},
      {"timestamp empty", "timestamp:\tfile:a", malformed, 0, ""},
      {"timestamp negative", "timestamp:-5\tfile:a", malformed, 0, ""},
      {"timestamp with a plus sign", "timestamp:+5\tfile:a", malformed, 0, ""},
      {"timestamp past 64 bits", "timestamp:9223372036854775808\tfile:a", malformed, 0, ""},
      {"file name empty", "timestamp:5\tfile:\thashed", malformed, 0, ""},
      {"two timestamps", "timestamp:5\ttimestamp:6\tfile:a", malformed, 0, ""},
      {"two files", "timestamp:5\tfile:a\tfile:b", malformed, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = parseSignedFileFields(c.comment);
    EXPECT_EQ(fields.error.text(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(fields.value.timestamp, c.timestamp);
      EXPECT_EQ(fields.value.file, c.file);
    }
  }
}

// What the success line shows of a verified comment: the time and the file for a person,
// then any other text, each piece from outside bounded and escaped.
TEST(SignedFileFieldsTest, ShownAsTheSigningTimeAndTheFileThenAnyOtherText) {
  // 300 bytes against a limit of 200 for each piece: 200 are shown and the note says 100 more. The
  // name and the other text are cut separately, so a long name does not use up the comment's
  // share.
  const std::string longName(300, 'n');
  // In the row with two notes, the notes stand on both sides of the known fields and come out
  // joined by one tab, with "hashed" dropped. That tab stays a tab, while an ESC byte becomes the
  // four visible characters \x1b.
  struct Case {
    const char* name;
    std::string comment;
    std::string want;
  } cases[] = {
      {"minisign's default", "timestamp:1797370358\tfile:corvanix_amd64\thashed",
       "signed 2026-12-15 21:32:38 UTC for corvanix_amd64"},
      {"without the hashed field", "timestamp:1797370358\tfile:corvanix_amd64",
       "signed 2026-12-15 21:32:38 UTC for corvanix_amd64"},
      {"other fields, in order", "note one\ttimestamp:0\tfile:a\thashed\tnote two",
       "signed 1970-01-01 00:00:00 UTC for a, comment: note one\tnote two"},
      {"control bytes escaped", "timestamp:0\tfile:a\x1b[2J\tci \x1b[31mred",
       "signed 1970-01-01 00:00:00 UTC for a\\x1b[2J, comment: ci \\x1b[31mred"},
      {"a long name and a long comment, each bounded",
       "timestamp:0\tfile:" + longName + "\t" + longName,
       "signed 1970-01-01 00:00:00 UTC for " + longName.substr(0, 200) +
           " \u2026(100 bytes more), comment: " + longName.substr(0, 200) +
           " \u2026(100 bytes more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = parseSignedFileFields(c.comment);
    ASSERT_TRUE(fields.error.ok()) << fields.error.text();
    EXPECT_EQ(signedFileText(fields.value), c.want);
  }
}

// What minisign writes without -t, read back through the verifier.
TEST_F(SignatureTest, MinisignsDefaultCommentNamesTheFileAndTheSigningTime) {
  // The full path is handed to minisign, yet the signed field is expected to hold the bare file
  // name, without the directory.
  const std::string file = work_ / "corvanix_amd64";
  writeFile(file, "build 7\n");
  // The clock is read on both sides of the signing, so the timestamp must lie between the two
  // readings. Both ends are included, since all three often fall in the same second.
  const long long before = ::time(nullptr);
  // No comment is passed, so minisign writes its default one with the timestamp and file fields.
  testing::minisignSign(*first_, file, file + ".minisig", std::nullopt);
  const long long after = ::time(nullptr);
  auto verified = verifyFileSignature(file, readFile(file + ".minisig"), first_->publicKey);
  ASSERT_TRUE(verified.error.ok()) << verified.error.text();
  // The fields are read from the comment the verifier returned, not from the file's text, so they
  // are known to be signed.
  auto fields = parseSignedFileFields(verified.value.trustedComment);
  ASSERT_TRUE(fields.error.ok()) << fields.error.text();
  EXPECT_EQ(fields.value.file, "corvanix_amd64");
  EXPECT_GE(fields.value.timestamp, before);
  EXPECT_LE(fields.value.timestamp, after);
}

// The last row cannot be a calendar date: INT64_MAX seconds is some 292 billion years, more than
// the int year of struct tm can hold. The text then falls back to the plain count of seconds.
TEST(UtcTimeTextTest, ShowsTheSecondInUtc) {
  struct Case {
    const char* name;
    int64_t seconds;
    const char* want;
  } cases[] = {
      {"the epoch", 0, "1970-01-01 00:00:00 UTC"},
      {"a signing time", 1797340691, "2026-12-15 13:18:11 UTC"},
      {"the last second of 9999", 253402300799, "9999-12-31 23:59:59 UTC"},
      {"past the calendar", INT64_MAX, "9223372036854775807 s after 1970-01-01 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utcTimeText(c.seconds), c.want);
  }
}

// The last base64 digit before the padding with an unused low bit flipped: the same bytes.
std::string flipUnusedBit(std::string line) {
  // In alphabet order, so a character's position is its 6-bit value.
  static const std::string digits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Needs a line that ends in padding, or the flipped bit would carry data. The 74 signature bytes
  // leave 2 unused bits in the last digit before "=", and the 64 global ones leave 4 before "==".
  const size_t last = line.find_last_not_of('=');
  // XOR with 1 swaps neighbours in the alphabet, such as A (0) and B (1) or + (62) and / (63), so
  // the result is always a valid digit.
  line[last] = digits[digits.find(line[last]) ^ 1];
  return line;
}

// Edited copies of a file minisign signed with its own default comment, each checked by
// `minisign -V` and by our verifier: a file is refused for its shape by both or by neither.
// What minisign does with each is written down too, so a table both sides got wrong in the
// same way (a broken key, say) can't pass.
TEST_F(SignatureTest, RefusesASignatureFileExactlyWhenMinisignDoes) {
  const std::string file = work_ / "corvanix_amd64";
  writeFile(file, "#!/bin/sh\necho build 7\n" + std::string(1000, 'x'));
  const std::string signed_ = file + ".minisig";
  testing::minisignSign(*first_, file, signed_, std::nullopt);
  const auto lines = testing::splitLines(readFile(signed_));
  // The references below index these four lines, so any other count must stop the test here.
  ASSERT_EQ(lines.size(), 4u);
  const std::string &u = lines[0], &s = lines[1], &t = lines[2], &g = lines[3];
  // The rows rely on minisign's own comment layout. If it differed, the edited copies would no
  // longer test what their names say.
  ASSERT_EQ(t.find("trusted comment: timestamp:"), 0u) << t;
  ASSERT_NE(t.find("\tfile:corvanix_amd64\thashed"), std::string::npos) << t;
  // Puts `end` after every part, the last one too. Rows that need a text without a final LF
  // therefore add the fourth line to `head` by hand.
  auto join = [](const std::vector<std::string>& parts, const std::string& end) {
    std::string text;
    for (const auto& part : parts) text += part + end;
    return text;
  };
  const std::string asSigned = join({u, s, t, g}, "\n");
  const std::string head = join({u, s, t}, "\n");  // all but the global signature
  const std::string untrustedPrefix = "untrusted comment: ";
  const std::string trustedPrefix = "trusted comment: ";
  // What the verifier must return for every accepted row, whatever was added around it.
  const std::string comment = t.substr(trustedPrefix.size());
  // The length rows sit on both sides of minisign's limits, LF included: 1023 bytes pass and 1024
  // fail for the untrusted comment, 8191 pass and 8192 fail for the trusted one. Filling up to
  // 1022 or 8190 leaves one byte for the LF that join() adds. CRs count towards these lengths,
  // although the comment itself ends at the first CR.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;  // by minisign -V, as seen with Debian's minisign 0.11
  } cases[] = {
      {"as signed", asSigned, true},
      // Line ends.
      {"CRLF", join({u, s, t, g}, "\r\n"), true},
      {"CR alone", join({u, s, t, g}, "\r"), false},
      {"CR CR LF everywhere (too long a signature line)", join({u, s, t, g}, "\r\r\n"), false},
      {"CR CR LF after the trusted comment", join({u, s}, "\n") + t + "\r\r\n" + g + "\n", true},
      {"CR CR LF after the untrusted comment", u + "\r\r\n" + join({s, t, g}, "\n"), true},
      {"LF CR", join({u, s, t, g}, "\n\r"), false},
      {"no LF at the end", head + g, true},
      {"CR and no LF at the end", head + g + "\r", true},
      {"no LF after the trusted comment, no fourth line", join({u, s}, "\n") + t, false},
      {"no fourth line", head, false},
      {"empty fourth line", head + "\n", false},
      {"empty", "", false},
      // Blank and trailing lines, text after the fourth.
      {"a blank line at the end", asSigned + "\n", true},
      {"blanks and blank lines at the end", asSigned + " \n\t\n\n\r\n", true},
      {"text after the fourth line", asSigned + "more\n", true},
      {"text after the fourth line, no LF", asSigned + "more", true},
      {"a second signature after the first", asSigned + asSigned, true},
      {"empty line first", "\n" + asSigned, false},
      {"empty line before the signature", join({u, "", s, t, g}, "\n"), false},
      {"empty line before the trusted comment", join({u, s, "", t, g}, "\n"), false},
      {"empty line before the global signature", join({u, s, t, "", g}, "\n"), false},
      {"CRLF line before the global signature", join({u, s, t, "\r", g}, "\n"), false},
      // The untrusted comment: minisign wants its prefix and nothing else of it.
      {"empty untrusted comment", join({untrustedPrefix, s, t, g}, "\n"), true},
      {"untrusted comment line of 1023 bytes, LF included",
       join({untrustedPrefix + std::string(1022 - untrustedPrefix.size(), 'u'), s, t, g}, "\n"),
       true},
      {"untrusted comment line of 1024 bytes",
       join({untrustedPrefix + std::string(1023 - untrustedPrefix.size(), 'u'), s, t, g}, "\n"),
       false},
      {"untrusted comment and CRs, 1023 bytes with the LF",
       join({u + std::string(1022 - u.size(), '\r'), s, t, g}, "\n"), true},
      {"untrusted comment of 1023 bytes running into the signature",
       untrustedPrefix + std::string(1023 - untrustedPrefix.size(), 'u') + join({s, t, g}, "\n"),
       false},
      {"untrusted comment with a CR inside", join({u + "\rx", s, t, g}, "\n"), true},
      {"untrusted comment with a NUL inside", join({u + std::string(1, '\0') + "x", s, t, g}, "\n"),
       false},
      {"untrusted comment not UTF-8", join({u + "\xff\xc2\x9b", s, t, g}, "\n"), true},
      {"untrusted prefix without its space", join({"untrusted comment:x", s, t, g}, "\n"), false},
      {"untrusted prefix capitalised", join({"U" + u.substr(1), s, t, g}, "\n"), false},
      {"blank before the untrusted comment", join({" " + u, s, t, g}, "\n"), false},
      {"no untrusted comment", join({s, t, g}, "\n"), false},
      // The trusted comment: signed as far as its first CR.
      {"trusted comment with a CR and text after it", join({u, s, t + "\rnot signed", g}, "\n"),
       true},
      {"trusted comment and CRs, 8191 bytes with the LF",
       join({u, s, t + std::string(8190 - t.size(), '\r'), g}, "\n"), true},
      {"trusted comment and CRs, 8192 bytes with the LF",
       join({u, s, t + std::string(8191 - t.size(), '\r'), g}, "\n"), false},
      {"CRs after the trusted comment running into the global signature",
       join({u, s}, "\n") + t + std::string(8191 - t.size(), '\r') + g + "\n", false},
      {"trusted comment with a blank after it", join({u, s, t + " ", g}, "\n"), false},
      {"trusted comment with a tab after it", join({u, s, t + "\t", g}, "\n"), false},
      {"trusted comment with a NUL after it", join({u, s, t + std::string(1, '\0'), g}, "\n"),
       false},
      {"trusted prefix with two blanks", join({u, s, "trusted comment:  " + comment, g}, "\n"),
       false},
      {"trusted prefix without its blank", join({u, s, "trusted comment:" + comment, g}, "\n"),
       false},
      // Padding.
      {"signature without its padding", join({u, s.substr(0, s.size() - 1), t, g}, "\n"), false},
      {"signature with padding added", join({u, s + "=", t, g}, "\n"), false},
      {"global signature without its padding", join({u, s, t, g.substr(0, g.size() - 2)}, "\n"),
       false},
      {"global signature with half its padding", join({u, s, t, g.substr(0, g.size() - 1)}, "\n"),
       false},
      {"global signature with padding added", join({u, s, t, g + "="}, "\n"), false},
      {"signature with unused bits set", join({u, flipUnusedBit(s), t, g}, "\n"), true},
      {"global signature with unused bits set", join({u, s, t, flipUnusedBit(g)}, "\n"), true},
      {"a URL-safe digit in the global signature", join({u, s, t, "-" + g.substr(1)}, "\n"), false},
      // Blanks around the base64 lines, and what may follow them.
      {"blank before the signature", join({u, " " + s, t, g}, "\n"), false},
      {"tab before the signature", join({u, "\t" + s, t, g}, "\n"), false},
      {"blank after the signature", join({u, s + " ", t, g}, "\n"), false},
      {"tab after the signature", join({u, s + "\t", t, g}, "\n"), false},
      {"CR after the signature", join({u, s + "\r", t, g}, "\n"), true},
      {"CRs after the signature running into the trusted comment",
       u + "\n" + s + "\r\r" + join({t, g}, "\n"), false},
      {"NUL after the signature", join({u, s + std::string(1, '\0'), t, g}, "\n"), false},
      {"CR and text after the signature", join({u, s + "\rx", t, g}, "\n"), false},
      {"blank before the global signature", join({u, s, t, " " + g}, "\n"), false},
      {"tab before the global signature", join({u, s, t, "\t" + g}, "\n"), false},
      {"blank after the global signature", join({u, s, t, g + " "}, "\n"), false},
      {"tab after the global signature", join({u, s, t, g + "\t"}, "\n"), false},
      {"a digit after the global signature", join({u, s, t, g + "A"}, "\n"), false},
      {"CR and text after the global signature", join({u, s, t, g + "\rx y"}, "\n"), true},
      {"NUL and text after the global signature",
       join({u, s, t, g + std::string(1, '\0') + "x y"}, "\n"), true},
      // And the signatures still count.
      {"trusted comment changed", join({u, s, t + "x", g}, "\n"), false},
  };
  // A name of its own, so the signature minisign wrote stays as it was.
  const std::string edited = work_ / "edited.minisig";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bytes go to both sides: minisign reads them from this file, our verifier gets them
    // from memory.
    writeFile(edited, c.text);
    const auto minisign = testing::minisignVerify(*first_, file, edited);
    const auto ours = verifyFileSignature(file, c.text, first_->publicKey);
    // Two separate checks. This one holds minisign to the table, so a minisign that behaves
    // differently shows up here; the next one holds our verifier to minisign and not to the table.
    EXPECT_EQ(minisign.accepted, c.accepted) << "minisign: " << minisign.output;
    EXPECT_EQ(ours.error.ok(), minisign.accepted)
        << "ours: " << ours.error.text() << "\nminisign: " << minisign.output;
    if (ours.error.ok()) {
      // Also covers the row with "not signed" after a CR: text behind the CR is accepted but must
      // not reach the caller as part of the signed comment.
      EXPECT_EQ(ours.value.trustedComment, comment);
    }
  }
}

// Beyond the table: a few hundred copies of a signed file with one to three bytes put in,
// taken out or replaced (line ends, NUL, blanks, padding, digits), drawn from a fixed seed, each
// checked by minisign -V and by our verifier, which must agree.
TEST_F(SignatureTest, AgreesWithMinisignOnMutatedSignatureFiles) {
  const std::string file = work_ / "corvanix_amd64";
  writeFile(file, "#!/bin/sh\necho build 7\n");
  const std::string signed_ = file + ".minisig";
  testing::minisignSign(*first_, file, signed_, std::nullopt);
  const std::string original = readFile(signed_);
  // The NUL needs the count form, because a std::string made from the literal "\0" would be empty.
  // The two-byte pieces make whole CRLF ends and doubled CRs likelier than single bytes would.
  const std::vector<std::string> pieces = {
      "\r", "\n", std::string(1, '\0'), " ", "\t", "=", "A", "/", "-", "x", "\r\n", "\r\r"};
  // The standard fixes this generator's sequence, so a rerun draws the same numbers. The keys and
  // the timestamp are new in each run, though, so the mutated texts are not the same bytes.
  std::minstd_rand draw(21);
  // From 0 to n - 1; `n` must not be 0.
  auto below = [&](size_t n) { return static_cast<size_t>(draw() % n); };
  const std::string edited = work_ / "edited.minisig";
  int accepted = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = original;
    for (size_t edits = 1 + below(3); edits > 0; --edits) {
      // Drawn again for each edit, since the one before may have changed the length. The + 1 makes
      // the end of the text a possible place: insert and replace then append, erase removes
      // nothing, and any later position would throw.
      const size_t at = below(text.size() + 1);
      const std::string& piece = pieces[below(pieces.size())];
      switch (below(3)) {
        case 0:
          text.insert(at, piece);
          break;
        case 1:
          // One to four bytes, or fewer when the text ends sooner.
          text.erase(at, 1 + below(4));
          break;
        default:
          // Takes one byte out and puts the whole piece in, so a two-byte piece makes the text
          // longer.
          text.replace(at, 1, piece);
          break;
      }
    }
    // PrintToString escapes control bytes, so the CRs and NULs that matter here can be read in a
    // failure message. The text is needed to repeat a failure, because the next run signs with
    // other keys.
    SCOPED_TRACE(::testing::Message() << "mutant " << i << ": " << ::testing::PrintToString(text));
    writeFile(edited, text);
    const auto minisign = testing::minisignVerify(*first_, file, edited);
    const auto ours = verifyFileSignature(file, text, first_->publicKey);
    // Fatal, so the first disagreement ends the test instead of being followed by up to 299 more.
    ASSERT_EQ(ours.error.ok(), minisign.accepted)
        << "ours: " << ours.error.text() << "\nminisign: " << minisign.output;
    accepted += minisign.accepted ? 1 : 0;
  }
  // Edits that change nothing signed (line ends, what follows the fourth line) keep some.
  EXPECT_GT(accepted, 0);
}

// The fuzz target's kept inputs, signed by keys long gone, so only their shape can be
// compared: minisign gets past it (to the key ID or the signatures) exactly when our parser
// accepts the file. minisign checks the algorithm before it decodes the fourth line; a file
// it stops there must be refused by our verifier too.
TEST_F(SignatureTest, FuzzCorpusShapesAreReadAsMinisignReadsThem) {
  const std::string file = work_ / "corvanix_amd64";
  writeFile(file, "build\n");
  // The openings of minisign's messages about the form of the file. They are compared as prefixes,
  // so whatever minisign prints after them does not matter.
  const std::vector<std::string> shapeErrors = {"Untrusted signature comment",
                                                "Signature too long",
                                                "Trusted comment",
                                                "Trusted signature comment",
                                                "Error while reading the signature file",
                                                "base64 conversion failed"};
  int parsed = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FUZZ_CORPUS_DIR "/signature")) {
    const std::string path = entry.path();
    SCOPED_TRACE(path);
    const std::string text = readFile(path);
    const auto minisign = testing::minisignVerify(*first_, file, path);
    // An accepted file would fit none of the outcomes sorted below, which all assume that minisign
    // refused it.
    ASSERT_FALSE(minisign.accepted) << "signed by a test key that is not ours";
    // Here minisign has not looked at the fourth line, so its answer says nothing about the whole
    // shape. Such a file goes through the full verifier instead and is counted in neither total.
    if (minisign.output.starts_with("Unsupported signature algorithm")) {
      EXPECT_FALSE(verifyFileSignature(file, text, first_->publicKey).error.ok());
      continue;
    }
    const bool shapeRefused =
        std::any_of(shapeErrors.begin(), shapeErrors.end(),
                    [&](const std::string& e) { return minisign.output.starts_with(e); });
    // Past the shape: "Signature key id in ..." or, quiet, a signature that does not verify.
    ASSERT_TRUE(shapeRefused || minisign.output.empty() ||
                minisign.output.starts_with("Signature key id in "))
        << "unknown minisign output: " << minisign.output;
    // Only the parser is asked: the full verifier would refuse these files for their foreign keys
    // as well, which would hide a difference in reading the shape.
    const auto ours = parseSignatureFile(text);
    EXPECT_EQ(ours.error.ok(), !shapeRefused)
        << "ours: " << ours.error.text() << "\nminisign: " << minisign.output;
    // The conditional names one of the two counters itself, not a copy, so the increment lands in
    // it.
    ++(shapeRefused ? refused : parsed);
  }
  // Both kinds, or the comparison proves nothing.
  EXPECT_GE(parsed, 3);
  EXPECT_GE(refused, 2);
}

long peakResidentKiB() {
  // Linux keeps the peak resident size of the process in the VmHWM line of this file, in units it
  // calls kB.
  for (const auto& line : testing::splitLines(readFile("/proc/self/status"))) {
    // Skips the 6 characters of "VmHWM:"; stol then passes over the blanks and stops before the
    // unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(SignatureTest, ALargeBuildIsStreamedNotLoaded) {
  const std::string file = work_ / "big";
  // 64 * 2^20 bytes, 64 MiB. The shift is done in off_t, the type truncate() takes.
  constexpr off_t kSize = off_t{64} << 20;
  writeFile(file, "");
  // Extends the empty file to its full size with bytes that read as zero, so the test never holds
  // 64 MiB in memory itself and does not raise the peak it measures.
  ASSERT_EQ(::truncate(file.c_str(), kSize), 0);
  testing::minisignSign(*first_, file, file + ".minisig", "big");
  const std::string signature = readFile(file + ".minisig");
  // "5" resets the peak resident size to the current one.
  writeFile("/proc/self/clear_refs", "5");
  // Taken after the reset and after signing. Without the reset, a higher peak left by an earlier
  // test could hide the memory used by the verifier.
  const long before = peakResidentKiB();
  auto verified = verifyFileSignature(file, signature, first_->publicKey);
  ASSERT_TRUE(verified.error.ok()) << verified.error.text();
  // Allows 8 MiB of growth for buffers and allocator noise. Loading the file whole would add about
  // 65536 KiB, eight times the limit.
  EXPECT_LT(peakResidentKiB() - before, 8 * 1024) << "KiB more at the peak for a 64 MiB build";
}

}  // namespace
}  // namespace corvanix
