// Table maintenance on the server: creating, emptying, deleting and
// renaming tables and deleting indexes.
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "foundation/localestringlist.h"
#include "foundation/records.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

constexpr uint8_t RightDelete = 3;
constexpr uint8_t RightCreate = 4;
constexpr uint8_t RightDrop = 6;
constexpr uint8_t RightRename = 7;

// The client's text-index parameters; no stop-word list (count -1) leaves
// the engine's defaults.
struct TTextIndexParams {
  std::unique_ptr<TLocaleStringList> StopWords;
  TByteSet SpaceChars;
  TByteSet IncludeChars;

  explicit TTextIndexParams(TWireMessage& W, int32_t LocaleID) {
    const int32_t Count = W.UnpackValue<int32_t>();
    if (Count > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
    if (Count >= 0) {
      StopWords = std::make_unique<TLocaleStringList>();
      StopWords->SetLocaleID(LocaleID);
      for (int32_t I = 0; I < Count; ++I) {
        std::string Word;
        W.UnpackString(Word);
        StopWords->Add(Word);
      }
    }
    SpaceChars = UnpackSet(W);
    IncludeChars = UnpackSet(W);
  }
  static TByteSet UnpackSet(TWireMessage& W) {
    std::string Members;
    W.UnpackString(Members);
    TByteSet Set;
    for (char C : Members)
      if (C != 0) Set.Include(static_cast<uint8_t>(C));
    return Set;
  }
};

// A structure request names a table on a closed cursor, which it then uses
// exclusively and writable.
void NameTable(const TRequest& R, TDataCursor& Cursor) {
  std::string Name;
  R.Wire().UnpackString(Name);
  Cursor.SetTableName(Name);
  Cursor.SetExclusive(true);
  Cursor.SetReadOnlyCursor(false);
}

void DoCreateTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightCreate);
  TWireMessage& W = R.Wire();
  NameTable(R, Cursor);
  Cursor.SetTemporary(W.UnpackBoolean());
  const int32_t LocaleID = W.UnpackValue<int32_t>();
  const uint16_t Major = W.UnpackValue<uint16_t>();
  const uint16_t Minor = W.UnpackValue<uint16_t>();
  const bool Encrypted = W.UnpackBoolean();
  std::string Password, Description;
  W.UnpackString(Password);
  W.UnpackString(Description);
  const int32_t IndexPageSize = W.UnpackValue<int32_t>();
  const int32_t BlobBlockSize = W.UnpackValue<int32_t>();
  const int32_t LastAutoIncID = W.UnpackValue<int32_t>();
  TTextIndexParams Text(W, LocaleID);
  const bool Overwrite = W.UnpackBoolean();
  const uint16_t FieldCount = W.UnpackValue<uint16_t>();
  // Limits checked before a definition is read.
  if (FieldCount > MaxFieldCount) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  std::vector<TFieldDefinition> Fields(FieldCount);
  uint8_t Bytes[FieldDefinitionSize];
  for (TFieldDefinition& F : Fields) {
    std::memset(Bytes, 0, sizeof(Bytes));
    W.Unpack(Bytes, sizeof(Bytes));
    F = LoadFieldDefinition(Bytes);
  }
  const uint8_t IndexCount = W.UnpackValue<uint8_t>();
  if (IndexCount > MaxSecondaryIndexes) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  std::vector<TIndexDefinition> Indexes(IndexSlotCount);
  for (int Slot = 0; Slot <= IndexCount; ++Slot) {
    std::memset(Bytes, 0, sizeof(Bytes));
    W.Unpack(Bytes, sizeof(Bytes));
    LoadRecord(Indexes[static_cast<size_t>(Slot)], Bytes);
  }
  std::memset(Bytes, 0, sizeof(Bytes));
  W.Unpack(Bytes, sizeof(Bytes));
  LoadRecord(Indexes[TextIndexSlot], Bytes);
  struct TWipe {
    std::string& Text;
    ~TWipe() { explicit_bzero(Text.data(), Text.size()); }
  } Wipe{Password};
  Cursor.CreateTable(LocaleID, Major, Minor, Encrypted, Password, Description, IndexPageSize, BlobBlockSize,
                     LastAutoIncID, Text.StopWords.get(), Text.SpaceChars, Text.IncludeChars, Overwrite, FieldCount,
                     Fields.data(), IndexCount, Indexes, false);
  R.EmptyReply();
}

void DoTableByName(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), Code == REQUEST_DELETETABLE ? RightDrop : RightRename);
  NameTable(R, Cursor);
  if (Code == REQUEST_DELETETABLE) {
    Cursor.DeleteTable();
  } else {
    std::string NewName;
    R.Wire().UnpackString(NewName);
    Cursor.RenameTable(NewName);
  }
  R.EmptyReply();
}

TDataCursor& OpenCursor(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  if (Cursor.DataTable() == nullptr) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  return Cursor;
}

void DoEmptyTable(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightDelete);
  Cursor.EmptyTable();
  R.BeginReply();
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

void DoDeleteIndexes(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightDrop);
  UnpackPosition(R.Wire(), Cursor);
  if (Code == REQUEST_DELETEINDEX) {
    std::string Name;
    R.Wire().UnpackString(Name);
    Cursor.DeleteIndex(Name);
  } else {
    Cursor.DeleteAllIndexes();
  }
  R.BeginReply();
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

}  // namespace

bool ServeMaintenanceRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_CREATETABLE: DoCreateTable(R); return true;
    case REQUEST_EMPTYTABLE: DoEmptyTable(R); return true;
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE: DoTableByName(R, Code); return true;
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES: DoDeleteIndexes(R, Code); return true;
    default: return false;
  }
}

}  // namespace qorvel
