// A quick systemctl stand-in for the fault campaign (fault_campaign.sh), which runs the
// updater hundreds of times: the same records as sandbox.sh's shell stand-in, in a few
// milliseconds instead of a dozen processes.
//
// The folder named by CAMPAIGN_SYSTEMCTL_DIR holds:
//   units        what "list-units" prints
//   calls        one line per call: its arguments
//   trace        per call: "ARGS | last log message | sha256 of /usr/bin/corvanix | mode of
//                /usr/bin/corvanix.tmp" ("-" when missing), what the call saw when it began

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char* kLog = "/root/corvanix_update.log";
constexpr const char* kInstalled = "/usr/bin/corvanix";
constexpr const char* kTemporary = "/usr/bin/corvanix.tmp";

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The message of the log's last line: what follows its date and time.
std::string lastMessage() {
  std::string text;
  if (!readFile(kLog, text)) return "";
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string line = text.substr(text.rfind('\n') + 1);
  const size_t date = line.find(' ');
  if (date == std::string::npos) return "";
  const size_t time = line.find(' ', date + 1);
  return time == std::string::npos ? "" : line.substr(time + 1);
}

std::string sha256Of(const char* path) {
  std::string text;
  if (!readFile(path, text)) return "-";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return "digest failed";
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string modeOf(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return "-";
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

bool append(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("CAMPAIGN_SYSTEMCTL_DIR");
  if (dir == nullptr) {
    std::fputs("campaign systemctl: CAMPAIGN_SYSTEMCTL_DIR is not set\n", stderr);
    return 100;
  }
  const std::string state = dir;
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string seen =
      args + " | " + lastMessage() + " | " + sha256Of(kInstalled) + " | " + modeOf(kTemporary);
  if (!append(state + "/calls", args) || !append(state + "/trace", seen)) {
    std::fputs("campaign systemctl: cannot record the call\n", stderr);
    return 100;
  }
  if (argc > 1 && std::string(argv[1]) == "list-units") {
    std::string units;
    if (!readFile(state + "/units", units)) return 100;
    std::fwrite(units.data(), 1, units.size(), stdout);
  }
  return 0;
}
