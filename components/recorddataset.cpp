// The one-record dataset over a write's record images and the record object.
#include "components/recorddataset.h"

#include <algorithm>

#include "components/typemaps.h"
#include "foundation/md5.h"

namespace qorvel {

// Presents the new and old images of a single write as a dataset with one row, so that fields can
// read and change a record the engine still holds. TQORVELRecord owns one such dataset and
// forwards to it: Initialize binds the images and opens it, StartUpdateableTrigger enters edit
// mode and EndUpdateableTrigger leaves it. Field access asks GetActiveRecBuf which image to use:
// the old one while the state is dsOldValue, otherwise the new one. Bind has to come first,
// because without a cursor there are no field definitions and reads report no value.
TQORVELRecordDataSet::~TQORVELRecordDataSet() {
  // The images are the engine's: closing only unbinds the fields.
  try {
    Close();
  } catch (...) {
  }
}

void TQORVELRecordDataSet::Bind(TDataCursor* Cursor, int32_t RecordNumber, uint8_t* RecordBuffer,
                                uint8_t* OldRecordBuffer, bool PhysicalFields) {
  // All five values are stored before Open, because InternalOpen builds the field and index
  // information from the cursor and the physical flag.
  FHandle = Cursor;
  FRecordNumber = RecordNumber;
  FRecordBuffer = RecordBuffer;
  FOldRecordBuffer = OldRecordBuffer;
  FPhysicalFields = PhysicalFields;
  if (Active()) {
    // Every buffer the host framework keeps is the engine's new image, so a
    // refresh re-points them at this write's image.
    Close();
  }
  Open();
}

TFieldDefinition* TQORVELRecordDataSet::Definition(uint16_t FieldNo) const {
  return FPhysicalFields ? FHandle->GetPhysicalFieldDefinition(FieldNo) : FHandle->GetFieldDefinition(FieldNo);
}

// Rebuilds the list from the cursor, whose positions count from 1. Hidden definitions and those of
// unknown type are left out, but each entry carries its own FieldNo, so a gap does not shift the
// numbers that later reads and writes pass to the cursor.
void TQORVELRecordDataSet::InternalInitFieldDefs() {
  InternalClearFieldDefs();
  if (FHandle == nullptr) return;
  const uint16_t Count = FPhysicalFields ? FHandle->GetPhysicalFieldCount() : FHandle->FieldCount();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    TFieldDefinition* D =
        FPhysicalFields ? FHandle->GetPhysicalFieldDefinitionByPos(Pos) : FHandle->GetFieldDefinitionByPos(Pos);
    if (D == nullptr || D->Hidden) continue;
    const TFieldDescription F = DecodeFieldDefinition(*D);
    if (F.DataType == ftUnknown) continue;
    TDataSetFieldDef Def;
    Def.Name = F.Name;
    Def.DataType = F.DataType;
    Def.Size = F.Size;
    Def.FieldNo = F.FieldNo;
    Def.Required = false;
    Def.DataSize = D->DataSize;
    FieldDefs().push_back(Def);
  }
}

// Clears everything first, so that a missing cursor or a result set ends with no index fields and
// GetIsIndexField answers false throughout.
void TQORVELRecordDataSet::GetIndexInfo() {
  FIndexFieldCount = 0;
  FKeySize = 0;
  FCaseInsIndex = false;
  FIndexFieldMap.fill(0);
  if (FHandle == nullptr || FHandle->ResultSet()) return;
  // A cursor in physical order reports the primary index.
  const TIndexDefinition& D = FHandle->GetIndexDefinition(FHandle->GetIsPhysicalNavigation() ? 0 : FHandle->IndexPos());
  FCaseInsIndex = D.KeyCaseInsensitive != 0;
  // The cap is the length of FIndexFieldMap, which keeps the copy below inside the array.
  FIndexFieldCount = std::min<int32_t>(D.KeyFieldCount, MaxKeyFields);
  for (int32_t I = 0; I < FIndexFieldCount; ++I) FIndexFieldMap[size_t(I)] = D.KeyFields[size_t(I)];
  FKeySize = D.KeySize;
}

bool TQORVELRecordDataSet::GetIsIndexField(const TField& Field) {
  if (Field.FieldNo() < 1) return false;
  for (int32_t I = 0; I < FIndexFieldCount; ++I)
    if (FIndexFieldMap[size_t(I)] == Field.FieldNo()) return true;
  return false;
}

void TQORVELRecordDataSet::InternalOpen() {
  if (FHandle == nullptr) return;
  // Without a cursor this is never reached, so IsCursorOpen stays false after such an open.
  FOpened = true;
  InternalInitFieldDefs();
  GetIndexInfo();
  // Fields are created only when no data field exists yet; otherwise the ones already there are
  // bound as they are.
  if (std::none_of(Fields().begin(), Fields().end(), [](TField* F) { return F->FieldKind() == TFieldKind::fkData; }))
    CreateFields();
  BindFields(true);
  // Position 0 is before the only row, 1 is on it and 2 is past it.
  FPosition = 0;
}

// Leaves the cursor and image pointers in place; IsCursorOpen turns false through FOpened alone.
void TQORVELRecordDataSet::InternalClose() {
  BindFields(false);
  DestroyAutomaticFields();
  FIndexFieldCount = 0;
  FKeySize = 0;
  FCaseInsIndex = false;
  FOpened = false;
}

// Only moves FPosition and fills no buffer, since AllocRecordBuffer already hands out the new
// image itself. From 0, gmNext gives 1 and grOK, a second gmNext gives 2 and grEOF, and gmPrior
// then returns to 1 with grOK.
TGetResult TQORVELRecordDataSet::GetRecord(TRecordBuffer, TGetMode GetMode, bool) {
  if (FHandle == nullptr) return TGetResult::grError;
  switch (GetMode) {
    case TGetMode::gmCurrent:
      if (FPosition == 1) return TGetResult::grOK;
      return FPosition < 1 ? TGetResult::grBOF : TGetResult::grEOF;
    case TGetMode::gmNext: return ++FPosition <= 1 ? TGetResult::grOK : TGetResult::grEOF;
    case TGetMode::gmPrior: return --FPosition >= 1 ? TGetResult::grOK : TGetResult::grBOF;
  }
  return TGetResult::grError;
}

// Returns true even when the chosen image is null, so callers must test the buffer and not the
// result.
bool TQORVELRecordDataSet::GetActiveRecBuf(TRecordBuffer& Buffer) {
  Buffer = State() == TDataSetState::dsOldValue ? FOldRecordBuffer : FRecordBuffer;
  return true;
}

bool TQORVELRecordDataSet::BlobWritable() const {
  return State() == TDataSetState::dsEdit || State() == TDataSetState::dsInsert ||
         State() == TDataSetState::dsSetKey;
}

bool TQORVELRecordDataSet::GetFieldData(const TField& Field, void* Buffer) {
  TRecordBuffer B = nullptr;
  GetActiveRecBuf(B);
  if (FHandle == nullptr || B == nullptr || Field.FieldNo() < 1) return false;
  // Starts as blank, so the field counts as having no value unless the cursor says otherwise.
  bool IsBlank = true;
  // With a null Buffer the room is -1 and only the blank answer is of use; the return value is
  // true when the field holds something.
  const int32_t Room = Buffer != nullptr ? Field.DataSize() : -1;
  if (FPhysicalFields)
    FHandle->GetPhysicalField(uint16_t(Field.FieldNo()), B, Buffer, IsBlank, Room);
  else
    FHandle->GetField(uint16_t(Field.FieldNo()), B, Buffer, IsBlank, Room);
  return !IsBlank;
}

void TQORVELRecordDataSet::SetFieldData(TField& Field, const void* Buffer) {
  const TDataSetState S = State();
  // Outside edit mode a write is ignored: an after-trigger's handler sees
  // the record as written and cannot change it.
  if (S != TDataSetState::dsEdit && S != TDataSetState::dsInsert && S != TDataSetState::dsSetKey) return;
  TRecordBuffer B = nullptr;
  GetActiveRecBuf(B);
  if (FHandle == nullptr || B == nullptr || Field.FieldNo() < 1) return;
  // Validation comes before the write, so a check that throws leaves the image as it was.
  Field.Validate(Buffer);
  const int32_t Room = Buffer != nullptr ? Field.DataSize() : -1;
  if (FPhysicalFields)
    FHandle->PutPhysicalField(uint16_t(Field.FieldNo()), B, Buffer, false, Room);
  else
    FHandle->PutField(uint16_t(Field.FieldNo()), B, Buffer, false, false, Room);
  // Sent after the image has changed, so whoever reacts to the event reads the new value.
  DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&Field));
}

std::unique_ptr<TStream> TQORVELRecordDataSet::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
  return std::make_unique<TQORVELBlobStream>(Field, Mode);
}

// Returns the number of bytes read, or 0 when there is no cursor, image or valid field number.
int32_t TQORVELRecordDataSet::GetBlobFieldData(int32_t FieldNo, std::vector<uint8_t>& Buffer) {
  TRecordBuffer B = nullptr;
  GetActiveRecBuf(B);
  if (FHandle == nullptr || FieldNo < 1 || B == nullptr) return 0;
  int32_t Size = 0;
  int32_t Read = 0;
  FHandle->OpenBlob(uint16_t(FieldNo), B, 1, FPhysicalFields, false, Size, false);
  try {
    if (Size > 0) {
      // The buffer grows but never shrinks: a 100-byte buffer given a 40-byte blob stays at 100,
      // and only the returned count tells where the data ends.
      if (Buffer.size() < size_t(Size)) Buffer.resize(size_t(Size));
      FHandle->GetBlob(uint16_t(FieldNo), B, 0, Buffer.data(), Size, Read, FPhysicalFields);
    }
  } catch (...) {
    // An opened blob is freed on both paths; OpenBlob stands outside the try, so a failed open
    // frees nothing.
    FHandle->FreeBlob(uint16_t(FieldNo), B, FPhysicalFields, false);
    throw;
  }
  FHandle->FreeBlob(uint16_t(FieldNo), B, FPhysicalFields, false);
  return Read;
}

int32_t TQORVELRecordDataSet::RecordID() const {
  return FRecordBuffer != nullptr ? TDataCursor::GetRecordID(FRecordBuffer) : 0;
}

std::string TQORVELRecordDataSet::RecordHash() const {
  return FRecordBuffer != nullptr ? MD5DigestToString(TDataCursor::GetRecordHash(FRecordBuffer)) : std::string();
}

// Works by switching the state, which makes GetActiveRecBuf choose the old image for the read. The
// saved state is restored on both paths, or later reads would keep coming from the old image.
Variant TQORVELRecordDataSet::ReadOldValue(const TField& Field) {
  const TDataSetState Saved = SetTempState(TDataSetState::dsOldValue);
  try {
    Variant V = Field.AsVariant();
    RestoreState(Saved);
    return V;
  } catch (...) {
    RestoreState(Saved);
    throw;
  }
}

// -- The record object -----------------------------------------------------------------------

TQORVELRecord::TQORVELRecord() : FRecordDataSet(std::make_unique<TQORVELRecordDataSet>()) {}

TQORVELRecord::~TQORVELRecord() = default;

void TQORVELRecord::Initialize(TDataCursor* Cursor, int32_t RecordNumber, uint8_t* RecordBuffer,
                               uint8_t* OldRecordBuffer, bool PhysicalFields) {
  FRecordDataSet->Bind(Cursor, RecordNumber, RecordBuffer, OldRecordBuffer, PhysicalFields);
}

void TQORVELRecord::StartUpdateableTrigger() { FRecordDataSet->Edit(); }

void TQORVELRecord::EndUpdateableTrigger() {
  // A handler may already have ended the edit itself, and then nothing is left to do. Changed
  // fields are in the engine's image by this point, because SetFieldData writes there directly and
  // InternalPost is empty.
  if (FRecordDataSet->State() != TDataSetState::dsEdit) return;
  if (FRecordDataSet->Modified())
    FRecordDataSet->Post();
  else
    FRecordDataSet->Cancel();
}

bool TQORVELRecord::Updating() const { return FRecordDataSet->State() == TDataSetState::dsEdit; }

Variant TQORVELRecord::GetFieldValue(const std::string& FieldName) const {
  return FRecordDataSet->FieldByName(FieldName)->AsVariant();
}

void TQORVELRecord::SetFieldValue(const std::string& FieldName, const Variant& Value) {
  // The name is looked up before the mode test, so a failing lookup shows even where the write
  // would be ignored.
  TField* F = FRecordDataSet->FieldByName(FieldName);
  if (!Updating()) return;
  F->SetAsVariant(Value);
}

Variant TQORVELRecord::GetOldValue(const std::string& FieldName) const {
  TField* F = FRecordDataSet->FieldByName(FieldName);
  return FRecordDataSet->ReadOldValue(*F);
}

void TQORVELRecord::GetFieldNames(std::vector<std::string>& List) const {
  List.clear();
  for (TField* F : FRecordDataSet->Fields()) List.push_back(F->FieldName());
}

}  // namespace qorvel
