/*
 * Reduces several kinds of comparison to a sign. File and table names are trimmed and go to the
 * platform's file name comparison, locale names and characters go to its collation, and numbers
 * are compared directly. Filter keys alone depend on shared state: a comparison function must be
 * installed before the first such call, or that call throws.
 */
#include "engine/comparisons.h"

#include <atomic>
#include <stdexcept>


#include "foundation/localecompare.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

int Sign(int Value) { return (Value > 0) - (Value < 0); }

// Uses two order tests instead of a subtraction, which could overflow for values far apart, such
// as the smallest int32_t against 1.
template <class T>
int CompareValues(T A, T B) {
  return (A > B) - (A < B);
}

constexpr uint32_t LocaleNameOrder = 0x0409;


// File and table names compare case-insensitively, as the platform layer does.
int CompareNames(const std::string& Name1, const std::string& Name2) { return Sign(OSCompareFileNames(Name1, Name2)); }

}  // namespace


// The cast to unsigned char keeps bytes from 128 up, which a signed char would hold as negative
// and so trim as blanks. A string of blanks only becomes empty.
std::string TrimBlanks(const std::string& S) {
  size_t Begin = 0, End = S.size();
  while (Begin < End && static_cast<unsigned char>(S[Begin]) <= ' ') ++Begin;
  while (End > Begin && static_cast<unsigned char>(S[End - 1]) <= ' ') --End;
  return S.substr(Begin, End - Begin);
}

int CompareLocaleChars(uint32_t LocaleID, uint8_t Char1, uint8_t Char2) {
  return Sign(OSCompareCharNoAccent(LocaleID, static_cast<char>(Char1), static_cast<char>(Char2)));
}

int CompareLocales(const std::string& Name1, const std::string& Name2) {
  // Locale names sort as the locale list does: English collation, case-sensitive.
  return Sign(OSCompareStrings(LocaleNameOrder, Name1.c_str(), Name2.c_str(), 0, false));
}

int CompareFileNames(const std::string& FileObjectName, const std::string& FileName) {
  return CompareNames(TrimBlanks(FileObjectName), TrimBlanks(FileName));
}

int CompareLocks(int64_t BeginOffset, int64_t Offset) { return CompareValues(BeginOffset, Offset); }

int CompareBufferNumbers(int32_t BufferNumber, int32_t Number) { return CompareValues(BufferNumber, Number); }

int CompareRecordIDs(int32_t RecordID1, int32_t RecordID2) { return CompareValues(RecordID1, RecordID2); }

int CompareDataTables(const std::string& TableName, const std::string& Name) {
  return CompareNames(TrimBlanks(TableName), TrimBlanks(Name));
}

int CompareDataTableIDs(std::optional<int32_t> TableID1, std::optional<int32_t> TableID2) {
  // With a value missing, the presence flags are compared: none against 5 is false against true,
  // giving -1.
  if (!TableID1 || !TableID2) return CompareValues(TableID1.has_value(), TableID2.has_value());
  return CompareValues(*TableID1, *TableID2);
}

namespace {
std::atomic<pCompareFilterKeys> GCompareFilterKeys{nullptr};
}  // namespace

void InstallFilterKeyComparison(pCompareFilterKeys Compare) { GCompareFilterKeys.store(Compare); }

int CompareFilterKeys(const TFilterKeyBuffer& Key1, const TFilterKeyBuffer& Key2) {
  const pCompareFilterKeys Compare = GCompareFilterKeys.load();
  // Filter keys only exist where the cursor is linked in, and it installs
  // the comparison before any cursor can make one.
  if (Compare == nullptr) throw std::logic_error("no filter key comparison is installed");
  return Sign(Compare(Key1, Key2));
}

}  // namespace qorvel
