// Expands an index page of arbitrary bytes under an arbitrary key layout
// (the first five bytes: key size, unique flag, compression, statistics,
// page type override), packs it again and expands the packed form: the two
// expansions must agree. Damaged pages must raise the index corruption error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/page.h"
#include "storage/tablefileowner.h"

using namespace qorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 5) return 0;
  static TTableFileSettings Settings("fuzz", "fuzz");
  TDataFile DataFile(Settings);
  const int32_t PageSize = (Data[4] & 0x80) ? 4096 : 1024;
  DataFile.FHeader.IndexPageSize = PageSize;
  TIndexFile Index(Settings, DataFile);
  TIndexDefinition Definition;
  Definition.KeySize = static_cast<uint16_t>(Data[0] | (Data[1] & 0x1F) << 8);
  Definition.KeyUnique = Data[2] & 1;
  Definition.KeyCompressionType = (Data[2] >> 1) & 3;
  Definition.NoKeyStatistics = Data[3] & 1;
  Index.SetIndexDefinition(1, Definition);

  std::vector<uint8_t> Bytes(PageSize, 0);
  std::memcpy(Bytes.data(), Data + 5, std::min<size_t>(Size - 5, Bytes.size()));
  TPage Page(Index);
  Page.Initialize(1);
  try {
    Page.Read(Bytes.data());
  } catch (const EQORVELEngineError& E) {
    if (E.ErrorCode != 8965) std::abort();
    return 0;
  }
  Page.RecalculateTotalCompressedSize();
  std::vector<uint8_t> Packed(PageSize, 0);
  try {
    Page.Write(Packed.data());
  } catch (const EQORVELEngineError& E) {
    // Only a page too full to be packed again may refuse.
    if (E.ErrorCode != 8965 || !Page.PageDataOverflowed()) std::abort();
    return 0;
  }
  TPage Again(Index);
  Again.Initialize(1);
  Again.Read(Packed.data());
  if (Again.GetNumberOfKeys() != Page.GetNumberOfKeys() || Again.DataSize() != Page.DataSize()) std::abort();
  if (Page.GetPageType() == PageTypeData) {
    if (std::memcmp(Again.Data(), Page.Data(), Page.DataSize()) != 0) std::abort();
    return 0;
  }
  for (int32_t I = 1; I <= Page.GetNumberOfKeys(); ++I) {
    if (std::memcmp(Again.GetKey(I), Page.GetKey(I), Definition.KeySize) != 0) std::abort();
    if (Again.GetRecordNumber(I) != Page.GetRecordNumber(I)) std::abort();
  }
  return 0;
}
