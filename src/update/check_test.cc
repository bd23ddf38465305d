#include "update/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "artifact/hash.h"
#include "test_support.h"

namespace corvanix {
namespace {

using testing::HttpsServer;
using testing::pathExists;
using testing::readFile;
using testing::splitLines;
using testing::TempDir;
using testing::writeFile;

// One check against a loopback distribution server, with the built-in paths moved into a
// temporary folder and the log written to a file.
class CheckTest : public ::testing::Test {
 protected:
  // Started by the first test, not in SetUpTestSuite: a failure there would only skip tests.
  static void startServer() {
    certs_ = new TempDir();
    testing::makeCertificates(certs_->path(), {"localhost"});
    docroot_ = new TempDir();
    std::filesystem::create_directories(docroot_->path() + "/files/corvanix");
    server_ = new HttpsServer(certs_->path(), "", docroot_->path());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete docroot_;
    delete certs_;
  }

  void SetUp() override {
    if (server_ == nullptr) {
      ASSERT_NO_THROW(startServer());
    }
    options_.installedPath = dir_ / "corvanix";
    options_.temporaryPath = dir_ / "corvanix.tmp";
    options_.units.ownCgroupFile = dir_ / "no-cgroup";
    publish(std::nullopt);
  }

  void publish(std::optional<std::string> content) {
    const std::string path = docroot_->path() + "/files/corvanix/corvanix_test";
    if (content) {
      writeFile(path, *content);
    } else {
      std::filesystem::remove(path);
    }
  }

  // Runs one check and returns its log messages, timestamps cut off.
  std::vector<std::string> check(const std::string& urlPath = "/files/corvanix/corvanix_test") {
    DownloadOptions o;
    o.caBundle = certs_->path() + "/ca.pem";
    Downloader downloader(o);
    const std::string logPath = dir_ / "update.log";
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    UpdateLog log(devNull, fd);
    checkAndUpdate(server_->url(urlPath), downloader, log, options_);
    ::close(fd);
    ::close(devNull);
    std::vector<std::string> messages;
    for (const auto& line : splitLines(readFile(logPath))) messages.push_back(line.substr(20));
    return messages;
  }

  static std::string hashOf(const std::string& content) {
    TempDir d;
    writeFile(d / "f", content);
    return getHash(d / "f").value;
  }

  static TempDir* certs_;
  static TempDir* docroot_;
  static HttpsServer* server_;
  TempDir dir_;
  CheckOptions options_;
};
TempDir* CheckTest::certs_ = nullptr;
TempDir* CheckTest::docroot_ = nullptr;
HttpsServer* CheckTest::server_ = nullptr;

TEST_F(CheckTest, SameBytesAreUpToDateAndTheDownloadIsRemoved) {
  publish("build 1\n");
  writeFile(options_.installedPath, "build 1\n", 0755);
  EXPECT_EQ(check(),
            std::vector<std::string>{"Local binary is already up to date. No action needed."});
  EXPECT_FALSE(pathExists(options_.temporaryPath));
  EXPECT_EQ(readFile(options_.installedPath), "build 1\n");
}

TEST_F(CheckTest, FailedDownloadEndsTheCheckAndLeavesTheTemporaryPathAlone) {
  // Nothing published: 404. A partial file from an earlier failure stays as it was.
  writeFile(options_.temporaryPath, "partial from before");
  writeFile(options_.installedPath, "build 1\n", 0755);
  EXPECT_EQ(check(), std::vector<std::string>{"Error downloading file: bad status: 404 Not Found"});
  EXPECT_EQ(readFile(options_.temporaryPath), "partial from before");

  std::filesystem::remove(options_.temporaryPath);
  EXPECT_EQ(check(), std::vector<std::string>{"Error downloading file: bad status: 404 Not Found"});
  EXPECT_FALSE(pathExists(options_.temporaryPath));
}

TEST_F(CheckTest, HashingFailureIsLoggedAndEndsTheCheck) {
  publish("build 2\n");
  // The installed binary is a FIFO: the check blocks opening it for its fingerprint, which
  // gives this test the moment between the download and the download's fingerprint.
  ASSERT_EQ(::mkfifo(options_.installedPath.c_str(), 0644), 0);
  std::thread swapper([&] {
    int w = ::open(options_.installedPath.c_str(), O_WRONLY | O_CLOEXEC);
    std::filesystem::remove(options_.temporaryPath);
    std::filesystem::create_directory(options_.temporaryPath);
    (void)!::write(w, "old", 3);
    ::close(w);
  });
  auto messages = check();
  swapper.join();
  EXPECT_EQ(messages, std::vector<std::string>{"Error hashing downloaded file: read " +
                                               options_.temporaryPath + ": is a directory"});
}

}  // namespace
}  // namespace corvanix

namespace corvanix {
namespace {

long residentKiB() {
  for (const auto& line : splitLines(readFile("/proc/self/status"))) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST_F(CheckTest, ManyChecksKeepMemoryAndDescriptorsFlat) {
  DownloadOptions o;
  o.caBundle = certs_->path() + "/ca.pem";
  Downloader downloader(o);
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  UpdateLog log(devNull, devNull);
  publish(std::string(200000, 'p'));
  writeFile(options_.installedPath, std::string(200000, 'p'), 0755);
  auto run = [&](int checks) {
    for (int i = 0; i < checks; ++i) {
      // Alternate the up-to-date path with a failing download.
      const char* path = i % 2 ? "/files/corvanix/corvanix_test" : "/status/404";
      checkAndUpdate(server_->url(path), downloader, log, options_);
    }
  };
  run(30);
  const long rssBefore = residentKiB();
  const size_t fdsBefore = openDescriptors();
  run(300);
  EXPECT_LE(residentKiB() - rssBefore, 1024) << "KiB grown over 300 checks";
  EXPECT_EQ(openDescriptors(), fdsBefore);
  ::close(devNull);
}

}  // namespace
}  // namespace corvanix
