// Failed logins, kept per client address for every port of one server: each
// failure makes the next attempt from that address wait longer, and enough
// of them in a row refuse the address for a while. A right login clears its
// address. Addresses that stay quiet are forgotten, and the table is
// bounded, so a flood of addresses cannot grow it without end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace qorvel {

// True when A and B hold the same bytes; the time taken depends on their
// lengths only, never on where they first differ.
bool SameSecret(std::string_view A, std::string_view B);

struct TLoginLimits {
  // The wait before an attempt after one failure; it doubles with each
  // further failure up to MaxLoginDelayMs. 0: no wait.
  int32_t LoginDelayMs = 250;
  int32_t MaxLoginDelayMs = 8000;
  // After this many failures in a row an address is refused for
  // LoginLockoutSeconds, whatever it sends. 0: never.
  int32_t LoginLockoutFailures = 20;
  int32_t LoginLockoutSeconds = 300;
  // An address without a failure for this long starts afresh.
  int32_t LoginForgetSeconds = 900;
  // The most addresses kept; beyond it the stalest one is dropped.
  int32_t MaxLoginAddresses = 4096;
};

class TLoginLimiter {
public:
  using TClock = std::chrono::steady_clock;

  explicit TLoginLimiter(const TLoginLimits& Limits = {}) : FLimits(Limits) {}

  struct TVerdict {
    bool LockedOut = false;
    // How long the attempt must wait before it is checked.
    int64_t DelayMs = 0;
  };
  // What an attempt from Address faces now.
  TVerdict Attempt(const std::string& Address, TClock::time_point Now = TClock::now());
  void Failed(const std::string& Address, TClock::time_point Now = TClock::now());
  void Succeeded(const std::string& Address);

  // The failures in a row kept for Address (0 when none).
  int32_t Failures(const std::string& Address, TClock::time_point Now = TClock::now());
  const TLoginLimits& Limits() const { return FLimits; }

private:
  struct TEntry {
    int32_t Failures = 0;
    TClock::time_point LastFailure{};
    TClock::time_point LockedUntil{};
  };
  // The entry of Address unless it has gone stale (then it is dropped).
  TEntry* Find(const std::string& Key, TClock::time_point Now);
  bool Stale(const TEntry& E, TClock::time_point Now) const;
  void MakeRoom(TClock::time_point Now);

  TLoginLimits FLimits;
  std::mutex FSection;
  std::map<std::string, TEntry> FEntries;
};

}  // namespace qorvel
