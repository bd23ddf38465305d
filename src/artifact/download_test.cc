/*
 * Runs Downloader end to end against a local HTTPS server, checking the error text, the file left
 * on disk and, where it matters, which requests reached the server. One server and its
 * certificates serve the whole suite: the first SetUp starts them and the suite's teardown removes
 * them, while each test has a directory of its own. The path of each URL tells the server how to
 * behave (a status, a redirect chain, a body cut short, a stall). The request log is emptied
 * before each test, so its counts belong to that test alone.
 */
#include "artifact/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "artifact/hash.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::Child;
using testing::HttpsServer;
using testing::pathExists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Byte i is i % 251, the same pattern the server sends for /bytes/N. Because 251 is prime, the
// pattern never lines up with power-of-two buffers: byte 4096 is 80, not 0, so a lost, repeated or
// swapped block changes the content.
std::string deterministicBytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i % 251));
  return s;
}

// The statics outlive each test object, since gtest builds a new one per test; `dir_` does not, so
// no test sees another's files.
class DownloadTest : public ::testing::Test {
 protected:
  // Started by the first test, not in SetUpTestSuite: a failure there would only skip tests.
  static void startServer() {
    // The certificates must exist before the server starts from their directory. `server_` is
    // assigned last, so if a step throws it stays null and the next SetUp tries again. The
    // certificate names localhost alone, which the mismatch test relies on.
    certs_ = new TempDir();
    testing::makeCertificates(certs_->path(), {"localhost"});
    server_ = new HttpsServer(certs_->path());
  }
  // The server goes before the directory it works from. Both pointers may still be null, which
  // delete accepts.
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
  }
  void SetUp() override {
    if (server_ == nullptr) {
      // An exception from the start-up becomes a failure of this test, and the fatal assertion
      // keeps the body from running without a server.
      ASSERT_NO_THROW(startServer());
    }
    writeFile(certs_->path() + "/requests.log", "");
  }

  // Trusts the test CA in place of the system store; without it each handshake with the server
  // would fail. Tests change the returned copy to tighten one limit at a time.
  DownloadOptions options() const {
    DownloadOptions o;
    o.caBundle = certs_->path() + "/ca.pem";
    return o;
  }
  std::string url(const std::string& path) const { return server_->url(path); }
  // Counts logged GETs whose path begins with `prefix`, each comparison adding 0 or 1. The prefix
  // "/" therefore counts all of them.
  size_t requestsStartingWith(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : server_->requests()) n += r.rfind("GET " + prefix, 0) == 0;
    return n;
  }

  static TempDir* certs_;
  static HttpsServer* server_;
  TempDir dir_;
};
TempDir* DownloadTest::certs_ = nullptr;
HttpsServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, WritesTheBodyOfA200ResponseOwnerOnly) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  // A leftover from an earlier run, longer and wider open than the new download.
  writeFile(path, std::string(500000, 'o'), 0666);
  ::chmod(path.c_str(), 0666);

  Error e = d.downloadFile(url("/bytes/300000"), path).error;
  ASSERT_TRUE(e.ok()) << e.text();
  // The leftover was 200000 bytes longer, so a file that was not truncated or replaced would show
  // its old tail here.
  EXPECT_EQ(readFile(path), deterministicBytes(300000));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits. The leftover was 0666, so its mode must
  // not survive the download.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  writeFile(path, "leftover");
  // With no body, libcurl never calls the write callback; the file is emptied by the beginOnce()
  // that fetch makes after the transfer. Without that call "leftover" would remain.
  ASSERT_TRUE(d.downloadFile(url("/bytes/0"), path).error.ok());
  EXPECT_TRUE(pathExists(path));
  EXPECT_EQ(readFile(path), "");
}

// The fingerprint comes from the bytes as they are written, so it must be that of the file:
// every piece, in order, and nothing from a redirect's body.
TEST_F(DownloadTest, FingerprintIsThatOfTheFileWritten) {
  Downloader d(options());
  for (const char* path :
       {"/bytes/300000", "/bytes/0", "/redirect/3/bytes/1000", "/chunked/5500"}) {
    SCOPED_TRACE(path);
    const std::string file = dir_ / "corvanix.tmp";
    auto got = d.downloadFile(url(path), file);
    ASSERT_TRUE(got.error.ok()) << got.error.text();
    // getHash reads the finished file afresh, so it checks the hash computed beside the transfer
    // independently.
    EXPECT_EQ(got.value, getHash(file).value);
    EXPECT_EQ(got.value.size(), 64u);
  }
  // A fixed value for the empty input, rather than getHash again, so a mistake shared by both hash
  // paths would still show.
  EXPECT_EQ(d.downloadFile(url("/bytes/0"), dir_ / "empty").value,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(DownloadTest, StatusOtherThan200FailsAndLeavesTheFileAlone) {
  Downloader d(options());
  // Other 2xx codes are refused like errors: a 206 would be a part of a build and a 204 none at
  // all. Some of these responses carry no body and are judged after the transfer, the others at
  // their first body byte.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/status/204", "bad status: 204 No Content"},
      {"/status/206", "bad status: 206 Partial Content"},
      {"/status/304", "bad status: 304 Not Modified"},
      {"/status/404", "bad status: 404 Not Found"},
      {"/status/500/Kaboom", "bad status: 500 Kaboom"},
      {"/status/503/Back_in_a_bit", "bad status: 503 Back in a bit"},
      {"/status/201", "bad status: 201 Created"},
      // The reason phrase reaches the log and a terminal: its control bytes arrive escaped.
      {"/status/503/%1B[2J%1B[1;31mhello%07_there",
       "bad status: 503 \\x1b[2J\\x1b[1;31mhello\\x07 there"},
  };
  // Each status is tried twice, over a file that exists and at a path that does not, to show that
  // the sink neither truncates nor creates anything before the status is known to be 200.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string existing = dir_ / "existing";
    writeFile(existing, "old content");
    EXPECT_EQ(d.downloadFile(url(c.path), existing).error.text(), c.want);
    EXPECT_EQ(readFile(existing), "old content");

    const std::string absent = dir_ / "absent";
    EXPECT_EQ(d.downloadFile(url(c.path), absent).error.text(), c.want);
    EXPECT_FALSE(pathExists(absent));
  }
}

TEST_F(DownloadTest, NineRedirectsAreFollowedTheTenthFails) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  ASSERT_TRUE(d.downloadFile(url("/redirect/9/bytes/1000"), path).error.ok());
  EXPECT_EQ(readFile(path), deterministicBytes(1000));
  // /redirect/9 counts down to 1, which makes nine redirect responses, and then the body is asked
  // for once.
  EXPECT_EQ(requestsStartingWith("/redirect/"), 9u);
  EXPECT_EQ(requestsStartingWith("/bytes/1000"), 1u);

  // Emptied again so that the counts below leave out the first download's nine redirects.
  writeFile(certs_->path() + "/requests.log", "");
  writeFile(path, "kept");
  const std::string start = url("/redirect/10/bytes/1000");
  EXPECT_EQ(d.downloadFile(start, path).error.text(),
            "Get \"" + start + "\": stopped after 10 redirects");
  // Ten redirect responses were received, but the tenth was not followed, so /bytes/ was never
  // asked for. The message says 10 because it counts the redirect that was refused, one more than
  // kMaxRedirects.
  EXPECT_EQ(requestsStartingWith("/redirect/"), 10u);
  EXPECT_EQ(requestsStartingWith("/bytes/"), 0u);
  EXPECT_EQ(readFile(path), "kept");
}

TEST_F(DownloadTest, RedirectToPlainHttpIsRefused) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  const std::string start = url("/to-http");
  Error e = d.downloadFile(start, path).error;
  // The cause names the target, which libcurl reports as the effective URL once it has refused the
  // scheme. It differs from the URL asked for, and that is how fetch tells a refused redirect from
  // a refused first URL.
  EXPECT_EQ(e.text(), "Get \"" + start + "\": refused redirect to \"http://127.0.0.1:" +
                          std::to_string(server_->port()) + "/bytes/10\": only https is followed");
  EXPECT_FALSE(pathExists(path));
  EXPECT_EQ(requestsStartingWith("/"), 1u);
}

TEST_F(DownloadTest, BodyCutShortFailsAndKeepsThePartialFile) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  // The server announces 5000 bytes and closes after 1200.
  const std::string u = url("/short/5000/1200");
  Error e = d.downloadFile(u, path).error;
  // The cause is libcurl's own wording, so only the part this code writes is compared.
  EXPECT_EQ(e.text().rfind("Get \"" + u + "\": ", 0), 0u) << e.text();
  EXPECT_EQ(readFile(path), std::string(1200, 'x'));
}

// Compared with an installed file, a body cut short leaves the file as written so far: empty
// when every byte that arrived agreed with the installed file, since nothing of the installed
// build is copied for a download that did not complete; the bytes that arrived when they
// differed.
TEST_F(DownloadTest, BodyCutShortWhileComparedLeavesOnlyWhatWasWritten) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  const std::string installed = dir_ / "installed";
  const std::string u = url("/short/5000/1200");
  struct Case {
    const char* name;
    std::string installedContent;
    std::string left;
  } cases[] = {
      {"every byte that arrived agreed", std::string(5000, 'x'), ""},
      {"they differed", std::string(5000, 'y'), std::string(1200, 'x')},
  };
  // Nothing is written while the bytes agree, so 1200 matching 'x' leave an empty file. Against
  // 'y' the very first byte differs, and all 1200 are written as they arrive.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(installed, c.installedContent);
    writeFile(path, "left by an earlier download");
    Comparison comparison{installed, true};
    Error e = d.downloadFile(u, path, &comparison).error;
    EXPECT_EQ(e.text().rfind("Get \"" + u + "\": ", 0), 0u) << e.text();
    // The transfer failed, not the copy from the installed file, so the flag must not suggest a
    // new attempt without the comparison.
    EXPECT_FALSE(comparison.copyFailed);
    EXPECT_EQ(readFile(path), c.left);
  }
}

TEST_F(DownloadTest, UntrustedOrMismatchedCertificateFailsBeforeAnyFile) {
  struct Case {
    const char* name;
    bool trustTestCa;
    std::string url;
  } cases[] = {
      {"CA not in the trust store", false, url("/bytes/10")},
      {"certificate for another name", true,
       "https://127.0.0.1:" + std::to_string(server_->port()) + "/bytes/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Default options leave `caBundle` empty, so the system store is used, and it does not hold
    // the test CA. The second case trusts the CA and fails on the name alone: the certificate is
    // for localhost, the URL says 127.0.0.1.
    Downloader d(c.trustTestCa ? options() : DownloadOptions{});
    const std::string path = dir_ / "corvanix.tmp";
    Error e = d.downloadFile(c.url, path).error;
    EXPECT_EQ(e.text().rfind("Get \"" + c.url + "\": ", 0), 0u) << e.text();
    EXPECT_FALSE(pathExists(path));
  }
  // TLS failed before any GET was sent, so the server logged nothing.
  EXPECT_EQ(requestsStartingWith("/"), 0u);
}

TEST_F(DownloadTest, StallFailsWithinTheBound) {
  auto o = options();
  // Far below the 8 seconds the server holds back, so a failure within 5 seconds can come only
  // from the client's own limit.
  o.stall = std::chrono::milliseconds(1500);
  struct Case {
    const char* path;
    const char* partial;  // null: no file
  } cases[] = {
      {"/stall-headers/8", nullptr},
      {"/stall-body/8", "yyyyyyyyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Downloader d(o);
    // The flag becomes 0 or 1, giving "stall0" and "stall1". With separate names, a file from one
    // case cannot upset the other's check for absence.
    const std::string path = dir_ / ("stall" + std::to_string(c.partial != nullptr));
    const auto start = std::chrono::steady_clock::now();
    Error e = d.downloadFile(url(c.path), path).error;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e.text(), "Get \"" + url(c.path) +
                            "\": no data received from the server within the time allowed");
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    // The limit is noticed only when libcurl calls onProgress, about once a second on a quiet
    // connection, so the upper bound leaves room above 1.5 seconds.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    if (c.partial != nullptr) {
      EXPECT_EQ(readFile(path), c.partial);
    } else {
      EXPECT_FALSE(pathExists(path));
    }
  }
}

// The stall bound is on a silence, not on the whole transfer: a slow link still updates.
TEST_F(DownloadTest, AMovingDownloadMayLastLongerThanTheStallBound) {
  auto o = options();
  o.stall = std::chrono::milliseconds(1500);
  Downloader d(o);
  const std::string path = dir_ / "corvanix.tmp";
  const auto start = std::chrono::steady_clock::now();
  // Each arriving piece resets lastActivity, so the stall clock starts again although the whole
  // transfer outlasts it.
  auto got = d.downloadFile(url("/trickle/4000/4"), path);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.error.ok()) << got.error.text();
  EXPECT_EQ(readFile(path), deterministicBytes(4000));
  // More than twice the bound, so the body itself kept the transfer alive.
  EXPECT_GE(took, std::chrono::milliseconds(3500));
}

TEST_F(DownloadTest, TlsHandshakeIsBoundFromTheTcpConnection) {
  using std::chrono::milliseconds;
  const std::string upstream = std::to_string(server_->port());
  const std::string relay = std::string(TEST_SUPPORT_DIR) + "/tcp_relay.py";
  struct Case {
    const char* name;
    std::vector<std::string> relayArgs;  // empty: straight to the server
    const char* path;
    milliseconds bound;
    bool succeeds;
    // On failure this shows that the limit was waited out rather than some quicker error met; on
    // success, that the delay really took place. In the last case the response takes 2.5 seconds
    // against a 1 second bound, and passes because onConnectionReady has stopped the handshake
    // clock.
    milliseconds atLeast;
  } cases[] = {
      {"accepted, then silent",
       {"--silent"},
       "/bytes/10",
       milliseconds(1500),
       false,
       milliseconds(1500)},
      {"progressing, but past the bound",
       {"--to", upstream, "--spread", "4"},
       "/bytes/10",
       milliseconds(1500),
       false,
       milliseconds(1500)},
      {"slow, within the bound",
       {"--to", upstream, "--spread", "1"},
       "/bytes/10",
       milliseconds(3000),
       true,
       milliseconds(900)},
      // The wait for the response after the handshake is the stall limit's business.
      {"slow response after a quick handshake",
       {},
       "/stall-headers/2.5",
       milliseconds(1000),
       true,
       milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop and before the Downloader, so the relay outlives the transfer that
    // goes through it.
    std::unique_ptr<Child> relayChild;
    std::string u = url(c.path);
    if (!c.relayArgs.empty()) {
      std::vector<std::string> argv = {TEST_PYTHON3, relay};
      argv.insert(argv.end(), c.relayArgs.begin(), c.relayArgs.end());
      relayChild = std::make_unique<Child>(argv);
      const std::string line = relayChild->readLine();
      ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
      // The host stays localhost, so the server's certificate still matches through the relay;
      // substr(5) drops "PORT ".
      u = "https://localhost:" + line.substr(5) + c.path;
    }
    auto o = options();
    o.tlsHandshakeTimeout = c.bound;
    // A new client for each case: a cached connection would skip the handshake under test.
    Downloader d(o);
    const std::string path = dir_ / "corvanix.tmp";
    const auto start = std::chrono::steady_clock::now();
    Error e = d.downloadFile(u, path).error;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.atLeast);
    if (c.succeeds) {
      EXPECT_TRUE(e.ok()) << e.text();
      EXPECT_TRUE(pathExists(path));
    } else {
      EXPECT_EQ(e.text(), "Get \"" + u + "\": TLS handshake not completed within the time allowed");
      EXPECT_LT(took, c.bound + milliseconds(2500));
      EXPECT_FALSE(pathExists(path));
    }
    ::unlink(path.c_str());
  }
}

TEST_F(DownloadTest, AReusedConnectionIsNotBoundByTheHandshakeLimit) {
  auto o = options();
  o.tlsHandshakeTimeout = std::chrono::milliseconds(1000);
  Downloader d(o);
  auto first = d.fetchToMemory(url("/peer"), 100);
  ASSERT_TRUE(first.error.ok()) << first.error.text();
  // Idle for longer than the 1 second handshake limit. If the first connection's clock carried
  // over, the second request would be aborted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto second = d.fetchToMemory(url("/peer"), 100);
  ASSERT_TRUE(second.error.ok()) << second.error.text();
  // The same client port: the second request went over the first one's connection.
  EXPECT_EQ(second.value, first.value);
}

TEST_F(DownloadTest, BodyWhoseEndCannotBeVerifiedIsRefused) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  // The client cannot tell the whole body from the cut one, so both are refused. The empty one
  // never reaches the write callback and is caught by the check made after the transfer.
  for (const char* p : {"/unframed/5000/whole", "/unframed/5000/cut", "/unframed/0/whole"}) {
    SCOPED_TRACE(p);
    writeFile(path, "kept");
    const std::string want = "Get \"" + url(p) +
                             "\": response body has neither a length nor chunked coding, so its "
                             "end can't be verified";
    EXPECT_EQ(d.downloadFile(url(p), path).error.text(), want);
    EXPECT_EQ(readFile(path), "kept");
    // The check lies in Transfer, ahead of the sink, so a body held in memory is refused with the
    // same text.
    EXPECT_EQ(d.fetchToMemory(url(p), 10000).error.text(), want);
  }

  // Chunked coding marks its own end.
  ASSERT_TRUE(d.downloadFile(url("/chunked/5500"), path).error.ok());
  EXPECT_EQ(readFile(path), deterministicBytes(5500));
}

// The download's path is the updater's own temporary file: what else is there is replaced by
// a new file, never written into, followed or waited on.
TEST_F(DownloadTest, PathThatIsNotARegularFileIsReplacedNeverWrittenThrough) {
  Downloader d(options());
  const std::string fifo = dir_ / "fifo";
  const std::string otherFifo = dir_ / "other-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(otherFifo.c_str(), 0644), 0);
  // This link points to a second FIFO, which no case downloads to directly, so that it can be
  // examined after the loop.
  const std::string toFifo = dir_ / "to-fifo";
  const std::string toZero = dir_ / "to-zero";
  ASSERT_EQ(::symlink(otherFifo.c_str(), toFifo.c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", toZero.c_str()), 0);
  for (const std::string& path : {fifo, toFifo, toZero}) {
    SCOPED_TRACE(path);
    // More than a pipe holds, so writing it into the FIFO would block.
    const Error e = d.downloadFile(url("/bytes/300000"), path).error;
    EXPECT_TRUE(e.ok()) << e.text();
    struct stat st;
    // lstat, because stat would follow a link left in place and describe its target instead of
    // what stands at `path`.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(path), deterministicBytes(300000));
  }
  // What the links named is as it was.
  struct stat st;
  ASSERT_EQ(::stat(otherFifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(DownloadTest, ProgressIsToldWhileBytesArriveAndNotThroughAStall) {
  using Clock = std::chrono::steady_clock;
  auto o = options();
  std::vector<Clock::time_point> calls;
  // Called from within downloadFile on the test's own thread, so the vector needs no lock. It is
  // declared before the Downloader that keeps the callback, and so outlives it.
  o.onProgress = [&] { calls.push_back(Clock::now()); };
  Downloader d(o);
  const std::string path = dir_ / "corvanix.tmp";

  ASSERT_TRUE(d.downloadFile(url("/bytes/3000000"), path).error.ok());
  EXPECT_GE(calls.size(), 2u) << "a moving transfer is told more than once";

  // Ten bytes, then nothing for two seconds until the server gives up.
  calls.clear();
  const auto start = Clock::now();
  EXPECT_FALSE(d.downloadFile(url("/stall-body/2"), path).error.ok());
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2000));
  ASSERT_FALSE(calls.empty());
  // The callback runs only when lastActivity has moved since it last ran. The ten bytes come at
  // once, so no call may fall in the later part of the two-second silence.
  EXPECT_LT(calls.back() - start, std::chrono::milliseconds(1500)) << "told during the stall";
}

TEST_F(DownloadTest, UnwritableFileGivesTheOpenError) {
  Downloader d(options());
  const std::string path = dir_ / "no-such-dir/corvanix.tmp";
  // The sink's error wins over libcurl's, which would only say that the write callback stopped the
  // transfer. That is why the text starts with "open" and not with "Get".
  EXPECT_EQ(d.downloadFile(url("/bytes/10"), path).error.text(),
            "open " + path + ": no such file or directory");
}

TEST_F(DownloadTest, GarbageInsteadOfHttpIsAClientError) {
  Downloader d(options());
  const std::string path = dir_ / "corvanix.tmp";
  Error e = d.downloadFile(url("/garbage"), path).error;
  // No valid status was parsed, so this must come out as a request error and not as "bad status".
  EXPECT_EQ(e.text().rfind("Get \"" + url("/garbage") + "\": ", 0), 0u) << e.text();
  EXPECT_FALSE(pathExists(path));
}

TEST_F(DownloadTest, FetchToMemoryHoldsASmallBodyAndRefusesALargeOne) {
  Downloader d(options());
  // The limit is inclusive: 4096 bytes pass and 4097 do not. The bodies of the two redirects do
  // not count towards it.
  auto small = d.fetchToMemory(url("/redirect/2/bytes/4096"), 4096);
  ASSERT_TRUE(small.error.ok()) << small.error.text();
  EXPECT_EQ(small.value, deterministicBytes(4096));

  const std::string big = url("/bytes/4097");
  auto refused = d.fetchToMemory(big, 4096);
  EXPECT_EQ(refused.error.text(), "Get \"" + big + "\": response body larger than 4096 bytes");
  // Pieces accepted before the limit was crossed are not handed back.
  EXPECT_EQ(refused.value, "");

  EXPECT_EQ(d.fetchToMemory(url("/status/404"), 4096).error.text(), "bad status: 404 Not Found");
  auto empty = d.fetchToMemory(url("/bytes/0"), 4096);
  EXPECT_TRUE(empty.error.ok());
  EXPECT_EQ(empty.value, "");
}

TEST_F(DownloadTest, BuildOverTheLimitIsRefusedAndLeavesNoPartialFile) {
  using std::chrono::seconds;
  auto o = options();
  o.maxSize = 10000;
  Downloader d(o);
  const std::string path = dir_ / "corvanix.tmp";
  const std::string leftover = "left by an earlier download";
  struct Case {
    const char* name;
    const char* path;
    const char* file;  // afterwards: "absent", or "N": the first N bytes
  } cases[] = {
      // Refused before a byte is written, and an earlier download's file goes too.
      {"honest length over the limit", "/bytes/10001", "absent"},
      // Only 5000 bytes come: the announced length alone is refused.
      {"announced length over the limit, body cut short", "/short/20000/5000", "absent"},
      {"chunked, one byte over", "/chunked/10001", "absent"},
      // The rest would come 20 seconds later: it fails as the limit is crossed.
      {"chunked, crossing the limit and going on", "/chunked/30000/hold", "absent"},
      {"exactly at the limit", "/bytes/10000", "10000"},
      {"chunked, exactly at the limit", "/chunked/10000", "10000"},
      // The announced length ends the body, as for any response: nothing past it is written.
      {"length under the limit, longer body", "/lying/4000/50000", "4000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, so "absent" proves that the refusal removed a file, not merely
    // that it created none.
    writeFile(path, leftover);
    const auto start = std::chrono::steady_clock::now();
    auto got = d.downloadFile(url(c.path), path);
    // Half of the 20 seconds the /hold case would take if the client waited for the rest of the
    // body.
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    // A std::string, so that == compares the text and not two pointers.
    const std::string file = c.file;
    if (file == "absent") {
      EXPECT_EQ(got.error.text(), "Get \"" + url(c.path) +
                                      "\": the build is larger than the limit of 10000 bytes "
                                      "(UPDATER_MAX_ARTIFACT_SIZE)");
      EXPECT_FALSE(pathExists(path));
    } else {
      ASSERT_TRUE(got.error.ok()) << got.error.text();
      EXPECT_EQ(readFile(path), deterministicBytes(std::stoul(file)));
      EXPECT_EQ(got.value, getHash(path).value);
    }
  }
}

// Sets an environment variable for one scope and leaves it unset afterwards, whatever it held
// before. The name is kept as a pointer, so it must outlive the object; the tests pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

TEST_F(DownloadTest, UsesTheProxyFromTheEnvironment) {
  // Declared before the proxy, so the directory holding its log is removed after the proxy object
  // is gone.
  TempDir proxyDir;
  Child proxy({TEST_PYTHON3, std::string(TEST_SUPPORT_DIR) + "/connect_proxy.py", "--log",
               proxyDir / "proxy.log"});
  const std::string line = proxy.readLine();
  ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
  // The variable is named for the scheme of the requested URL. The proxy itself is spoken to over
  // plain HTTP and opens a tunnel with CONNECT, so TLS still runs end to end with the test server.
  ScopedEnv https("https_proxy", "http://127.0.0.1:" + line.substr(5));

  const std::string path = dir_ / "corvanix.tmp";
  {
    Downloader d(options());
    ASSERT_TRUE(d.downloadFile(url("/bytes/2000"), path).error.ok());
    EXPECT_EQ(readFile(path), deterministicBytes(2000));
    // The proxy sees just the host and port, and one tunnel was opened.
    EXPECT_EQ(readFile(proxyDir / "proxy.log"),
              "CONNECT localhost:" + std::to_string(server_->port()) + "\n");
  }
  {
    ScopedEnv noProxy("no_proxy", "localhost");
    // A new client, since the first one might reuse its tunnelled connection and hide whether
    // no_proxy was obeyed.
    Downloader d(options());
    ASSERT_TRUE(d.downloadFile(url("/bytes/3000"), path).error.ok());
    EXPECT_EQ(readFile(path), deterministicBytes(3000));
    // Still the single line from the first download: the second went straight to the server.
    EXPECT_EQ(testing::splitLines(readFile(proxyDir / "proxy.log")).size(), 1u);
  }
}

}  // namespace
}  // namespace corvanix
