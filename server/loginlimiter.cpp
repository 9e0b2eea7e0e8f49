#include "server/loginlimiter.h"

#include <algorithm>

#include "server/configuration.h"

namespace qorvel {

bool SameSecret(std::string_view A, std::string_view B) {
  // Every byte of the longer text is looked at whatever the other holds, and
  // the differences are gathered without a branch on them.
  const size_t N = std::max(A.size(), B.size());
  unsigned Difference = A.size() == B.size() ? 0U : 1U;
  for (size_t I = 0; I < N; ++I) {
    const unsigned X = I < A.size() ? static_cast<unsigned char>(A[I]) : 0U;
    const unsigned Y = I < B.size() ? static_cast<unsigned char>(B[I]) : 0U;
    Difference |= X ^ Y;
  }
  return Difference == 0;
}

bool TLoginLimiter::Stale(const TEntry& E, TClock::time_point Now) const {
  return Now >= E.LockedUntil && Now - E.LastFailure >= std::chrono::seconds(FLimits.LoginForgetSeconds);
}

TLoginLimiter::TEntry* TLoginLimiter::Find(const std::string& Key, TClock::time_point Now) {
  auto It = FEntries.find(Key);
  if (It == FEntries.end()) return nullptr;
  if (Stale(It->second, Now)) {
    FEntries.erase(It);
    return nullptr;
  }
  return &It->second;
}

TLoginLimiter::TVerdict TLoginLimiter::Attempt(const std::string& Address, TClock::time_point Now) {
  std::lock_guard Guard(FSection);
  TVerdict V;
  const TEntry* E = Find(NormalizeIPAddress(Address), Now);
  if (E == nullptr) return V;
  if (Now < E->LockedUntil) {
    V.LockedOut = true;
    return V;
  }
  if (E->Failures == 0 || FLimits.LoginDelayMs <= 0) return V;
  // Doubling stops once the cap is reached, so the shift never overflows.
  int64_t Delay = FLimits.LoginDelayMs;
  for (int32_t I = 1; I < E->Failures && Delay < FLimits.MaxLoginDelayMs; ++I) Delay *= 2;
  V.DelayMs = std::min<int64_t>(Delay, std::max(FLimits.MaxLoginDelayMs, FLimits.LoginDelayMs));
  return V;
}

void TLoginLimiter::Failed(const std::string& Address, TClock::time_point Now) {
  std::lock_guard Guard(FSection);
  const std::string Key = NormalizeIPAddress(Address);
  TEntry* E = Find(Key, Now);
  if (E == nullptr) {
    MakeRoom(Now);
    E = &FEntries[Key];
  }
  // Attempts refused while locked out do not stretch the lockout.
  if (Now < E->LockedUntil) return;
  if (E->Failures < INT32_MAX) ++E->Failures;
  E->LastFailure = Now;
  if (FLimits.LoginLockoutFailures > 0 && E->Failures >= FLimits.LoginLockoutFailures) {
    E->LockedUntil = Now + std::chrono::seconds(FLimits.LoginLockoutSeconds);
    // Once the lockout ends the address starts afresh.
    E->Failures = 0;
  }
}

void TLoginLimiter::Succeeded(const std::string& Address) {
  std::lock_guard Guard(FSection);
  FEntries.erase(NormalizeIPAddress(Address));
}

int32_t TLoginLimiter::Failures(const std::string& Address, TClock::time_point Now) {
  std::lock_guard Guard(FSection);
  const TEntry* E = Find(NormalizeIPAddress(Address), Now);
  return E == nullptr ? 0 : E->Failures;
}

void TLoginLimiter::MakeRoom(TClock::time_point Now) {
  if (FEntries.size() < static_cast<size_t>(std::max(FLimits.MaxLoginAddresses, 1))) return;
  // One sweep drops every stale entry; when none is, the one with the
  // oldest failure goes (an address that is still locked out included:
  // keeping the table bounded matters more).
  auto Oldest = FEntries.end();
  for (auto It = FEntries.begin(); It != FEntries.end();) {
    if (Stale(It->second, Now)) {
      It = FEntries.erase(It);
      continue;
    }
    if (Oldest == FEntries.end() || It->second.LastFailure < Oldest->second.LastFailure) Oldest = It;
    ++It;
  }
  if (FEntries.size() >= static_cast<size_t>(std::max(FLimits.MaxLoginAddresses, 1)) && Oldest != FEntries.end())
    FEntries.erase(Oldest);
}

}  // namespace qorvel
