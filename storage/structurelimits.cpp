/*
 * Checks plain numbers against fixed ranges and turns the first breach into an engine error that
 * carries the database and table names.
 */
#include "storage/structurelimits.h"

#include "engine/dataengine.h"
#include "engine/locales.h"

namespace qorvel {

void VerifyStructureLimits(const TStructureLimits& Limits, const std::string& DatabaseName,
                           const std::string& TableName, const TLocaleInstalledFunc& IsLocaleInstalled) {
  auto Fail = [&](uint16_t Code) {
    DataEngine()->RaiseError(Code, {.DatabaseName = DatabaseName, .TableName = TableName});
  };
  if (Limits.LocaleID != 0) {
    // An empty std::function must not be called, so it is tested first and the engine's locale
    // list answers instead.
    const bool Installed = IsLocaleInstalled ? IsLocaleInstalled(Limits.LocaleID)
                                             : TDataLocaleList::IsValidLocale(static_cast<int32_t>(Limits.LocaleID));
    if (!Installed) Fail(QORVEL_CANNOTLOADLDDRV);
  }
  // Both bounds are allowed: 1024 fields pass, 1025 raise. A default TStructureLimits stops here,
  // as its field count is 0.
  if (Limits.FieldCount < MinTableFields || Limits.FieldCount > MaxTableFields) Fail(QORVEL_FLDLIMIT);
  if (Limits.IndexPageSize < MinIndexPageSize || Limits.IndexPageSize > MaxIndexPageSize) Fail(QORVEL_INDEXLIMIT);
  if (Limits.SecondaryIndexCount < 0 || Limits.SecondaryIndexCount > MaxSecondaryIndexes) Fail(QORVEL_INDEXLIMIT);
  if (Limits.BlobBlockSize < MinBlobBlockSize || Limits.BlobBlockSize > MaxBlobBlockSize) Fail(QORVEL_BLOBLIMIT);
}

}  // namespace qorvel
