// The locales a table may name: "ANSI Standard" (0, byte order) first, then
// every offered locale sorted by name; conversions between names and IDs,
// the 256-character collation map of a locale and its format settings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/stringlist.h"
#include "host/sysutils.h"

namespace qorvel {

class TDataEngine;

// Position i holds the character of rank i in the locale's order (accents
// ignored); 0-31 stay in place.
using TDataLocaleCharMap = std::array<char, 256>;

class TDataLocale {
public:
  explicit TDataLocale(TDataEngine* Owner) : FDataEngine(Owner) {}
  TDataLocale(TDataEngine* Owner, uint32_t ID, std::string Name, std::string ShortName)
      : FDataEngine(Owner), FID(ID), FName(std::move(Name)), FShortName(std::move(ShortName)) {}

  // The collation map, built on the first call.
  const TDataLocaleCharMap& GetCharMap();

  TDataEngine* FDataEngine;
  uint32_t FID = 0;
  std::string FName;
  std::string FShortName;

private:
  TDataLocaleCharMap FCharMap{};
  std::once_flag FCharMapOnce;
  bool FCharMapBuilt = false;
};

// The engine object's locale list. Built and freed only while the engine
// starts and stops, read without a lock.
class TDataLocaleList {
public:
  explicit TDataLocaleList(TDataEngine* Owner = nullptr) : FDataEngine(Owner) {}

  void PopulateLocales();
  void FreeLocales();

  int32_t Count() const { return static_cast<int32_t>(FLocaleList.size()); }
  TDataLocale& Items(int32_t Index) const { return *FLocaleList.at(static_cast<size_t>(Index)); }

  // True for 0 and for every locale the engine offers (does not consult the list).
  static bool IsValidLocale(int32_t LocaleID);
  bool IsValidLocaleConstant(const std::string& LocaleConstant) const;
  // 0 ("ANSI Standard") for a name without an entry.
  uint32_t ConvertLocaleConstantToID(const std::string& LocaleConstant) const;
  // Empty for an ID without an entry.
  std::string ConvertIDToLocaleConstant(uint32_t LocaleID) const;
  // The byte-order map for an ID without an entry.
  const TDataLocaleCharMap& GetLocaleCharMap(uint32_t LocaleID) const;
  // Clears List and adds every name in list order, the ID as the object.
  void GetLocaleNames(TStringList& List) const;

  // The number and date formats of a locale; fixed values for 0.
  static void GetDefaultLocaleSettings(int32_t LocaleID, TFormatSettings& LocaleSettings);
  // The calling thread's format settings: copied out, and replaced. They are
  // per thread, so converting under a table's locale never touches another
  // thread's conversions.
  static void GetLocaleSettings(TFormatSettings& LocaleSettings);
  static void SetLocaleSettings(const TFormatSettings& NewLocaleSettings);

private:
  TDataEngine* FDataEngine;
  std::vector<std::unique_ptr<TDataLocale>> FLocaleList;
};

}  // namespace qorvel
