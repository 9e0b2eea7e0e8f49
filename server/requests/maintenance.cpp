// Table maintenance on the server: creating, altering, repairing,
// upgrading, emptying, deleting, renaming, optimising and copying tables,
// adding and deleting indexes, and the table's interchange with the outside
// (delimited-text files of the server, the binary table stream). Long
// operations report to the client through callbacks of the same request.
#include <cstring>
#include <memory>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "engine/wire/requestnames.h"
#include "engine/wire/wiremessage.h"
#include "foundation/localestringlist.h"
#include "foundation/platform.h"
#include "foundation/records.h"
#include "host/sysutils.h"
#include "server/requests/cursorcallbacks.h"
#include "server/requests/requests.h"
#include "server/serverthread.h"
#include "server/session.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"

namespace qorvel {

namespace {

constexpr uint8_t RightRead = 0;
constexpr uint8_t RightInsert = 1;
constexpr uint8_t RightDelete = 3;
constexpr uint8_t RightCreate = 4;
constexpr uint8_t RightAlter = 5;
constexpr uint8_t RightDrop = 6;
constexpr uint8_t RightRename = 7;
constexpr uint8_t RightMaintain = 8;

// Client versions from which a request carries an item (older clients
// leave it out and get its former meaning).
constexpr int64_t VersionStreamMode = 41700;
constexpr int64_t VersionIndexDataLost = 42500;
constexpr int64_t VersionCopyData = 43500;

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

// The settings a create and an alter carry in the same order, between the
// table name (and the create's temporary flag) and the text-index
// parameters. The password is wiped when the request ends.
struct TTableSettings {
  int32_t LocaleID = 0;
  uint16_t Major = 0;
  uint16_t Minor = 0;
  bool Encrypted = false;
  std::string Password;
  std::string Description;
  int32_t IndexPageSize = 0;
  int32_t BlobBlockSize = 0;
  int32_t LastAutoIncID = 0;

  explicit TTableSettings(TWireMessage& W) {
    LocaleID = W.UnpackValue<int32_t>();
    Major = W.UnpackValue<uint16_t>();
    Minor = W.UnpackValue<uint16_t>();
    Encrypted = W.UnpackBoolean();
    W.UnpackString(Password);
    W.UnpackString(Description);
    IndexPageSize = W.UnpackValue<int32_t>();
    BlobBlockSize = W.UnpackValue<int32_t>();
    LastAutoIncID = W.UnpackValue<int32_t>();
  }
  ~TTableSettings() { explicit_bzero(Password.data(), Password.size()); }
  TTableSettings(const TTableSettings&) = delete;
  TTableSettings& operator=(const TTableSettings&) = delete;
};

// A definition item into its 768-byte record: a shorter item leaves the
// rest cleared, a longer one is cut.
void UnpackDefinitionBytes(TWireMessage& W, uint8_t (&Bytes)[FieldDefinitionSize]) {
  std::memset(Bytes, 0, sizeof(Bytes));
  W.Unpack(Bytes, sizeof(Bytes));
}

// The field and index definitions that end a structure request. The counts
// are checked against the engine's limits before a definition is read.
struct TStructureDefinitions {
  std::vector<TFieldDefinition> Fields;
  uint8_t IndexCount = 0;
  std::vector<TIndexDefinition> Indexes = std::vector<TIndexDefinition>(IndexSlotCount);

  explicit TStructureDefinitions(TWireMessage& W) {
    const uint16_t FieldCount = W.UnpackValue<uint16_t>();
    if (FieldCount > MaxFieldCount) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
    Fields.resize(FieldCount);
    uint8_t Bytes[FieldDefinitionSize];
    for (TFieldDefinition& F : Fields) {
      UnpackDefinitionBytes(W, Bytes);
      F = LoadFieldDefinition(Bytes);
    }
    IndexCount = W.UnpackValue<uint8_t>();
    if (IndexCount > MaxSecondaryIndexes) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
    for (int Slot = 0; Slot <= IndexCount; ++Slot) {
      UnpackDefinitionBytes(W, Bytes);
      LoadRecord(Indexes[static_cast<size_t>(Slot)], Bytes);
    }
    UnpackDefinitionBytes(W, Bytes);
    LoadRecord(Indexes[TextIndexSlot], Bytes);
  }
  int32_t FieldCount() const { return static_cast<int32_t>(Fields.size()); }
};

void DoCreateTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightCreate);
  TWireMessage& W = R.Wire();
  NameTable(R, Cursor);
  Cursor.SetTemporary(W.UnpackBoolean());
  TTableSettings S(W);
  TTextIndexParams Text(W, S.LocaleID);
  const bool Overwrite = W.UnpackBoolean();
  TStructureDefinitions D(W);
  Cursor.CreateTable(S.LocaleID, S.Major, S.Minor, S.Encrypted, S.Password, S.Description, S.IndexPageSize,
                     S.BlobBlockSize, S.LastAutoIncID, Text.StopWords.get(), Text.SpaceChars, Text.IncludeChars,
                     Overwrite, D.FieldCount(), D.Fields.data(), D.IndexCount, D.Indexes, false);
  R.EmptyReply();
}

void DoAlterTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightAlter);
  TWireMessage& W = R.Wire();
  NameTable(R, Cursor);
  TTableSettings S(W);
  TTextIndexParams Text(W, S.LocaleID);
  const bool NoBackups = W.UnpackBoolean();
  const bool Progress = W.UnpackBoolean();
  const bool DataLost = W.UnpackBoolean();
  TStructureDefinitions D(W);
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  // Unasked, the engine refuses every loss but the fields the new
  // structure drops.
  if (DataLost) Callbacks.DataLost(true);
  Cursor.AlterTable(S.LocaleID, S.Major, S.Minor, S.Encrypted, S.Password, S.Description, S.IndexPageSize,
                    S.BlobBlockSize, S.LastAutoIncID, Text.StopWords.get(), Text.SpaceChars, Text.IncludeChars,
                    NoBackups, Progress, DataLost, D.FieldCount(), D.Fields.data(), D.IndexCount, D.Indexes);
  R.EmptyReply();
}

void DoRepairTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightMaintain);
  TWireMessage& W = R.Wire();
  NameTable(R, Cursor);
  const bool VerifyOnly = W.UnpackBoolean();
  const bool FixBlobSignatures = W.UnpackBoolean();
  const bool Progress = W.UnpackBoolean();
  const bool Log = W.UnpackBoolean();
  const bool ForceIndexRebuild = W.UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.SteppedProgress(Progress);
  Callbacks.Log(Log);
  const bool Valid = Cursor.RepairTable(VerifyOnly, FixBlobSignatures, Progress, Log, ForceIndexRebuild, false);
  R.BeginReply();
  W.PackBoolean(Valid);
  R.EndReply();
}

void DoUpgradeTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightMaintain);
  NameTable(R, Cursor);
  const bool Progress = R.Wire().UnpackBoolean();
  const bool Log = R.Wire().UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.SteppedProgress(Progress);
  Callbacks.Log(Log);
  Cursor.UpgradeTable(Progress, Log);
  R.EmptyReply();
}

void DoOptimizeTable(const TRequest& R) {
  TDataCursor& Cursor = R.Cursor();
  R.Session.CheckRight(*Cursor.DataDirectory(), RightMaintain);
  NameTable(R, Cursor);
  std::string IndexName;
  R.Wire().UnpackString(IndexName);
  const bool NoBackups = R.Wire().UnpackBoolean();
  const bool Progress = R.Wire().UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  Cursor.OptimizeTable(IndexName, NoBackups, Progress);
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

void ReplyCursorInfo(const TRequest& R, TDataCursor& Cursor) {
  R.BeginReply();
  PackCursorInfo(R.Wire(), Cursor);
  R.EndReply();
}

// The engine resolves the target database through the session and checks
// the create right there too.
void DoCopyTable(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightCreate);
  TWireMessage& W = R.Wire();
  std::string TargetDatabase, TargetTable;
  W.UnpackString(TargetDatabase);
  W.UnpackString(TargetTable);
  const bool CopyIndexes = W.UnpackBoolean();
  const bool Progress = W.UnpackBoolean();
  const bool CopyData = R.PeerVersion() < VersionCopyData || W.UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  Cursor.CopyTable(TargetDatabase, TargetTable, CopyIndexes, Progress, CopyData);
  ReplyCursorInfo(R, Cursor);
}

// A build asks about each record it would lose (a duplicate of a unique
// key, a record whose key cannot be made). A loss nobody answered for is
// refused, whatever the client's version or flags: the build then stops and
// the request fails, so that no record goes without the client's word, and
// the client never takes an index for built that is not.
void DoAddIndex(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightCreate);
  TWireMessage& W = R.Wire();
  UnpackPosition(W, Cursor);
  uint8_t Bytes[FieldDefinitionSize];
  UnpackDefinitionBytes(W, Bytes);
  TIndexDefinition Definition;
  LoadRecord(Definition, Bytes);
  const bool Progress = W.UnpackBoolean();
  const bool DataLost = R.PeerVersion() >= VersionIndexDataLost && W.UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  Callbacks.DataLost(DataLost);
  const bool Primary = Code == REQUEST_ADDPRIMARYINDEX;
  if (Primary)
    Cursor.AddPrimaryIndex(Definition, false, Progress, DataLost);
  else
    Cursor.AddSecondaryIndex(Definition, false, Progress, DataLost);
  if (Callbacks.Stopped()) {
    if (Callbacks.Unanswered() && Callbacks.LastCause() == dlKeyViolation)
      DataEngine()->RaiseError(QORVEL_KEYVIOL, {.DatabaseName = Cursor.GetProperDataDirectoryName(),
                                                .TableName = Cursor.GetProperTableName(),
                                                .IndexName = Primary ? std::string("Primary")
                                                                     : Definition.IndexName.Str()});
    Abort();
  }
  ReplyCursorInfo(R, Cursor);
}

// Delimited text in a file of the server. The cursor's export and import
// confine the file to the database's folder on a server's session (no
// absolute name, no "..", no link out of the folder, none followed at the
// end) and demand the rights the operation needs there.
void DoInterchange(const TRequest& R, uint16_t Code) {
  TDataCursor& Cursor = OpenCursor(R);
  const bool Import = Code == REQUEST_IMPORTTABLE;
  R.Session.CheckRight(*Cursor.DataDirectory(), Import ? RightInsert : RightRead);
  TWireMessage& W = R.Wire();
  UnpackPosition(W, Cursor);
  std::string FileName;
  W.UnpackString(FileName);
  const char Delimiter = W.UnpackValue<char>();
  const uint16_t FieldCount = W.UnpackValue<uint16_t>();
  if (FieldCount > MaxCursorFields) DataEngine()->RaiseError(QORVEL_REMOTEINVREQUEST);
  // A cleared entry (field number 0) is a column the import skips.
  std::vector<TFieldDefinition> Fields(FieldCount);
  // An import with a header row fills the list from the file.
  std::vector<TFieldDefinition*> List(Import ? static_cast<size_t>(MaxCursorFields) : Fields.size(), nullptr);
  uint8_t Bytes[FieldDefinitionSize];
  for (uint16_t I = 0; I < FieldCount; ++I) {
    UnpackDefinitionBytes(W, Bytes);
    Fields[I] = LoadFieldDefinition(Bytes);
    if (Fields[I].FieldNum != 0) List[I] = &Fields[I];
  }
  std::string DateFormat, TimeFormat;
  W.UnpackString(DateFormat);
  W.UnpackString(TimeFormat);
  const char DecimalSeparator = W.UnpackValue<char>();
  const bool Header = W.UnpackBoolean();
  const bool Progress = W.UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  if (Import) {
    uint16_t Count = FieldCount;
    Cursor.ImportTable(FileName, Delimiter, Count, List.data(), DateFormat, TimeFormat, DecimalSeparator, Header,
                       Progress);
  } else {
    Cursor.ExportTable(FileName, Delimiter, FieldCount, List.data(), DateFormat, TimeFormat, DecimalSeparator,
                       Header, Progress);
  }
  ReplyCursorInfo(R, Cursor);
}

// The binary table stream, whole inside the request or the reply.
void DoLoadFromStream(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  R.Session.CheckRight(*Cursor.DataDirectory(), RightInsert);
  TWireMessage& W = R.Wire();
  UnpackPosition(W, Cursor);
  const int32_t Size = W.UnpackValue<int32_t>();
  if (Size < 0 || Size > W.RemainingReplySize()) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  std::vector<uint8_t> Stream(static_cast<size_t>(Size));
  if (W.Unpack(Stream.data(), Size) != Size) DataEngine()->RaiseError(QORVEL_UNCOMPRESS);
  const bool WithMode = R.PeerVersion() >= VersionStreamMode;
  const uint8_t Mode = WithMode ? W.UnpackValue<uint8_t>() : 0;
  const bool Progress = W.UnpackBoolean();
  const bool CacheErrors = WithMode && W.UnpackBoolean();
  TCursorCallbacks Callbacks(Cursor, R.Thread);
  Callbacks.Progress(Progress);
  Callbacks.CacheErrors(Mode == 2 && CacheErrors);
  Cursor.LoadFromStream(Stream.data(), Size, Mode, Progress, Mode == 2 && CacheErrors);
  ReplyCursorInfo(R, Cursor);
}

void DoSaveToStream(const TRequest& R) {
  TDataCursor& Cursor = OpenCursor(R);
  TWireMessage& W = R.Wire();
  UnpackPosition(W, Cursor);
  const uint8_t Mode = R.PeerVersion() >= VersionStreamMode ? W.UnpackValue<uint8_t>() : 0;
  const bool Progress = W.UnpackBoolean();
  struct TEngineBuffer {
    void* Data = nullptr;
    int32_t Size = 0;
    ~TEngineBuffer() { ResizeBuffer(0, Data, Size, true); }
  } Stream;
  {
    TCursorCallbacks Callbacks(Cursor, R.Thread);
    Callbacks.Progress(Progress);
    Cursor.SaveToStream(Stream.Data, Stream.Size, Mode, Progress);
  }
  R.BeginReply();
  W.PackValue<int32_t>(Stream.Size);
  W.Pack(Stream.Data, Stream.Size);
  PackCursorInfo(W, Cursor);
  R.EndReply();
}

}  // namespace

bool ServeMaintenanceRequest(const TRequest& R, uint16_t Code) {
  switch (Code) {
    case REQUEST_CREATETABLE: DoCreateTable(R); return true;
    case REQUEST_ALTERTABLE: DoAlterTable(R); return true;
    case REQUEST_REPAIRTABLE: DoRepairTable(R); return true;
    case REQUEST_UPGRADETABLE: DoUpgradeTable(R); return true;
    case REQUEST_EMPTYTABLE: DoEmptyTable(R); return true;
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE: DoTableByName(R, Code); return true;
    case REQUEST_OPTIMIZETABLE: DoOptimizeTable(R); return true;
    case REQUEST_COPYTABLE: DoCopyTable(R); return true;
    case REQUEST_IMPORTTABLE:
    case REQUEST_EXPORTTABLE: DoInterchange(R, Code); return true;
    case REQUEST_LOADFROMSTREAM: DoLoadFromStream(R); return true;
    case REQUEST_SAVETOSTREAM: DoSaveToStream(R); return true;
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX: DoAddIndex(R, Code); return true;
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES: DoDeleteIndexes(R, Code); return true;
    default: return false;
  }
}

}  // namespace qorvel
