#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "artifact/comparison.h"
#include "artifact/file_sink.h"
#include "artifact/hash.h"
#include "errors.h"
#include "settings.h"

typedef void CURL;

namespace corvanix {

struct DownloadOptions {
  std::chrono::milliseconds stall = settings::kDownloadStall;
  std::chrono::milliseconds connectTimeout = settings::kConnectTimeout;
  // From the moment a new connection's TCP set-up is done (to the proxy, when one is used)
  // until it is ready for the request. A reused connection is not bound by it.
  std::chrono::milliseconds tlsHandshakeTimeout = settings::kTlsHandshakeTimeout;
  // Empty: the system's trust store. Tests name their own CA here.
  std::string caBundle;
  // The largest body downloadFile writes.
  std::uint64_t maxSize = settings::kMaxArtifactSize;
  // Called from within a transfer whenever bytes have arrived since the call before, which
  // may be many times a second: keep it cheap. Optional.
  std::function<void()> onProgress;
};

// An HTTPS client that lives for the whole run, so consecutive checks may reuse a connection.
class Downloader {
 public:
  explicit Downloader(DownloadOptions options = {});
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // GETs `url` (following up to nine https redirects) and streams a 200 response's body into
  // `path`, created 0600 or truncated. Returns the SHA-256 of the bytes that arrived (64
  // lowercase hex digits), computed beside the transfer on a thread of its own. Errors:
  //   `Get "<url>": <cause>`  no usable response, or the body could not be read whole, or its
  //                          end can't be verified (HTTP/1.x with neither a length nor chunked
  //                          coding: refused before the file is touched);
  //   "bad status: <code> <reason>"  a final status other than 200 (the file is untouched);
  //   "open|write <path>: <cause>"   the file could not be created or written; anything but
  //                          a regular file at `path` gives "open <path>: not a regular file";
  //   "statvfs <path>: <cause>"      the free space on its file system could not be read;
  //   `Get "<url>": the build is larger than the limit of <maxSize> bytes
  //   (UPDATER_MAX_ARTIFACT_SIZE)`   a Content-Length over maxSize (refused before a byte
  //                          is written), or a body that grows past it;
  //   `Get "<url>": the build would leave less than <reserveText> free on <dir of path>`
  //                          writing on would take the file system below freeSpaceReserve()
  //                          (never on one that reports no size: roomAboveReserve()).
  // Bytes written before a failure stay in the file; but a download refused for its size (the
  // last two) removes it, which kept would fill the disk again at the next attempt. Text from
  // the server (a reason phrase, a redirect target, the client's error text) arrives through
  // printableText(), so bounded.
  // With a `comparison`, the bytes are also compared with the file at comparison->withPath as
  // they arrive and written to `path` only from the first difference, the bytes before it
  // copied from that file; when comparison->digestWanted, their BLAKE2b-512 (what a prehashed
  // minisign signature signs) is computed unless they are that file's: see Comparison and
  // FileSink. Its errors are "blake2b512: <cause>" and, with comparison->copyFailed set, those
  // of the copy: "read <withPath>: <cause>", "copy <withPath>: <cause>".
  Result<std::string> downloadFile(const std::string& url, const std::string& path,
                                   Comparison* comparison = nullptr);

  // GETs `url` under the same rules and returns a 200 response's body, held in memory. Errors
  // as downloadFile, and `Get "<url>": response body larger than <limit> bytes`.
  Result<std::string> fetchToMemory(const std::string& url, size_t limit);

 private:
  Error fetch(const std::string& url, BodySink& sink);

  DownloadOptions options_;
  CURL* curl_;
};

}  // namespace corvanix
