#include "artifact/download.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "artifact/file_sink.h"
#include "artifact/http_status.h"
#include "outside_text.h"

namespace corvanix {

namespace {

using Clock = std::chrono::steady_clock;

Error requestError(const std::string& url, const std::string& cause) {
  return Error::withText("Get \"" + url + "\": " + cause);
}

// A small body held in memory, refused past `limit` bytes.
class MemorySink : public BodySink {
 public:
  MemorySink(const std::string& url, size_t limit) : url_(url), limit_(limit) {}
  Error begin(std::optional<std::uint64_t>) override { return Error(); }
  Error write(const char* data, size_t size) override {
    if (size > limit_ - body.size()) {
      return Error::withText("Get \"" + url_ + "\": response body larger than " +
                             std::to_string(limit_) + " bytes");
    }
    body.append(data, size);
    return Error();
  }
  std::string body;

 private:
  const std::string& url_;
  size_t limit_;
};

bool isConnected(int fd) {
  sockaddr_storage peer;
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// The last coding of a Transfer-Encoding value is chunked ("gzip, chunked").
bool endsChunked(std::string_view value) {
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                            value.back() == '\n')) {
    value.remove_suffix(1);
  }
  const auto comma = value.rfind(',');
  std::string_view last = comma == std::string_view::npos ? value : value.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  if (last.size() != 7) return false;
  for (size_t i = 0; i < last.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(last[i])) != "chunked"[i]) return false;
  }
  return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// What one transfer learns through libcurl's callbacks.
struct Transfer {
  CURL* curl;
  const std::string* url;
  BodySink* sink;
  const DownloadOptions* options;
  bool opened = false;
  Error sinkError{};
  bool badStatus = false;
  std::string statusLine{};
  bool chunked = false;  // of the response whose headers came last
  Clock::time_point lastActivity{};
  const char* abortCause = nullptr;
  // Sockets opened for the current request, until its connection is ready for it.
  std::vector<int> connecting{};
  std::optional<Clock::time_point> handshakeStart{};
  Clock::time_point reportedActivity{};

  bool beginOnce() {
    if (opened) return sinkError.ok();
    opened = true;
    sinkError = unframedBody();
    if (sinkError) return false;
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    sinkError = sink->begin(length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
    return sinkError.ok();
  }

  // Over HTTP/1.x, a body with neither a length nor chunked coding ends where the connection
  // does, and a connection cut short on the way (a plain FIN needs no TLS close_notify from
  // libcurl) would pass for the whole body. HTTP/2 marks the end of each stream itself.
  Error unframedBody() const {
    long version = 0;
    curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (version >= CURL_HTTP_VERSION_2_0 || length >= 0 || chunked) return Error();
    return requestError(*url,
                        "response body has neither a length nor chunked coding, so its end "
                        "can't be verified");
  }

  long responseCode() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    t->statusLine.assign(line);
    t->chunked = false;
  } else if (startsWithNoCase(line, "transfer-encoding:")) {
    t->chunked = endsChunked(line.substr(18));
  }
  return n;
}

int onSocketOpened(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) t->connecting.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Called once the connection is ready for a request, TLS included, and for a reused one.
int onConnectionReady(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connecting.clear();
  t->handshakeStart.reset();
  return CURL_PREREQFUNC_OK;
}

// libcurl hands us only the body of the final response; redirect bodies are skipped.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastActivity = Clock::now();
  if (!t->opened) {
    if (t->responseCode() != 200) {
      t->badStatus = true;
      return 0;  // stop here: the body of a failed response is not wanted
    }
    if (!t->beginOnce()) return 0;
  }
  if (Error e = t->sink->write(data, n)) {
    t->sinkError = e;
    return 0;
  }
  // The stall bound is the server's: a write that waited for the disk (the bytes that agreed
  // copied at the first difference, a write-back waited for) is not its silence.
  t->lastActivity = Clock::now();
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t->options->onProgress && t->lastActivity != t->reportedActivity) {
    t->reportedActivity = t->lastActivity;
    t->options->onProgress();
  }
  // libcurl bounds TCP and TLS set-up only together, and tells the moment the TCP connection
  // stood only once TLS is up too; so the handshake's clock starts when one of the request's
  // own sockets is first seen connected.
  if (!t->handshakeStart) {
    for (int fd : t->connecting) {
      if (isConnected(fd)) {
        t->handshakeStart = now;
        break;
      }
    }
  }
  if (t->handshakeStart && now - *t->handshakeStart > t->options->tlsHandshakeTimeout) {
    t->abortCause = "TLS handshake not completed within the time allowed";
    return 1;
  }
  if (now - t->lastActivity > t->options->stall) {
    t->abortCause = "no data received from the server within the time allowed";
    return 1;
  }
  return 0;
}

Error badStatus(const std::string& statusLine, long code) {
  return Error::withText("bad status: " + statusText(statusLine, code));
}

}  // namespace

Downloader::Downloader(DownloadOptions options) : options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

Downloader::~Downloader() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
}

Result<std::string> Downloader::downloadFile(const std::string& url, const std::string& path,
                                             Comparison* comparison) {
  FileSink sink(url, path, options_.maxSize, comparison);
  if (comparison != nullptr) comparison->copyFailed = false;
  Error e = fetch(url, sink);
  if (!e && comparison != nullptr) e = sink.finishComparison(*comparison);
  if (e) {
    if (comparison != nullptr) comparison->copyFailed = sink.copyFailed();
    return {"", std::move(e)};
  }
  return sink.fingerprint();
}

Result<std::string> Downloader::fetchToMemory(const std::string& url, size_t limit) {
  MemorySink sink(url, limit);
  Error e = fetch(url, sink);
  if (e) return {std::string(), std::move(e)};
  return {std::move(sink.body), Error()};
}

Error Downloader::fetch(const std::string& url, BodySink& sink) {
  if (curl_ == nullptr) return requestError(url, "cannot initialise the HTTP client");

  Transfer t{curl_, &url, &sink, &options_};
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  CURL* c = curl_;
  // Reset keeps the connection cache, so an idle connection can serve the next check.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // A plain-http hop would let anyone on the path replace a file that root is about to run.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings::kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      c, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options_.connectTimeout + options_.tlsHandshakeTimeout).count()));
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings::kIdleConnectionAge.count()));
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
  if (!options_.caBundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caBundle.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, onSocketOpened);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onConnectionReady);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

  t.lastActivity = Clock::now();
  const CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call; leave it no pointers into this frame.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  const long code = t.responseCode();
  if (t.badStatus) return badStatus(t.statusLine, code);
  if (rc == CURLE_OK) {
    if (code != 200) return badStatus(t.statusLine, code);
    // An empty body never reached the write callback.
    if (!t.beginOnce()) return t.sinkError;
    return Error();
  }
  if (t.sinkError) return t.sinkError;
  // A final response that is not 200 is a bad status even when its body then failed; a 3xx
  // here is one being followed, whose next hop failed.
  if (code != 200 && code >= 100 && (code < 300 || code >= 400)) {
    return badStatus(t.statusLine, code);
  }
  switch (rc) {
    case CURLE_TOO_MANY_REDIRECTS:
      return requestError(
          url, "stopped after " + std::to_string(settings::kMaxRedirects + 1) + " redirects");
    case CURLE_UNSUPPORTED_PROTOCOL: {
      char* target = nullptr;
      curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &target);
      if (target != nullptr && url != target) {
        return requestError(
            url, "refused redirect to \"" + printableText(target) + "\": only https is followed");
      }
      break;
    }
    case CURLE_ABORTED_BY_CALLBACK:
      if (t.abortCause != nullptr) return requestError(url, t.abortCause);
      break;
    default:
      break;
  }
  // The client's text may quote what the server sent.
  return requestError(url,
                      printableText(errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc)));
}

}  // namespace corvanix
