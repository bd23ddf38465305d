// Loaded into the updater by the fault campaign (LD_PRELOAD) so that one process runs a second
// check within a moment of its first: the first CAMPAIGN_SHORT_PAUSES pauses between checks
// (an absolute monotonic sleep more than 5 s away) return at once, as if their time had
// passed. Every other sleep, such as the lock's short waits, is the real one.

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdlib>

namespace {
using ClockNanosleep = int (*)(clockid_t, int, const timespec*, timespec*);

long pausesFromEnvironment() {
  const char* count = std::getenv("CAMPAIGN_SHORT_PAUSES");
  return count == nullptr ? 0 : std::atol(count);
}
}  // namespace

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                               timespec* remain) {
  static const auto real = reinterpret_cast<ClockNanosleep>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  static std::atomic<long> pausesLeft{pausesFromEnvironment()};
  timespec now{};
  if (clock == CLOCK_MONOTONIC && (flags & TIMER_ABSTIME) != 0 && request != nullptr &&
      ::clock_gettime(CLOCK_MONOTONIC, &now) == 0 && request->tv_sec - now.tv_sec > 5 &&
      pausesLeft.load() > 0 && pausesLeft.fetch_sub(1) > 0) {
    return 0;
  }
  return real(clock, flags, request, remain);
}
