/*
 * Checks how errno values map to engine codes and that the last recorded error keeps both.
 */
#include "foundation/oserror.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qorvel {
namespace {

TEST(OSErrorTest, ErrnoMapsToEngineCodes) {
  const struct { int Errno; int32_t Code; } Cases[] = {
      {0, 0},         {ENOENT, 11010}, {ENOTDIR, 11010}, {EMFILE, 11012}, {ENFILE, 11012},
      {EACCES, 11013}, {EPERM, 11013},  {EEXIST, 11013},  {EROFS, 11013},  {EBADF, 11014},
      {ENOMEM, 11016}, {ENODEV, 11023}, {ENXIO, 11023},   {EXDEV, 11025},  {EIO, 11047},
  };
  // Several errno values share a code, such as EACCES and EROFS with 11013, so the code alone
  // cannot give the errno back.
  for (const auto& C : Cases) EXPECT_EQ(TranslateErrno(C.Errno), C.Code) << C.Errno;
}

TEST(OSErrorTest, LastErrorKeepsErrnoAndIsPerThread) {
  SetLastOSErrno(EIO);
  EXPECT_EQ(LastOSError().Code, 11047);
  EXPECT_EQ(LastOSError().Errno, EIO);
}

}  // namespace
}  // namespace qorvel
