// Dataset core: opening, record buffers, fetching, counts, field values,
// BLOB access, navigation, editing and bookmarks.
#include "components/dataset.h"

#include <algorithm>
#include <cstring>

#include "components/session.h"
#include "components/typemaps.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/md5.h"

namespace qorvel {

TQORVELDataSet::TQORVELDataSet(TComponent* Owner) : TQORVELBaseDataSet(Owner) {}

TQORVELDataSet::~TQORVELDataSet() {
  // The subclass's part is gone by now: close what this class opened, and
  // let nothing escape the destructor.
  try {
    SetUpdateObject(nullptr);
    if (FCachingUpdates) {
      FHandle = FCachedHandle;
      FCachedHandle = nullptr;
      FCachingUpdates = false;
    }
    if (FHandle != nullptr) {
      FreeBuffers();
      TQORVELDataSet::InternalClose();
      TQORVELDataSet::DestroyHandle();
      RestoreState(TDataSetState::dsInactive);
    }
  } catch (...) {
  }
}

// -- Opening and closing --------------------------------------------------------------------

void TQORVELDataSet::OpenCursor() {
  FHandle = CreateHandle();
  if (FHandle == nullptr) throw EDatabaseError(SErrorCreatingHandle);
  TDataSet::OpenCursor();
}

void TQORVELDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  // Closing ends caching and drops the changes not applied; the copy
  // belongs to the table's cursor.
  if (FCachingUpdates) {
    FHandle = FCachedHandle;
    FCachedHandle = nullptr;
    FCachingUpdates = false;
  }
  DestroyHandle();
}

void TQORVELDataSet::DestroyHandle() {
  if (FHandle == nullptr) return;
  TDataCursor* C = FHandle;
  FHandle = nullptr;
  try {
    C->CloseCursor(true);
  } catch (...) {
    delete C;
    throw;
  }
  delete C;
}

void TQORVELDataSet::ComputeGeometry() {
  SetBookmarkSize(FHandle->GetBookmarkSize());
  FRecInfoOfs = uint16_t(FRecordSize + CalcFieldsSize());
  FBookmarkOfs = uint16_t(FRecInfoOfs + sizeof(TRecInfo));
  FRecBufSize = uint16_t(FBookmarkOfs + BookmarkSize() + 8);
}

void TQORVELDataSet::InternalOpen() {
  if (FHandle == nullptr) return;
  FRecordSize = FHandle->RecordSize();
  FCanModify = !FHandle->ReadOnlyCursor();
  InternalInitFieldDefs();
  GetIndexInfo();
  if (std::none_of(Fields().begin(), Fields().end(), [](TField* F) { return F->FieldKind() == TFieldKind::fkData; }))
    CreateFields();
  BindFields(true);
  SetFieldDisplayLabels();
  SetFieldOrigins();
  ComputeGeometry();
  FOldRecordBuffer.assign(FRecBufSize, 0);
  for (auto& K : FKeyBuffers) InitKeyBuffer(K);
  FHandle->SetRecordsToRead(FRemoteReadSize);
  FHandle->SetReadAheadRecords(FLocalReadSize);
  PrepareCursor();
  if (Filtered()) ActivateFilters();
  FHandle->SetToBegin();
}

void TQORVELDataSet::InternalInitFieldDefs() {
  InternalClearFieldDefs();
  for (uint16_t Pos = 1; Pos <= FHandle->FieldCount(); ++Pos) {
    TFieldDefinition* D = FHandle->GetFieldDefinitionByPos(Pos);
    if (D == nullptr || D->Hidden) continue;
    AddFieldDefinition(*D);
  }
}

void TQORVELDataSet::AddFieldDefinition(const TFieldDefinition& Definition) {
  const TFieldDescription F = DecodeFieldDefinition(Definition);
  if (F.DataType == ftUnknown) return;
  TDataSetFieldDef D;
  D.Name = F.Name;
  D.DataType = F.DataType;
  D.Size = F.Size;
  D.FieldNo = F.FieldNo;
  // The engine fills an auto-increment value itself.
  D.Required = F.DataType != ftAutoInc && F.Required;
  D.DataSize = Definition.DataSize;
  FieldDefs().push_back(D);
}

void TQORVELDataSet::SetFieldDisplayLabels() {
  if (FHandle == nullptr || !FAutoDisplayLabels) return;
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData || F->FieldNo() < 1) continue;
    TFieldDefinition* D = FHandle->GetFieldDefinitionByNumber(uint16_t(F->FieldNo()));
    if (D != nullptr && !D->Description.Str().empty()) F->SetDisplayLabel(D->Description.Str());
  }
}

void TQORVELDataSet::SetFieldOrigins() {
  if (FHandle == nullptr) return;
  for (TField* F : Fields()) {
    if (F->FieldKind() != TFieldKind::fkData || F->FieldNo() < 1) continue;
    TFieldDefinition* D = FHandle->GetFieldDefinitionByNumber(uint16_t(F->FieldNo()));
    if (D != nullptr) F->SetOrigin(D->FieldOrigin.Str());
  }
}

void TQORVELDataSet::DoBeforeClose() {
  TDataSet::DoBeforeClose();
  if (State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert || State() == TDataSetState::dsSetKey)
    Cancel();
}

void TQORVELDataSet::InternalClose() {
  FExprFilter = 0;
  FFuncFilter = 0;
  for (auto& K : FKeyBuffers) K.clear();
  FKeyBuffer = nullptr;
  FOldRecordBuffer.clear();
  BindFields(false);
  DestroyAutomaticFields();
  FIndexFieldCount = 0;
  FKeySize = 0;
  FCanModify = false;
  FCaseInsIndex = false;
}

void TQORVELDataSet::InternalHandleException(const std::exception&) {}

// -- Record buffers -------------------------------------------------------------------------

TRecordBuffer TQORVELDataSet::AllocRecordBuffer() { return new uint8_t[FRecBufSize](); }

void TQORVELDataSet::FreeRecordBuffer(TRecordBuffer& Buffer) {
  delete[] Buffer;
  Buffer = nullptr;
}

void TQORVELDataSet::InitRecord(TRecordBuffer Buffer) {
  TDataSet::InitRecord(Buffer);
  FlagOf(Buffer) = bfInserted;
  SetRecNumberOf(Buffer, 0);
}

void TQORVELDataSet::InternalInitRecord(TRecordBuffer Buffer) {
  if (FHandle != nullptr) FHandle->InitRecord(Buffer);
}

void TQORVELDataSet::ClearCalcFields(TRecordBuffer Buffer) {
  std::memset(Buffer + FRecordSize, 0, size_t(CalcFieldsSize()));
}

bool TQORVELDataSet::GetActiveRecBuf(TRecordBuffer& Buffer) {
  switch (State()) {
    case TDataSetState::dsSetKey: Buffer = FKeyBuffer != nullptr ? FKeyBuffer + sizeof(TKeyBuffer) : nullptr; break;
    case TDataSetState::dsCalcFields: Buffer = CalcBuffer(); break;
    case TDataSetState::dsFilter: Buffer = FFilterBuffer; break;
    case TDataSetState::dsOldValue: Buffer = FOldRecordBuffer.empty() ? nullptr : FOldRecordBuffer.data(); break;
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsNewValue: Buffer = ActiveBuffer(); break;
    case TDataSetState::dsCurValue:
    case TDataSetState::dsInternalCalc:
    case TDataSetState::dsOpening: Buffer = nullptr; break;
    default: Buffer = IsEmpty() ? nullptr : ActiveBuffer(); break;
  }
  return Buffer != nullptr;
}

bool TQORVELDataSet::BlobWritable() const {
  return State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert ||
         State() == TDataSetState::dsSetKey;
}

// -- Fetching -------------------------------------------------------------------------------

TGetResult TQORVELDataSet::GetRecord(TRecordBuffer Buffer, TGetMode GetMode, bool DoCheck) {
  if (FHandle == nullptr) return TGetResult::grError;
  uint16_t Code = 0;
  std::string Message;
  try {
    switch (GetMode) {
      case TGetMode::gmCurrent: Code = FHandle->GetCurrentRecord(Buffer, false); break;
      case TGetMode::gmNext: Code = FHandle->GetNextRecord(Buffer); break;
      case TGetMode::gmPrior: Code = FHandle->GetPriorRecord(Buffer); break;
    }
  } catch (const std::exception& E) {
    Code = TDataEngine::ConvertExceptionToCode(E);
    Message = E.what();
  }
  switch (Code) {
    case 0:
      FlagOf(Buffer) = bfCurrent;
      SetRecNumberOf(Buffer, FHandle->GetRecordNumber());
      GetCalcFields(Buffer);
      FHandle->GetBookmark(Buffer + FBookmarkOfs);
      return TGetResult::grOK;
    case QORVEL_BOF: SetRecNumberOf(Buffer, FHandle->GetRecordNumber()); return TGetResult::grBOF;
    case QORVEL_EOF: SetRecNumberOf(Buffer, FHandle->GetRecordNumber()); return TGetResult::grEOF;
    default:
      if (Code == QORVEL_NOCURRREC) SetRecNumberOf(Buffer, FHandle->GetRecordNumber());
      if (DoCheck) FHandle->CheckError(Code, Message);
      return TGetResult::grError;
  }
}

bool TQORVELDataSet::GetCurrentRecord(TRecordBuffer Buffer) {
  if (FHandle == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != bfCurrent) return false;
  UpdateCursorPos();
  return FHandle->GetCurrentRecord(Buffer, false) == 0;
}

namespace {

// Raises the cursor's records-to-read while a fill runs, so that a remote
// cursor fetches a screen of rows in one request.
class TReadSizeRaise {
public:
  TReadSizeRaise(TDataCursor* C, int32_t Rows) : FC(C), FSaved(C != nullptr ? C->RecordsToRead() : 0) {
    if (FC != nullptr) FC->SetRecordsToRead(std::max(Rows, FSaved));
  }
  ~TReadSizeRaise() {
    if (FC != nullptr) FC->SetRecordsToRead(FSaved);
  }
  TReadSizeRaise(const TReadSizeRaise&) = delete;
  TReadSizeRaise& operator=(const TReadSizeRaise&) = delete;

private:
  TDataCursor* FC;
  int32_t FSaved;
};

}  // namespace

int32_t TQORVELDataSet::GetNextRecords() {
  TReadSizeRaise Raise(FHandle, BufferCount());
  return TDataSet::GetNextRecords();
}

int32_t TQORVELDataSet::GetPriorRecords() {
  TReadSizeRaise Raise(FHandle, BufferCount());
  return TDataSet::GetPriorRecords();
}

// -- Counts and positions -------------------------------------------------------------------

namespace {
bool FilterRecordCountsOn() { return EngineInstance()->FFilterRecordCounts; }
}  // namespace

int32_t TQORVELDataSet::RecordCount() {
  CheckActive();
  if (FHandle == nullptr) return 0;
  const bool Narrowed = FHandle->FiltersInEffect() || FHandle->ResultSet();
  if (!FilterRecordCountsOn() && Narrowed) return FHandle->GetTotalRecordCount();
  return FHandle->GetRecordCount();
}

bool TQORVELDataSet::IsSequenced() {
  if (FHandle == nullptr) return false;
  if (!FilterRecordCountsOn()) return true;
  return !FHandle->FiltersInEffect() && !FHandle->ResultSet();
}

int32_t TQORVELDataSet::FilterRecordCount() {
  CheckActive();
  return FHandle != nullptr ? FHandle->GetRecordCount() : 0;
}

int32_t TQORVELDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer B = State() == TDataSetState::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return B != nullptr ? RecNumberOf(B) : 0;
}

void TQORVELDataSet::SetRecNoValue(int32_t Value) {
  CheckBrowseMode();
  if (Value == GetRecNo()) return;
  if (BeforeScroll) BeforeScroll(*this);
  FHandle->SetToRecordNumber(Value);
  Resync(true, true);
  if (AfterScroll) AfterScroll(*this);
}

int32_t TQORVELDataSet::RecordID() {
  CheckActive();
  TRecordBuffer B = nullptr;
  if (State() == TDataSetState::dsCalcFields) B = CalcBuffer();
  else GetActiveRecBuf(B);
  return B != nullptr ? TDataCursor::GetRecordID(B) : 0;
}

void TQORVELDataSet::SetRecordID(int32_t Value) {
  CheckActive();
  TRecordBuffer B = nullptr;
  if (State() == TDataSetState::dsCalcFields) B = CalcBuffer();
  else GetActiveRecBuf(B);
  if (B != nullptr) TDataCursor::PutRecordID(Value, B);
}

std::string TQORVELDataSet::RecordHash() {
  CheckActive();
  TRecordBuffer B = nullptr;
  if (State() == TDataSetState::dsCalcFields) B = CalcBuffer();
  else GetActiveRecBuf(B);
  if (B == nullptr) return {};
  return MD5DigestToString(TDataCursor::GetRecordHash(B));
}

void TQORVELDataSet::FlushBuffers() {
  CheckActive();
  if (FHandle == nullptr) return;
  if (FHandle->Exclusive() && !FHandle->GetInTransaction()) FHandle->FlushBuffers(true, false, false, false, false);
  FHandle->FlushOSBuffers();
}

// -- Field values ---------------------------------------------------------------------------

bool TQORVELDataSet::GetFieldData(const TField& Field, void* Buffer) {
  TRecordBuffer B = nullptr;
  if (!GetActiveRecBuf(B)) return false;
  if (Field.FieldNo() > 0) {
    bool IsBlank = true;
    FHandle->GetField(uint16_t(Field.FieldNo()), B, Buffer, IsBlank, Buffer != nullptr ? Field.DataSize() : -1);
    return !IsBlank;
  }
  switch (State()) {
    case TDataSetState::dsBrowse:
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
    case TDataSetState::dsCalcFields:
    case TDataSetState::dsBlockRead: {
      const uint8_t* Slot = B + FRecordSize + Field.Offset();
      if (Slot[0] == 0) return false;
      if (Buffer != nullptr) std::memcpy(Buffer, Slot + 1, size_t(Field.DataSize()));
      return true;
    }
    default: return false;
  }
}

void TQORVELDataSet::SetFieldData(TField& Field, const void* Buffer) {
  const TDataSetState S = State();
  if (S != TDataSetState::dsEdit && S != TDataSetState::dsInsert && S != TDataSetState::dsSetKey &&
      S != TDataSetState::dsCalcFields && S != TDataSetState::dsFilter && S != TDataSetState::dsNewValue &&
      S != TDataSetState::dsInternalCalc)
    throw EDatabaseError(SNotEditing);
  // A key buffer holds a record image only, no calculated-field area, so a
  // field without a table field behind it cannot take a key value.
  if (S == TDataSetState::dsSetKey &&
      (Field.FieldNo() < 1 || (FIndexFieldCount > 0 && !GetIsIndexField(Field))))
    throw EDatabaseError(FormatName(SNotIndexField, Field.DisplayName()));
  TRecordBuffer B = nullptr;
  if (!GetActiveRecBuf(B)) throw EDatabaseError(SNotEditing);
  if (Field.FieldNo() < 1) {
    if (!Field.Calculated()) throw EDatabaseError(FormatName(SFieldReadOnly, Field.DisplayName()));
    uint8_t* Slot = B + FRecordSize + Field.Offset();
    Slot[0] = Buffer != nullptr ? 1 : 0;
    if (Buffer != nullptr) std::memcpy(Slot + 1, Buffer, size_t(Field.DataSize()));
  } else {
    if (S == TDataSetState::dsCalcFields) throw EDatabaseError(SNotEditing);
    if (Field.ReadOnly() && S != TDataSetState::dsSetKey && S != TDataSetState::dsFilter)
      throw EDatabaseError(FormatName(SFieldReadOnly, Field.DisplayName()));
    Field.Validate(Buffer);
    if (Field.FieldKind() != TFieldKind::fkInternalCalc)
      FHandle->PutField(uint16_t(Field.FieldNo()), B, Buffer, false, false,
                        Buffer != nullptr ? Field.DataSize() : -1);
  }
  if (S == TDataSetState::dsCalcFields || S == TDataSetState::dsFilter || S == TDataSetState::dsNewValue) return;
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&Field));
  // The engine recomputes its expression fields on every store.
  if (Field.FieldNo() > 0 && FHandle->HasExpressionFields()) {
    for (TField* F : Fields()) {
      if (F == &Field || F->FieldKind() != TFieldKind::fkData || F->FieldNo() < 1) continue;
      TFieldDefinition* D = FHandle->GetFieldDefinitionByNumber(uint16_t(F->FieldNo()));
      if (D != nullptr && D->ExpressionField != 0) DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(F));
    }
  }
}

// -- BLOB fields ----------------------------------------------------------------------------

std::unique_ptr<TStream> TQORVELDataSet::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  return std::make_unique<TQORVELBlobStream>(Field, Mode);
}

void TQORVELDataSet::CloseBlob(TField& Field) {
  TRecordBuffer B = nullptr;
  if (FHandle != nullptr && Field.FieldNo() > 0 && GetActiveRecBuf(B))
    FHandle->FreeBlob(uint16_t(Field.FieldNo()), B, false, false);
}

int32_t TQORVELDataSet::GetBlobFieldData(int32_t FieldNo, std::vector<uint8_t>& Buffer) {
  TRecordBuffer B = nullptr;
  if (FHandle == nullptr || FieldNo < 1 || !GetActiveRecBuf(B)) return 0;
  int32_t Size = 0;
  int32_t Read = 0;
  FHandle->OpenBlob(uint16_t(FieldNo), B, 1, false, false, Size, false);
  try {
    if (Size > 0) {
      if (Buffer.size() < size_t(Size)) Buffer.resize(size_t(Size));
      FHandle->GetBlob(uint16_t(FieldNo), B, 0, Buffer.data(), Size, Read, false);
    }
  } catch (...) {
    FHandle->FreeBlob(uint16_t(FieldNo), B, false, false);
    throw;
  }
  FHandle->FreeBlob(uint16_t(FieldNo), B, false, false);
  return Read;
}

// -- Navigation and editing -----------------------------------------------------------------

void TQORVELDataSet::InternalFirst() {
  if (FHandle != nullptr) FHandle->SetToBegin();
}

void TQORVELDataSet::InternalLast() {
  if (FHandle != nullptr) FHandle->SetToEnd();
}

void TQORVELDataSet::InternalEdit() {
  if (FHandle == nullptr) return;
  TRecordBuffer B = ActiveBuffer();
  const uint16_t Code = FHandle->GetCurrentRecord(B, true);
  std::memcpy(FOldRecordBuffer.data(), B, FRecordSize);
  FHandle->CheckError(Code, "");
}

void TQORVELDataSet::InternalPost() {
  if (FHandle == nullptr) return;
  TDataSet::InternalPost();
  if (State() == TDataSetState::dsEdit) {
    FHandle->ModifyRecord(ActiveBuffer(), true, true, false);
  } else if (State() == TDataSetState::dsInsert) {
    FHandle->AppendRecord(ActiveBuffer(), true, true, false, false, false);
  }
}

void TQORVELDataSet::InternalAddRecord(TRecordBuffer Buffer, bool /*Append*/) {
  if (FHandle != nullptr) FHandle->AppendRecord(Buffer, true, true, false, false, false);
}

void TQORVELDataSet::DoBeforeDelete() {
  if (TRecordBuffer B = ActiveBuffer(); B != nullptr && !FOldRecordBuffer.empty())
    std::memcpy(FOldRecordBuffer.data(), B, FRecordSize);
  TDataSet::DoBeforeDelete();
}

void TQORVELDataSet::InternalDelete() {
  if (FHandle == nullptr) return;
  InternalCancel();
  FHandle->DeleteRecord(ActiveBuffer(), true);
}

void TQORVELDataSet::InternalCancel() {
  if (FHandle == nullptr) return;
  try {
    if (State() == TDataSetState::dsEdit) FHandle->CancelRecord();
    if (TRecordBuffer B = ActiveBuffer(); B != nullptr) FHandle->CancelAllBlobs(B);
  } catch (...) {
    if (!Destroying()) throw;
  }
}

void TQORVELDataSet::InternalRefresh() {
  if (FHandle != nullptr) FHandle->Refresh();
}

void TQORVELDataSet::InternalSetToRecord(TRecordBuffer Buffer) { InternalGotoBookmark(Buffer + FBookmarkOfs); }

void TQORVELDataSet::InternalGotoBookmark(const uint8_t* Bookmark) {
  if (FHandle != nullptr) FHandle->SetToBookmark(Bookmark, false, false);
}

void TQORVELDataSet::DoOnNewRecord() {
  TRecordBuffer B = ActiveBuffer();
  bool Copied = false;
  if (FCopyOnAppend && FHandle != nullptr && B != nullptr) {
    // The record the new one starts from: the one an insert stands before
    // (its bookmark is the new buffer's), or the last one for an append;
    // an empty set (an insert marked at the beginning) has none.
    bool Positioned = false;
    if (GetBookmarkFlag(B) == bfInserted) {
      Positioned = FHandle->SetToBookmark(B + FBookmarkOfs, false, false);
    } else if (GetBookmarkFlag(B) == bfEOF) {
      FHandle->SetToEnd();
      Positioned = FHandle->GetPriorRecord(nullptr) == 0;
    }
    CursorPosChanged();
    if (Positioned && FHandle->CloneCurrentRecord(B) == 0) {
      std::memcpy(FOldRecordBuffer.data(), B, FRecordSize);
      Copied = true;
    }
  }
  if (!Copied && FHandle != nullptr) FHandle->ClearRecord(FOldRecordBuffer.data());
  TDataSet::DoOnNewRecord();
}

void TQORVELDataSet::Post() {
  TDataSet::Post();
  if (State() == TDataSetState::dsSetKey) PostKeyBuffer(true);
}

void TQORVELDataSet::Cancel() {
  TDataSet::Cancel();
  if (State() == TDataSetState::dsSetKey) PostKeyBuffer(false);
}

// -- Bookmarks ------------------------------------------------------------------------------

TBookmarkFlag TQORVELDataSet::GetBookmarkFlag(TRecordBuffer Buffer) {
  return TBookmarkFlag(FlagOf(Buffer));
}

void TQORVELDataSet::SetBookmarkFlag(TRecordBuffer Buffer, TBookmarkFlag Value) { FlagOf(Buffer) = Value; }

void TQORVELDataSet::GetBookmarkData(TRecordBuffer Buffer, uint8_t* Data) {
  std::memcpy(Data, Buffer + FBookmarkOfs, size_t(BookmarkSize()));
}

void TQORVELDataSet::SetBookmarkData(TRecordBuffer Buffer, const uint8_t* Data) {
  std::memcpy(Buffer + FBookmarkOfs, Data, size_t(BookmarkSize()));
}

int32_t TQORVELDataSet::CompareBookmarks(const TBookmark* Bookmark1, const TBookmark* Bookmark2) {
  const bool Has1 = Bookmark1 != nullptr && !Bookmark1->empty();
  const bool Has2 = Bookmark2 != nullptr && !Bookmark2->empty();
  if (Has1 && Has2) {
    if (FHandle == nullptr) return 0;
    // A bookmark of another shape (taken under another index) has no order
    // against this one's.
    if (Bookmark1->size() != size_t(BookmarkSize()) || Bookmark2->size() != size_t(BookmarkSize())) return 0;
    return FHandle->CompareBookmarks(Bookmark1->data(), Bookmark2->data());
  }
  if (!Has1 && Has2) return 1;
  if (Has1 && !Has2) return -1;
  return 0;
}

bool TQORVELDataSet::BookmarkValid(const TBookmark* Bookmark) {
  if (FHandle == nullptr || Bookmark == nullptr || Bookmark->size() != size_t(BookmarkSize())) return false;
  CursorPosChanged();
  if (!FHandle->SetToBookmark(Bookmark->data(), false, false)) return false;
  return FHandle->GetCurrentRecord(nullptr, false) == 0;
}

// -- Read sizes and labels ------------------------------------------------------------------

void TQORVELDataSet::SetRemoteReadSize(int32_t Value) {
  if (Value <= 0 || Value == FRemoteReadSize) return;
  if (Active() && FHandle == nullptr) return;
  FRemoteReadSize = Value;
  if (FHandle != nullptr) FHandle->SetRecordsToRead(Value);
}

void TQORVELDataSet::SetLocalReadSize(int32_t Value) {
  if (Value <= 0 || Value == FLocalReadSize) return;
  if (Active() && FHandle == nullptr) return;
  FLocalReadSize = Value;
  if (FHandle != nullptr) FHandle->SetReadAheadRecords(Value);
}

void TQORVELDataSet::SetBlockReadSize(int32_t Value) { SetRemoteReadSize(Value); }

void TQORVELDataSet::SetAutoDisplayLabels(bool Value) {
  if (Value == FAutoDisplayLabels) return;
  FAutoDisplayLabels = Value;
  SetFieldDisplayLabels();
}

// -- Database binding -----------------------------------------------------------------------

void TQORVELDBDataSet::SetDatabaseName(const std::string& Value) {
  if (Loading()) {
    FDatabaseName = Value;
    return;
  }
  std::string Name = Value;
  std::replace(Name.begin(), Name.end(), '/', '\\');
  if (Name == FDatabaseName) return;
  CheckInactive();
  if (FDBFlags != 0) throw EDatabaseError(SOpenDatabaseRename);
  FDatabaseName = Name;
  DataEvent(TDataEvent::dePropertyChange);
}

void TQORVELDBDataSet::SetSessionName(const std::string& Value) {
  if (Value == FSessionName) return;
  CheckInactive();
  FSessionName = Value;
  DataEvent(TDataEvent::dePropertyChange);
}

TQORVELDBDataSet::~TQORVELDBDataSet() {
  // The derived dataset closed itself already; a use still held would leave
  // this dataset in the database's list after it is gone.
  if (FDatabase != nullptr) {
    FDBFlags = 0;
    try {
      ReleaseDatabase();
    } catch (...) {
    }
  }
}

TDataDirectory* TQORVELDBDataSet::DBHandle() const {
  if (FDatabase != nullptr) return FDatabase->Handle();
  return FDBFlags != 0 ? FDirectDatabase : nullptr;
}

TQORVELSession* TQORVELDBDataSet::DBSession() const {
  if (FDatabase != nullptr) return FDatabase->Session();
  if (auto* S = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(FSessionName))) return S;
  return dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(""));
}

TQORVELDatabase* TQORVELDBDataSet::OpenDatabase() {
  auto* S = dynamic_cast<TQORVELSession*>(EngineInstance()->GetSessionByName(FSessionName));
  if (S == nullptr) throw EDatabaseError("Session name '" + FSessionName + "' is not valid");
  return S->OpenDatabase(FDatabaseName);
}

void TQORVELDBDataSet::CloseDatabase(TQORVELDatabase* Database) {
  if (Database != nullptr && Database->Session() != nullptr) Database->Session()->CloseDatabase(Database);
}

void TQORVELDBDataSet::CheckDBSessionName() {
  if (FSessionName.empty() || FDatabaseName.empty()) return;
  auto* Named = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(FSessionName));
  auto* Default = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(""));
  if (Named == nullptr || Default == nullptr || Named == Default || Named->FindDatabase(FDatabaseName) != nullptr)
    return;
  // A database component placed with another session's name is still
  // bound to the default session until it first connects.
  if (TQORVELDatabase* D = Default->FindDatabase(FDatabaseName)) D->CheckSessionName(true);
}

void TQORVELDBDataSet::ReleaseDatabase() {
  TQORVELDatabase* D = FDatabase;
  FDatabase = nullptr;
  D->UnRegisterClient(this);
  CloseDatabase(D);
}

bool TQORVELDBDataSet::SetDBFlag(int Flag, bool Value) {
  const uint16_t Bit = uint16_t(1u << Flag);
  const bool Previous = (FDBFlags & Bit) != 0;
  if (Previous == Value) return Previous;
  if (Value) {
    if (FDBFlags == 0 && FDirectDatabase == nullptr) {
      CheckDBSessionName();
      TQORVELDatabase* D = OpenDatabase();
      D->RegisterClient(this);
      FDatabase = D;
    }
    FDBFlags = uint16_t(FDBFlags | Bit);
  } else {
    FDBFlags = uint16_t(FDBFlags & ~Bit);
    if (FDBFlags == 0 && FDatabase != nullptr) ReleaseDatabase();
  }
  return Previous;
}

void TQORVELDBDataSet::Disconnect() {
  Close();
  // Whatever else still holds the database lets go now: the database is
  // going away under it.
  if (FDatabase != nullptr) {
    FDBFlags = 0;
    ReleaseDatabase();
  }
}

void TQORVELDBDataSet::OpenCursor() {
  SetDBFlag(dbfOpened, true);
  try {
    TQORVELDataSet::OpenCursor();
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
}

void TQORVELDBDataSet::CloseCursor() {
  try {
    TQORVELDataSet::CloseCursor();
  } catch (...) {
    SetDBFlag(dbfOpened, false);
    throw;
  }
  SetDBFlag(dbfOpened, false);
}

}  // namespace qorvel
