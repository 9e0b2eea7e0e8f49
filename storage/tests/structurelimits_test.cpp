/*
 * Checks which limit of a table's structure is reported when one or several are broken. Each row
 * of a case table goes through VerifyStructureLimits with a stand-alone locale check, and the
 * code, table name and database name of the raised error are compared with the row. The last
 * checks leave the locale function out and so depend on the engine's own locale list.
 */
#include <gtest/gtest.h>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/locales.h"
#include "storage/structurelimits.h"

namespace qorvel {
namespace {

TEST(StructureLimits, FirstBrokenLimitRaisesItsCode) {
  // Lowest accepted field count, page size and block size, together with the highest index count,
  // 30.
  const TStructureLimits Good{0, 1, 1024, 30, 64};
  struct TCase {
    const char* Name;
    TStructureLimits Limits;
    uint16_t Code;
  };
  // Rows that break several limits fix the order of the checks: 1025 fields with a page and a
  // block size of 1 must still report the fields.
  const TCase Cases[] = {
      {"smallest", Good, 0},
      {"largest", {0, 1024, 16384, 0, 65536}, 0},
      {"installed locale", {1033, 10, 4096, 2, 512}, 0},
      {"locale not installed", {1031, 10, 4096, 2, 512}, QORVEL_CANNOTLOADLDDRV},
      {"locale checked first", {1031, 0, 0, 99, 0}, QORVEL_CANNOTLOADLDDRV},
      {"no fields", {0, 0, 1024, 0, 64}, QORVEL_FLDLIMIT},
      {"too many fields", {0, 1025, 1024, 0, 64}, QORVEL_FLDLIMIT},
      {"fields before pages", {0, 1025, 1, 0, 1}, QORVEL_FLDLIMIT},
      {"small page", {0, 1, 1023, 0, 64}, QORVEL_INDEXLIMIT},
      {"large page", {0, 1, 16385, 0, 64}, QORVEL_INDEXLIMIT},
      {"31 secondary indexes", {0, 1, 1024, 31, 64}, QORVEL_INDEXLIMIT},
      {"negative index count", {0, 1, 1024, -1, 64}, QORVEL_INDEXLIMIT},
      {"small block", {0, 1, 1024, 0, 63}, QORVEL_BLOBLIMIT},
      {"large block", {0, 1, 1024, 0, 65537}, QORVEL_BLOBLIMIT},
  };
  // Locale 0 is refused by this function, yet rows with 0 pass, so 0 must be accepted without
  // asking it.
  const TLocaleInstalledFunc Installed = [](uint32_t Locale) { return Locale == 1033; };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Stays 0 when nothing is raised, which is what the good rows expect.
    uint16_t Code = 0;
    std::string Table, Database;
    try {
      VerifyStructureLimits(C.Limits, "db", "customer", Installed);
    } catch (const EQORVELEngineError& E) {
      Code = E.ErrorCode;
      Table = E.ErrorTableName;
      Database = E.ErrorDatabaseName;
    }
    EXPECT_EQ(Code, C.Code);
    if (Code != 0) {
      EXPECT_EQ(Table, "customer");
      EXPECT_EQ(Database, "db");
    }
  }
  // Without a locale check, the engine's own locales decide.
  EXPECT_NO_THROW(VerifyStructureLimits(Good, "db", "t"));
  // Whether 1033 is installed may differ between machines, so the two answers are compared with
  // each other and not with a fixed value.
  EXPECT_EQ(TDataLocaleList::IsValidLocale(1033), [] {
    try {
      VerifyStructureLimits({1033, 1, 1024, 0, 64}, "db", "t");
    } catch (const EQORVELEngineError&) {
      return false;
    }
    return true;
  }());
  EXPECT_THROW(VerifyStructureLimits({0x7FFF1234, 1, 1024, 0, 64}, "db", "t"), EQORVELEngineError);
}

}  // namespace
}  // namespace qorvel
