// The full-text hooks of the engine object.
#include <cstring>

#include "engine/hooks.h"

namespace qorvel {

// Passes text and single tokens through optional application callbacks, and hands out the default
// full-text parameters. The setters store a callback together with its client data, which the two
// filter methods give back as the first argument of the call. Without a callback the text passes
// unchanged and the token is included; a callback that throws has the same effect.
void TEngineHooks::SetTextIndexFilterCallback(void* ClientData, pTextIndexFilterCallback Callback) {
  FTextIndexFilterClientData = ClientData;
  FTextIndexFilterCallback = Callback;
}

void TEngineHooks::SetTextIndexTokenFilterCallback(void* ClientData, pTextIndexTokenFilterCallback Callback) {
  FTextIndexTokenFilterClientData = ClientData;
  FTextIndexTokenFilterCallback = Callback;
}

void TEngineHooks::GetDefaultTextIndexParams(std::vector<std::string>& StopWordsList, TCharSet& TextSpaceChars,
                                             TCharSet& TextIncludeChars) {
  // This appends, so words already in the list stay, while the two sets below are overwritten.
  AppendDefaultStopWords(StopWordsList);
  TextSpaceChars = DefaultTextIndexSpaceChars();
  TextIncludeChars = DefaultTextIndexIncludeChars();
}

TCharSet TEngineHooks::GetDefaultTextIndexSpaceChars() { return DefaultTextIndexSpaceChars(); }

TCharSet TEngineHooks::GetDefaultTextIndexIncludeChars() { return DefaultTextIndexIncludeChars(); }

void TEngineHooks::TextIndexFilter(const std::string& TableName, const std::string& FieldName,
                                   const void* InBuffer, int32_t InBytes, void*& OutBuffer, int32_t& OutBytes) {
  // Set first, so that each early return hands back the input itself; OutBuffer differs from
  // InBuffer only when a new block from EngineGetMem holds the result.
  OutBuffer = const_cast<void*>(InBuffer);
  OutBytes = InBytes;
  if (!FTextIndexFilterCallback || InBytes < 0 || (!InBuffer && InBytes > 0)) return;
  // The application's filter never stops indexing: whatever goes wrong in it
  // leaves the text as it came.
  try {
    std::string Text(static_cast<const char*>(InBuffer), static_cast<size_t>(InBytes));
    FTextIndexFilterCallback(FTextIndexFilterClientData, TableName, FieldName, Text);
    // OutBytes is a signed 32-bit count, so a longer result is dropped and the input stands.
    if (Text.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return;
    void* Copy = EngineGetMem(Text.size());
    std::memcpy(Copy, Text.data(), Text.size());
    OutBuffer = Copy;
    OutBytes = static_cast<int32_t>(Text.size());
  } catch (...) {
    OutBuffer = const_cast<void*>(InBuffer);
    OutBytes = InBytes;
  }
}

void TEngineHooks::TextIndexTokenFilter(const std::string& TableName, const std::string& FieldName,
                                        const std::string& TextIndexToken, bool& Include) {
  if (!FTextIndexTokenFilterCallback) {
    Include = true;
    return;
  }
  try {
    FTextIndexTokenFilterCallback(FTextIndexTokenFilterClientData, TableName, FieldName, TextIndexToken, Include);
  } catch (...) {
    // Overrides whatever the callback wrote to Include before it threw.
    Include = true;
  }
}

}  // namespace qorvel
