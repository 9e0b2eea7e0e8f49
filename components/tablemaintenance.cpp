// Whole-table operations of the table component, index maintenance, locks,
// and the interchange helpers of the dataset core they use.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "components/table.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "host/dbconsts.h"
#include "storage/datadirectory.h"

namespace qorvel {

// -- Interchange helpers --------------------------------------------------------------------

namespace {

// Upper limit on the columns of one import or export. Longer lists are cut without an error, and
// the limit keeps the casts of column counts to uint16_t exact.
constexpr size_t MaxInterchangeFields = 1024;

}  // namespace

// The columns come from one of three sources. With ReadHeaders the count stays 0 and the pointers
// stay null, so FieldsToImport is ignored; otherwise the listed names are used in their order, or
// every field of the cursor when the list is empty.
void TQORVELDataSet::ImportData(TDataCursor& Cursor, const std::string& FileToImport, char Delimiter,
                                bool ReadHeaders, const std::vector<std::string>& FieldsToImport,
                                const std::string& DateFormat, const std::string& TimeFormat, char DecSeparator) {
  if (Active()) CheckBrowseMode();
  // Definitions are copied so that the pointers handed to the import refer to storage owned by
  // this call. Copies must reach its full size before an address is taken, since a later resize
  // could move the elements and leave the pointers dangling.
  std::vector<TFieldDefinition> Copies;
  std::vector<TFieldDefinition*> Pointers(MaxInterchangeFields, nullptr);
  uint16_t Count = 0;
  if (!ReadHeaders) {
    if (FieldsToImport.empty()) {
      Count = uint16_t(std::min<size_t>(Cursor.FieldCount(), MaxInterchangeFields));
      Copies.resize(Count);
      for (uint16_t I = 0; I < Count; ++I)
        if (TFieldDefinition* D = Cursor.GetFieldDefinitionByPos(uint16_t(I + 1)); D != nullptr) Copies[I] = *D;
      for (uint16_t I = 0; I < Count; ++I) Pointers[I] = &Copies[I];
    } else {
      // A listed name the table lacks leaves its column without a field.
      Count = uint16_t(std::min(FieldsToImport.size(), MaxInterchangeFields));
      Copies.resize(Count);
      for (uint16_t I = 0; I < Count; ++I) {
        // The pointer stays null for an unknown name, but the column still counts. With "A",
        // "Nope", "B" the count is 3 and only Pointers[1] is null, so B still matches the third
        // column of the file.
        if (!Cursor.FieldExists(FieldsToImport[I])) continue;
        Copies[I] = *Cursor.GetFieldDefinitionByName(FieldsToImport[I]);
        Pointers[I] = &Copies[I];
      }
    }
  }
  InstallRelays(Cursor, &OnImportProgress, nullptr, nullptr, false);
  // Runs after success and after failure alike, since an import that stopped midway may already
  // have changed the table. A closed dataset has no position or buffers to refresh.
  auto Finish = [&] {
    if (!Active()) return;
    CursorPosChanged();
    Resync(false, false);
  };
  try {
    Cursor.ImportTable(FileToImport, Delimiter, Count, Pointers.data(), DateFormat, TimeFormat, DecSeparator,
                       ReadHeaders, static_cast<bool>(OnImportProgress));
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

// Unlike the import, an unknown field name is an error here, and the pointers are the cursor's own
// definitions, not copies, so they are only good while the cursor keeps them.
void TQORVELDataSet::ExportData(TDataCursor& Cursor, const std::string& ExportToFile, char Delimiter,
                                bool WriteHeaders, const std::vector<std::string>& FieldsToExport,
                                const std::string& DateFormat, const std::string& TimeFormat, char DecSeparator) {
  std::vector<TFieldDefinition*> Pointers;
  if (FieldsToExport.empty()) {
    for (uint16_t Pos = 1; Pos <= Cursor.FieldCount() && Pointers.size() < MaxInterchangeFields; ++Pos)
      Pointers.push_back(Cursor.GetFieldDefinitionByPos(Pos));
  } else {
    for (const std::string& Name : FieldsToExport) {
      // The limit is tested before the name, so names past the first 1024 are neither exported nor
      // checked.
      if (Pointers.size() >= MaxInterchangeFields) break;
      if (!Cursor.FieldExists(Name))
        DataEngine()->RaiseError(QORVEL_OUTOFRANGE, {.DatabaseName = Cursor.GetProperDataDirectoryName(),
                                                     .TableName = Cursor.GetProperTableName(), .FieldName = Name});
      Pointers.push_back(Cursor.GetFieldDefinitionByName(Name));
    }
  }
  InstallRelays(Cursor, &OnExportProgress, nullptr, nullptr, false);
  // Exporting moves the cursor but changes no records, so the position is marked as changed and no
  // Resync is needed.
  auto Finish = [&] {
    if (Active()) CursorPosChanged();
  };
  try {
    Cursor.ExportTable(ExportToFile, Delimiter, uint16_t(Pointers.size()), Pointers.data(), DateFormat, TimeFormat,
                       DecSeparator, WriteHeaders, static_cast<bool>(OnExportProgress));
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TQORVELDataSet::LoadDataFromStream(TDataCursor& Cursor, TStream& SourceStream) {
  if (Active()) CheckBrowseMode();
  InstallRelays(Cursor, &OnLoadFromStreamProgress, nullptr, nullptr, false);
  // The cursor loads from one block of memory with a length, not from a stream, so the source is
  // gathered here first. This happens before the try, so a failing read leaves the table untouched
  // and needs no Finish.
  TMemoryStream Memory;
  Memory.CopyFrom(SourceStream, 0);
  auto Finish = [&] {
    if (!Active()) return;
    CursorPosChanged();
    Resync(false, false);
  };
  try {
    Cursor.LoadFromStream(Memory.Memory(), int32_t(Memory.GetSize()), 0, static_cast<bool>(OnLoadFromStreamProgress),
                          false);
  } catch (...) {
    Finish();
    throw;
  }
  Finish();
}

void TQORVELDataSet::SaveDataToStream(TDataCursor& Cursor, TStream& DestStream) {
  if (Active()) CheckBrowseMode();
  InstallRelays(Cursor, &OnSaveToStreamProgress, nullptr, nullptr, false);
  // The cursor allocates the block and this method owns it afterwards. It starts as null so that
  // the free in the handler is harmless when the save fails before allocating.
  void* Block = nullptr;
  int32_t Size = 0;
  try {
    Cursor.SaveToStream(Block, Size, 0, static_cast<bool>(OnSaveToStreamProgress));
    // The destination is emptied only after the cursor has delivered its data, so a failed save
    // leaves the old contents in place. A Size of 0 leaves the stream empty.
    DestStream.SetSize(0);
    DestStream.SetPosition(0);
    if (Size > 0) DestStream.WriteBuffer(Block, Size);
  } catch (...) {
    std::free(Block);
    if (Active()) CursorPosChanged();
    throw;
  }
  std::free(Block);
  if (Active()) CursorPosChanged();
}

// -- The cursor of a table operation --------------------------------------------------------

void TQORVELTable::WithCursor(bool OpenIt, bool Exclusive, const std::function<void(TDataCursor&)>& Work) {
  // An open table works on its own cursor: Exclusive is ignored, no flag is taken and nothing is
  // closed afterwards. With OpenIt false a separate cursor is made even while the table is open,
  // which is why callers passing false, such as DeleteTable and RenameTable, call CheckInactive
  // first.
  if (OpenIt && FHandle != nullptr) return Work(*FHandle);
  // SetDBFlag returns the earlier state. When a caller already holds dbfTable, as AlterTable does,
  // Held is true and Release leaves the flag for that caller to drop.
  const bool Held = SetDBFlag(dbfTable, true);
  auto Release = [&] {
    if (!Held) SetDBFlag(dbfTable, false);
  };
  try {
    if (FTableName.empty()) throw EDatabaseError(SNoTableName);
    // The cursor lives inside the try block, so it is destroyed before Release lets the database
    // flag go, on both paths.
    auto C = std::make_unique<TDataCursor>(DBHandle(), false);
    C->SetTableName(FTableName);
    C->SetExclusive(Exclusive);
    if (OpenIt) C->OpenCursor(false, false);
    try {
      Work(*C);
    } catch (...) {
      if (OpenIt) {
        // A second failure while closing is swallowed so that the caller sees the error raised by
        // Work. On the success path below, a failing close is reported.
        try {
          C->CloseCursor(true);
        } catch (...) {
        }
      }
      throw;
    }
    if (OpenIt) C->CloseCursor(true);
  } catch (...) {
    Release();
    throw;
  }
  Release();
}

// -- Whole-table operations -----------------------------------------------------------------

void TQORVELTable::DeleteTable() {
  // The work runs on a cursor that is named and exclusive but never opened, so the component must
  // not hold the table open itself.
  CheckInactive();
  WithCursor(false, true, [](TDataCursor& C) { C.DeleteTable(); });
}

// May be called on an open table. The old position no longer refers to a record afterwards, so the
// dataset goes to the start rather than resyncing around it.
void TQORVELTable::EmptyTable() {
  if (Active()) CheckBrowseMode();
  WithCursor(true, true, [](TDataCursor& C) { C.EmptyTable(); });
  if (Active()) {
    CursorPosChanged();
    First();
  }
}

void TQORVELTable::RenameTable(const std::string& NewTableName) {
  CheckInactive();
  // The engine renames first. If that throws, FTableName keeps the old name, which still matches
  // the table.
  WithCursor(false, true, [&](TDataCursor& C) { C.RenameTable(NewTableName); });
  // The name as the engine keeps it: no folder, no data-file extension.
  std::string Name = NewTableName;
  // Both kinds of slash end a folder part. If the extension were ".dat", "data/Orders.DAT" would
  // become "Orders.DAT" here and "Orders" after the comparison below, which ignores case.
  if (const size_t Slash = Name.find_last_of("/\\"); Slash != std::string::npos) Name.erase(0, Slash + 1);
  const std::string Ext = EngineInstance()->FTableDataExtension;
  // Strictly longer, so a name made up of the extension alone is kept rather than reduced to
  // nothing.
  if (Name.size() > Ext.size()) {
    std::string Tail = Name.substr(Name.size() - Ext.size());
    std::string LowerExt = Ext;
    for (char& Ch : Tail) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
    for (char& Ch : LowerExt) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
    if (Tail == LowerExt) Name.resize(Name.size() - Ext.size());
  }
  // Cut after the extension is gone: 60 characters plus a four-character extension keep all 60.
  if (Name.size() > 60) Name.resize(60);
  FTableName = Name;
}

void TQORVELTable::CopyTable(const std::string& NewDatabaseName, const std::string& NewTableName, bool CopyData) {
  // No CheckInactive, so an open table is copied through its own cursor.
  WithCursor(true, false, [&](TDataCursor& C) {
    InstallRelays(C, &OnCopyProgress, nullptr, nullptr, false);
    C.CopyTable(NewDatabaseName, NewTableName, true, static_cast<bool>(OnCopyProgress), CopyData);
  });
}

void TQORVELTable::OptimizeTable(const std::string& OptimizeIndexName, bool SuppressBackups) {
  CheckInactive();
  WithCursor(false, true, [&](TDataCursor& C) {
    InstallRelays(C, &OnOptimizeProgress, nullptr, nullptr, false);
    C.OptimizeTable(OptimizeIndexName, SuppressBackups, static_cast<bool>(OnOptimizeProgress));
  });
}

// Uses the same cursor routine as RepairTable, with the first argument true instead of false, and
// reports through the verify events.
bool TQORVELTable::VerifyTable() {
  CheckInactive();
  bool Sound = false;
  WithCursor(false, true, [&](TDataCursor& C) {
    InstallRelays(C, nullptr, &OnVerifyProgress, &OnVerifyLog, false);
    Sound = C.RepairTable(true, false, static_cast<bool>(OnVerifyProgress), static_cast<bool>(OnVerifyLog), false,
                          false);
  });
  return Sound;
}

bool TQORVELTable::RepairTable(bool ForceIndexRebuild) {
  CheckInactive();
  bool Sound = false;
  WithCursor(false, true, [&](TDataCursor& C) {
    InstallRelays(C, nullptr, &OnRepairProgress, &OnRepairLog, false);
    Sound = C.RepairTable(false, false, static_cast<bool>(OnRepairProgress), static_cast<bool>(OnRepairLog),
                          ForceIndexRebuild, false);
  });
  return Sound;
}

void TQORVELTable::UpgradeTable() {
  CheckInactive();
  WithCursor(false, true, [&](TDataCursor& C) {
    InstallRelays(C, nullptr, &OnUpgradeProgress, &OnUpgradeLog, false);
    C.UpgradeTable(static_cast<bool>(OnUpgradeProgress), static_cast<bool>(OnUpgradeLog));
  });
}

void TQORVELTable::ImportTable(const std::string& FileToImport, char Delimiter, bool ReadHeaders,
                               const std::vector<std::string>& FieldsToImport, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecSeparator) {
  // Works on an open or a closed table. For a closed one the cursor is temporary, and the Active()
  // tests in ImportData skip the refresh.
  WithCursor(true, false, [&](TDataCursor& C) {
    ImportData(C, FileToImport, Delimiter, ReadHeaders, FieldsToImport, DateFormat, TimeFormat, DecSeparator);
  });
}

void TQORVELTable::ExportTable(const std::string& ExportToFile, char Delimiter, bool WriteHeaders,
                               const std::vector<std::string>& FieldsToExport, const std::string& DateFormat,
                               const std::string& TimeFormat, char DecSeparator) {
  WithCursor(true, false, [&](TDataCursor& C) {
    ExportData(C, ExportToFile, Delimiter, WriteHeaders, FieldsToExport, DateFormat, TimeFormat, DecSeparator);
  });
}

void TQORVELTable::LoadFromStream(TStream& SourceStream) {
  WithCursor(true, false, [&](TDataCursor& C) { LoadDataFromStream(C, SourceStream); });
}

void TQORVELTable::SaveToStream(TStream& DestStream) {
  WithCursor(true, false, [&](TDataCursor& C) { SaveDataToStream(C, DestStream); });
}

// -- Indexes --------------------------------------------------------------------------------

void TQORVELTable::AddIndex(const TIndexDescription& Index) {
  TIndexDescription D = Index;
  // A descending index that names no descending fields descends on all of them: Fields "A;B" gives
  // DescFields "A;B". The change is made on the copy, not on the caller's description.
  if ((D.Options & ixDescending) != 0 && D.DescFields.empty()) D.DescFields = D.Fields;
  TIndexDefinition Definition;
  std::vector<std::string> Names;
  for (const TDataSetFieldDef& F : FieldDefs()) Names.push_back(F.Name);
  // Field numbers are looked up in the cursor, so encoding has to wait until WithCursor has one
  // open. An unknown field throws before any index is added.
  auto Encode = [&](TDataCursor& C) {
    EncodeIndexDefinition(Definition, D, [&](const std::string& Name) -> uint16_t {
      TFieldDefinition* F = C.FieldExists(Name) ? C.GetPhysicalFieldDefinitionByName(Name) : nullptr;
      if (F == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, Name));
      return F->FieldNum;
    });
  };
  if (Active()) {
    CheckBrowseMode();
    CursorPosChanged();
  }
  // Held apart from the dbfTable flag that WithCursor manages, and restored by hand on both paths
  // below only if it was not held before.
  const bool Held = SetDBFlag(dbfIndexList, true);
  try {
    WithCursor(true, true, [&](TDataCursor& C) {
      Encode(C);
      InstallRelays(C, &OnIndexProgress, nullptr, nullptr, true);
      const bool Progress = static_cast<bool>(OnIndexProgress);
      const bool Lost = static_cast<bool>(OnDataLost);
      if ((D.Options & ixPrimary) != 0) {
        C.AddPrimaryIndex(Definition, false, Progress, Lost);
      } else {
        C.AddSecondaryIndex(Definition, false, Progress, Lost);
      }
    });
  } catch (...) {
    if (!Held) SetDBFlag(dbfIndexList, false);
    throw;
  }
  if (!Held) SetDBFlag(dbfIndexList, false);
  // Makes the next UpdateIndexDefs read the list again. It is not reached after a failure, so the
  // known definitions stay valid.
  FIndexDefsUpdated = false;
  if (Active()) Resync(false, false);
}

void TQORVELTable::DeleteIndex(const std::string& Name) {
  // Noted before the work: only a table with its own open cursor has an index order and buffers to
  // bring up to date.
  const bool Own = FHandle != nullptr;
  WithCursor(true, true, [&](TDataCursor& C) { C.DeleteIndex(Name); });
  FIndexDefsUpdated = false;
  if (Own) {
    std::string A = FIndexName, B = Name;
    for (char& Ch : A) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
    for (char& Ch : B) Ch = char(std::tolower(static_cast<unsigned char>(Ch)));
    // FIndexName holds a field list when FFieldsIndex is set, so it is compared only as an index
    // name, ignoring case: deleting "BYNAME" also resets an order set as "ByName".
    if (!FFieldsIndex && A == B) {
      // The cursor is back on the primary index already.
      FIndexName.clear();
      SwitchToIndex("");
      Resync(false, false);
    }
  }
}

void TQORVELTable::DeleteAllIndexes() {
  const bool Own = FHandle != nullptr;
  WithCursor(true, true, [](TDataCursor& C) { C.DeleteAllIndexes(); });
  FIndexDefsUpdated = false;
  if (Own) {
    // No comparison is needed as in DeleteIndex, since whichever index was chosen is gone.
    // FFieldsIndex is cleared too, so that a later FIndexName is not taken for a field list.
    FIndexName.clear();
    FFieldsIndex = false;
    SwitchToIndex("");
    Resync(false, false);
  }
}

// -- Locks ----------------------------------------------------------------------------------

void TQORVELTable::LockTable() {
  // FHandle is null on a closed table, so the check must come before it is used, here and in the
  // other lock methods.
  CheckActive();
  FHandle->LockTable();
}

void TQORVELTable::UnlockTable() {
  CheckActive();
  FHandle->UnlockTable();
}

bool TQORVELTable::RecordIsLocked() {
  CheckActive();
  // The cursor may stand on a different record from the one the dataset shows. Without this step
  // the answer could be about the wrong record.
  UpdateCursorPos();
  return FHandle->RecordIsLocked();
}

bool TQORVELTable::TableIsLocked() {
  CheckActive();
  return FHandle->TableIsLocked();
}

bool TQORVELTable::LockSemaphore(int32_t Value) {
  CheckActive();
  // Valid numbers are 1 to 1024 inclusive; 0 or 1025 gives false without reaching the engine, the
  // same result as a lock not obtained. A closed table still raises an error first.
  if (Value < 1 || Value > 1024) return false;
  return FHandle->LockSemaphore(Value);
}

bool TQORVELTable::UnlockSemaphore(int32_t Value) {
  CheckActive();
  if (Value < 1 || Value > 1024) return false;
  return FHandle->UnlockSemaphore(Value);
}

bool TQORVELTable::Exists() {
  // An open table is its own proof. Otherwise the directory is asked by name, without opening a
  // cursor, while the flag holds the database for the length of the question.
  if (Active()) return true;
  bool Result = false;
  const bool Held = SetDBFlag(dbfTable, true);
  try {
    Result = DBHandle()->DataTableExists(FTableName, false, false);
  } catch (...) {
    if (!Held) SetDBFlag(dbfTable, false);
    throw;
  }
  if (!Held) SetDBFlag(dbfTable, false);
  return Result;
}

}  // namespace qorvel
