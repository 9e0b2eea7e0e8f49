// Cached updates: an application edits a private copy of a table (a
// temporary table in the in-memory database of a private engine session)
// and applies the changes to the real table later in one step. The copy is
// filled from the source through the binary table stream with each record's
// number, ID and hash, so that applying (the stream's changed records, mode
// 2) finds each record in the source again and sees whether someone changed
// it meanwhile.
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/platform.h"

namespace qorvel {

namespace {

constexpr uint8_t StreamWithHeaders = 1;
constexpr uint8_t StreamChanges = 2;

// A stream buffer freed however its user ends.
struct TStreamBuffer {
  ~TStreamBuffer() { ResizeBuffer(0, Data, Size, true); }
  void* Data = nullptr;
  int32_t Size = 0;
};

}  // namespace

TDataCursor* TDataCursor::GetCachedUpdatesCursor() {
  if (!FIsOpen) RaiseCursorError(QORVEL_NOCURRREC);
  if (GetIsRemote()) RemoteNotAvailable("Cached updates");
  if (FCacheDataCursor == nullptr) {
    try {
      CreateCachedUpdatesCopy();
    } catch (...) {
      try {
        FreeCachedUpdates();
      } catch (...) {
      }
      throw;
    }
  }
  PopulateCachedUpdates();
  return FCacheDataCursor;
}

void TDataCursor::CreateCachedUpdatesCopy() {
  if (FCacheDataSession == nullptr) FCacheDataSession = DataEngine()->StartDataSession();
  if (FCacheDataDirectory == nullptr)
    FCacheDataDirectory =
        static_cast<TDataDirectory*>(FCacheDataSession->OpenDataDirectory("Memory", "", false, false, true));
  // Hidden fields exist only in result sets, after every visible one.
  std::vector<TFieldDefinition> Fields;
  for (uint16_t I = 0; I < FFieldCount; ++I) {
    if (FFieldDefinitions[I]->Hidden != 0) break;
    TFieldDefinition F = *FFieldDefinitions[I];
    F.ExpressionTokens = nullptr;
    Fields.push_back(F);
  }
  const int32_t FieldCount = int32_t(Fields.size());
  // An index is kept when every key field is a pseudo field or one of the
  // copy's fields.
  auto Kept = [&](const TIndexDefinition& D) {
    for (const uint16_t Key : D.KeyFields)
      if (Key != 0 && Key != RecordIDFieldNum && Key != RecordHashFieldNum && Key > FieldCount) return false;
    return true;
  };
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  int32_t Secondaries = 0;
  if (Kept(GetIndexDefinition(0))) Indexes[0] = GetIndexDefinition(0);
  for (uint8_t Pos = 1; Pos <= GetIndexCount(); ++Pos)
    if (Kept(GetIndexDefinition(Pos))) Indexes[size_t(++Secondaries)] = GetIndexDefinition(Pos);
  Indexes[TextIndexSlot] = GetIndexDefinition(TextIndexSlot);

  FCacheDataCursor = new TDataCursor(FCacheDataDirectory, false);
  TDataCursor& Copy = *FCacheDataCursor;
  Copy.SetTableName(FCacheDataDirectory->GetTempDataTableName());
  Copy.SetErrorTableName(GetProperTableName());
  Copy.FCachedUpdates = true;
  Copy.FTemporary = true;
  Copy.FExclusive = true;
  Copy.FSuppressTriggers = true;
  // The copy lives in memory only: it is neither encrypted nor guarded by
  // a password.
  Copy.CreateTable(GetLocaleID(), GetUserMajorVersion(), GetUserMinorVersion(), false, "", GetDescription(),
                   GetIndexPageSize(), GetBlobBlockSize(), GetLastAutoIncID(), &GetTextStopWords(),
                   GetTextSpaceChars(), GetTextIncludeChars(), true, FieldCount, Fields.data(), Secondaries, Indexes,
                   true);
  if (!Copy.FIsOpen) Copy.OpenCursor(false, true);
  if (GetIsPhysicalNavigation())
    Copy.SetIndexPos(PhysicalIndexPos);
  else
    Copy.SetIndexName(FIndexName);
}

void TDataCursor::PopulateCachedUpdates() {
  if (FCacheDataCursor == nullptr) return;
  TDataCursor& Copy = *FCacheDataCursor;
  TStreamBuffer Stream;
  // Loaded as they are, the records keep the source's number, ID and hash
  // and status 0 (unchanged).
  Copy.FCachedUpdates = false;
  auto Finish = [&] {
    Copy.FCachedUpdates = true;
    Copy.ForceRefresh();
  };
  try {
    SaveToStream(Stream.Data, Stream.Size, StreamWithHeaders, false);
    Copy.EmptyTable();
    Copy.LoadFromStream(Stream.Data, Stream.Size, StreamWithHeaders, false, false);
    Copy.SetLastAutoIncID(GetLastAutoIncID());
  } catch (...) {
    try {
      Finish();
    } catch (...) {
    }
    throw;
  }
  Finish();
}

void TDataCursor::ApplyCachedUpdatesToCursor(TDataCursor& DestCursor, bool SendErrors) {
  // Only the copy has changes to apply; the destination reports the
  // records that fail through its own callback, also for a remote table.
  static_cast<void>(SendErrors);
  if (!FCachedUpdates) return;
  TStreamBuffer Stream;
  SaveToStream(Stream.Data, Stream.Size, StreamChanges, false);
  DestCursor.LoadFromStream(Stream.Data, Stream.Size, StreamChanges, false, false);
}

}  // namespace qorvel
