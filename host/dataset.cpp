/*
 * Moves a small window of record buffers over the provider's cursor and runs the open, scroll,
 * edit and post sequences on it. FRecordCount says how many buffers hold rows, FActiveRecord which
 * of them is current, and FCurrentRecord which one the provider's cursor stands on, with -1 for
 * unknown. Provider calls that act on the active row need UpdateCursorPos first, and Resync
 * rebuilds the window from the cursor afterwards. Editing starts in Edit, Insert or Append and
 * ends in Post or Cancel, which return to dsBrowse. DataEvent reports the steps to the attached
 * data sources.
 */
#include "host/dataset.h"

#include <algorithm>
#include <cstring>

#include "host/datalink.h"
#include "host/dbconsts.h"

namespace qorvel {

namespace {

// Compares without regard to case, byte by byte. The cast to unsigned char is needed because
// std::tolower is undefined for negative char values.
bool SameText(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (std::tolower(static_cast<unsigned char>(A[I])) != std::tolower(static_cast<unsigned char>(B[I])))
      return false;
  return true;
}

// Restores the dataset's state when a temporary state ends, also on errors.
class TStateRestore {
public:
  TStateRestore(TDataSet& D, TDataSetState Temp) : FD(D), FSaved(D.SetTempState(Temp)) {}
  ~TStateRestore() { FD.RestoreState(FSaved); }
  TStateRestore(const TStateRestore&) = delete;
  TStateRestore& operator=(const TStateRestore&) = delete;

private:
  TDataSet& FD;
  TDataSetState FSaved;
};

}  // namespace

TDataSet::TDataSet(TComponent* Owner) : TComponent(Owner) {}

TDataSet::~TDataSet() {
  // Closing here cannot reach the subclass (it is gone); the subclass's
  // destructor closes first. Whatever remains is released quietly.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->SetDataSet(nullptr);
  for (TField* F : std::vector<TField*>(FFields)) {
    // Fields made by CreateFields are marked automatic and belong to the dataset; others are only
    // detached, since their owner is elsewhere.
    if (F->Automatic()) {
      delete F;
    } else {
      F->SetDataSet(nullptr);
    }
  }
}

// -- Opening and closing --------------------------------------------------------------------

void TDataSet::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value) {
    Fire(BeforeOpen, *this);
    SetState(TDataSetState::dsOpening);
    try {
      OpenCursor();
    } catch (...) {
      FState = TDataSetState::dsInactive;
      // An error while cleaning up is swallowed so that the caller gets the one that made the open
      // fail.
      try {
        CloseCursor();
      } catch (...) {
      }
      throw;
    }
    SetState(TDataSetState::dsBrowse);
    // First reads into the ring, so the buffers must exist before it runs.
    AllocateBuffers();
    First();
    // SetState sent this event before there were any buffers; it goes out again now that the first
    // rows are in the ring.
    DataEvent(TDataEvent::deUpdateState);
    Fire(AfterOpen, *this);
  } else {
    DoBeforeClose();
    // Going inactive first lets the links drop out before the buffers and the cursor are released.
    SetState(TDataSetState::dsInactive);
    CloseCursor();
    Fire(AfterClose, *this);
  }
}

void TDataSet::OpenCursor() { InternalOpen(); }

void TDataSet::CloseCursor() {
  FreeBuffers();
  InternalClose();
}

void TDataSet::DoBeforeClose() { Fire(BeforeClose, *this); }

void TDataSet::CheckActive() const {
  if (!Active()) throw EDatabaseError(SDataSetClosed);
}

void TDataSet::CheckInactive() const {
  if (Active()) throw EDatabaseError(SDataSetOpen);
}

void TDataSet::SetState(TDataSetState Value) {
  // Setting the state already in force changes nothing: the modified flags survive and no event
  // goes out.
  if (FState == Value) return;
  FState = Value;
  FModified = false;
  // A BLOB field's written value belongs to the record being edited; a new
  // state starts with none.
  for (TField* F : FFields)
    if (auto* B = dynamic_cast<TBlobField*>(F); B != nullptr) B->SetModified(false);
  DataEvent(TDataEvent::deUpdateState);
}

// Writes FState directly, so unlike SetState it sends no event and leaves FModified and the BLOB
// flags alone. The caller must hand the returned state back to RestoreState, on errors too.
TDataSetState TDataSet::SetTempState(TDataSetState Value) {
  const TDataSetState Saved = FState;
  FState = Value;
  return Saved;
}

void TDataSet::RestoreState(TDataSetState Value) { FState = Value; }

void TDataSet::InternalHandleException(const std::exception&) {}

// -- Fields ---------------------------------------------------------------------------------

TField* TDataSet::FindField(const std::string& Name) const {
  for (TField* F : FFields)
    if (SameText(F->FieldName(), Name)) return F;
  return nullptr;
}

TField* TDataSet::FieldByName(const std::string& Name) const {
  TField* F = FindField(Name);
  if (F == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, Name));
  return F;
}

// Only data fields are considered, because BindFields gives the number 0 to the others.
TField* TDataSet::FieldByNumber(int32_t FieldNo) const {
  for (TField* F : FFields)
    if (F->FieldNo() == FieldNo && F->FieldKind() == TFieldKind::fkData) return F;
  return nullptr;
}

void TDataSet::AddField(TField* Field) {
  if (std::find(FFields.begin(), FFields.end(), Field) == FFields.end()) FFields.push_back(Field);
}

void TDataSet::RemoveField(TField* Field) { std::erase(FFields, Field); }

void TDataSet::CreateFields() {
  for (const TDataSetFieldDef& D : FFieldDefs) {
    TField* F = CreateFieldOfType(nullptr, D.DataType);
    F->SetFieldName(D.Name);
    F->SetSize(D.Size);
    F->SetRequired(D.Required);
    // The mark lets DestroyAutomaticFields and the destructor tell these fields from ones the
    // program made.
    F->SetAutomatic(true);
    F->SetDataSet(this);
  }
}

// Ties data fields to their definitions by name and lays out the calculated fields one after
// another. A data field with no definition raises an error. With Binding false the data fields are
// skipped, but the calculated layout is still computed anew.
void TDataSet::BindFields(bool Binding) {
  FCalcFieldsSize = 0;
  FHasCalcFields = false;
  for (TField* F : FFields) {
    if (F->FieldKind() == TFieldKind::fkData) {
      if (!Binding) continue;
      const TDataSetFieldDef* Def = nullptr;
      for (const TDataSetFieldDef& D : FFieldDefs)
        if (SameText(D.Name, F->FieldName())) Def = &D;
      if (Def == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, F->FieldName()));
      F->SetFieldNo(Def->FieldNo);
      // A size stated by the provider wins; 0 or less falls back to the type's native size.
      F->SetDataSize(Def->DataSize > 0 ? Def->DataSize : TField::NativeSizeOf(Def->DataType, Def->Size));
    } else {
      F->SetFieldNo(0);
      if (F->DataSize() == 0) F->SetDataSize(TField::NativeSizeOf(F->DataType(), F->Size()));
      if (F->Calculated()) {
        F->SetOffset(FCalcFieldsSize);
        // Each slot takes one byte more than the value. Calculated fields of 4 and 8 bytes get
        // offsets 0 and 5, and the total is 14.
        FCalcFieldsSize += F->DataSize() + 1;
        FHasCalcFields = true;
      }
    }
  }
}

void TDataSet::DestroyAutomaticFields() {
  for (TField* F : std::vector<TField*>(FFields))
    if (F->Automatic()) delete F;
}

void TDataSet::GetCalcFields(TRecordBuffer Buffer) {
  // The buffer stays the calculation buffer afterwards, so that values can
  // be read from it in the calculation state (a lookup's found record).
  FCalcBuffer = Buffer;
  if (!FHasCalcFields || Buffer == nullptr) return;
  const TDataSetState Saved = SetTempState(TDataSetState::dsCalcFields);
  try {
    // Runs before the handler so that a provider can clear what an earlier calculation left in
    // fields the handler does not set.
    ClearCalcFields(Buffer);
    if (OnCalcFields) OnCalcFields(*this);
  } catch (...) {
    RestoreState(Saved);
    throw;
  }
  RestoreState(Saved);
}

// -- The buffer ring ------------------------------------------------------------------------

void TDataSet::SetBufferCount(int32_t Value) {
  // The ring needs at least one row buffer, so 0 and negative counts become 1.
  Value = std::max(Value, 1);
  if (Value == FBufferCount) return;
  FBufferCount = Value;
  if (Active() && FState == TDataSetState::dsBrowse) {
    // The cursor must be put on the active row before FreeBuffers, which discards the row's
    // bookmark and index. Resync then reads that row back from the cursor, and it lands at index 0
    // unless rows are missing after it.
    UpdateCursorPos();
    FreeBuffers();
    AllocateBuffers();
    Resync(false, false);
  }
}

// A count of 10 gives 11 buffers, the extra one being the spare. Buffers already present are kept,
// and the ring starts out empty.
void TDataSet::AllocateBuffers() {
  while (FBuffers.size() < size_t(FBufferCount + 1)) FBuffers.push_back(AllocRecordBuffer());
  ClearBuffers();
}

void TDataSet::FreeBuffers() {
  for (TRecordBuffer& B : FBuffers) FreeRecordBuffer(B);
  FBuffers.clear();
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FCalcBuffer = nullptr;
  FBOF = FEOF = true;
}

// Forgets the rows but keeps the memory. An empty ring counts as both BOF and EOF.
void TDataSet::ClearBuffers() {
  FRecordCount = 0;
  FActiveRecord = 0;
  FCurrentRecord = -1;
  FBOF = FEOF = true;
}

// Declares buffer 0 the only row, active and under the cursor. The caller must have a record in
// that buffer already.
void TDataSet::ActivateBuffers() {
  FRecordCount = 1;
  FActiveRecord = 0;
  FCurrentRecord = 0;
  FBOF = FEOF = false;
}

// Rotates pointers only; no record data is copied. With A B C D, moving 0 to 3 gives B C D A, and
// moving 3 to 0 gives D A B C.
void TDataSet::MoveBuffer(int32_t From, int32_t To) {
  if (From == To) return;
  TRecordBuffer B = FBuffers[size_t(From)];
  if (From < To) {
    for (int32_t I = From; I < To; ++I) FBuffers[size_t(I)] = FBuffers[size_t(I + 1)];
  } else {
    for (int32_t I = From; I > To; --I) FBuffers[size_t(I)] = FBuffers[size_t(I - 1)];
  }
  FBuffers[size_t(To)] = B;
}

void TDataSet::SetCurrentRecord(int32_t Index) {
  if (FCurrentRecord == Index) return;
  TRecordBuffer B = FBuffers[size_t(Index)];
  // A stored or inserted row is found through its bookmark. The bfBOF and bfEOF rows, made by
  // Insert on an empty dataset and by Append, have none, so the cursor goes to the matching end.
  switch (GetBookmarkFlag(B)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(B); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  FCurrentRecord = Index;
}

void TDataSet::UpdateCursorPos() {
  if (FRecordCount > 0) SetCurrentRecord(FActiveRecord);
}

// Reads the row after the last buffered one; the ring drops its first row
// when it is full.
bool TDataSet::GetNextRecord() {
  if (FRecordCount > 0) SetCurrentRecord(FRecordCount - 1);
  // The row is read into the spare at index FRecordCount, so a failed read leaves the buffered
  // rows untouched.
  const bool Ok = GetRecord(FBuffers[size_t(FRecordCount)], TGetMode::gmNext, true) == TGetResult::grOK;
  if (Ok) {
    if (FRecordCount == 0) {
      ActivateBuffers();
    } else if (FRecordCount < FBufferCount) {
      ++FRecordCount;
    } else {
      // With a full ring of A B C and D in the spare, the result is B C D, and A's buffer becomes
      // the new spare.
      MoveBuffer(0, FRecordCount);
    }
    FCurrentRecord = FRecordCount - 1;
  } else {
    // After a failed read the cursor's place is unknown, so the next operation must position it
    // again.
    CursorPosChanged();
  }
  return Ok;
}

// Reads the row before the first buffered one; the ring drops its last
// row when it is full.
bool TDataSet::GetPriorRecord() {
  if (FRecordCount > 0) SetCurrentRecord(0);
  const bool Ok = GetRecord(FBuffers[size_t(FRecordCount)], TGetMode::gmPrior, true) == TGetResult::grOK;
  if (Ok) {
    if (FRecordCount == 0) {
      ActivateBuffers();
    } else {
      // The new row goes to index 0 and the others move up by one, so callers that keep the active
      // row must raise FActiveRecord themselves. In a full ring the last row's buffer becomes the
      // spare.
      MoveBuffer(FRecordCount, 0);
      if (FRecordCount < FBufferCount) ++FRecordCount;
    }
    FCurrentRecord = 0;
  } else {
    CursorPosChanged();
  }
  return Ok;
}

int32_t TDataSet::GetNextRecords() {
  int32_t N = 0;
  while (FRecordCount < FBufferCount && GetNextRecord()) ++N;
  return N;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t N = 0;
  while (FRecordCount < FBufferCount && GetPriorRecord()) {
    ++N;
    // The active row has moved up one place, and its index follows it.
    ++FActiveRecord;
  }
  return N;
}

void TDataSet::Resync(bool Exact, bool Center) {
  if (!Active()) return;
  TRecordBuffer Spare = FBuffers[size_t(FRecordCount)];
  if (Exact) {
    CursorPosChanged();
    // The cursor's own record is required here; unlike the branch below, no neighbour may stand in
    // for it.
    if (GetRecord(Spare, TGetMode::gmCurrent, true) != TGetResult::grOK) throw EDatabaseError(SRecordNotFound);
  } else if (GetRecord(Spare, TGetMode::gmCurrent, false) != TGetResult::grOK &&
             GetRecord(Spare, TGetMode::gmNext, false) != TGetResult::grOK &&
             GetRecord(Spare, TGetMode::gmPrior, false) != TGetResult::grOK) {
    ClearBuffers();
    DataEvent(TDataEvent::deDataSetChange);
    return;
  }
  // Number of rows wanted above the record. Centering gives 2 for five buffers and 1 for four;
  // otherwise the record keeps its former index in the ring.
  int32_t Before = Center ? (FBufferCount - 1) / 2 : std::min(FActiveRecord, FBufferCount - 1);
  MoveBuffer(FRecordCount, 0);
  ActivateBuffers();
  try {
    while (Before > 0 && GetPriorRecord()) {
      --Before;
      ++FActiveRecord;
    }
    GetNextRecords();
    // Near the end of the data too few rows follow, so the remaining buffers are filled with
    // earlier ones, which pushes the active index up.
    GetPriorRecords();
  } catch (...) {
    DataEvent(TDataEvent::deDataSetChange);
    throw;
  }
  DataEvent(TDataEvent::deDataSetChange);
}

// -- Navigation -----------------------------------------------------------------------------

void TDataSet::First() {
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  ClearBuffers();
  try {
    InternalFirst();
    // The ring is empty, so the read continues from where InternalFirst left the cursor; that must
    // be before the first row, or the row would be skipped.
    GetNextRecord();
    GetNextRecords();
  } catch (...) {
    FBOF = true;
    DataEvent(TDataEvent::deDataSetChange);
    throw;
  }
  FActiveRecord = 0;
  // Set after the reads, because ActivateBuffers clears both flags when the first row comes in.
  FBOF = true;
  FEOF = FRecordCount == 0;
  DataEvent(TDataEvent::deDataSetChange);
  Fire(AfterScroll, *this);
}

// Mirrors First from the other end: rows are read backwards from behind the last one, and the last
// buffered row becomes active. FBOF ends up true only for an empty dataset.
void TDataSet::Last() {
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  ClearBuffers();
  try {
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    FEOF = true;
    DataEvent(TDataEvent::deDataSetChange);
    throw;
  }
  FActiveRecord = std::max(FRecordCount - 1, 0);
  FEOF = true;
  FBOF = FRecordCount == 0;
  DataEvent(TDataEvent::deDataSetChange);
  Fire(AfterScroll, *this);
}

// Moves the active index inside the ring first and shifts the ring only at its edge. Returns the
// signed number of rows moved. With three buffers on the first of four rows, MoveBy(5) steps to
// index 2, reads the fourth row, then fails to read on: it returns 3 and sets FEOF.
int32_t TDataSet::MoveBy(int32_t Distance) {
  CheckBrowseMode();
  int32_t Moved = 0;
  if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
    Fire(BeforeScroll, *this);
    FBOF = FEOF = false;
    try {
      while (Distance > 0) {
        if (FActiveRecord < FRecordCount - 1) {
          ++FActiveRecord;
        } else if (GetNextRecord()) {
          // In a full ring the index stays the same while the rows shift beneath it.
          FActiveRecord = FRecordCount - 1;
        } else {
          FEOF = true;
          break;
        }
        --Distance;
        ++Moved;
      }
      while (Distance < 0) {
        if (FActiveRecord > 0) {
          --FActiveRecord;
        } else if (GetPriorRecord()) {
          FActiveRecord = 0;
        } else {
          FBOF = true;
          break;
        }
        ++Distance;
        --Moved;
      }
    } catch (...) {
      DataEvent(TDataEvent::deDataSetScroll, Moved);
      throw;
    }
    DataEvent(TDataEvent::deDataSetScroll, Moved);
    Fire(AfterScroll, *this);
  }
  return Moved;
}

int32_t TDataSet::RecordCount() { return FRecordCount; }

// -- Editing --------------------------------------------------------------------------------

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(TDataEvent::deCheckBrowseMode);
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      // Lets links write their pending input into the fields. That can set FModified, so it must
      // come before the test that chooses between Post and Cancel.
      DataEvent(TDataEvent::deUpdateRecord);
      if (FModified) {
        Post();
      } else {
        Cancel();
      }
      break;
    case TDataSetState::dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) throw EDatabaseError(SDataSetReadOnly);
}

void TDataSet::InitRecord(TRecordBuffer Buffer) {
  InternalInitRecord(Buffer);
  ClearCalcFields(Buffer);
  // Insert and Append overwrite this flag where the new row has no neighbour to stand on.
  SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::Edit() {
  if (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert) return;
  // An empty dataset has no row to edit, so editing starts a new one.
  if (FRecordCount == 0) return Insert();
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit, *this);
  // InternalEdit works on the cursor's record, which may still be another row of the ring.
  UpdateCursorPos();
  InternalEdit();
  GetCalcFields(ActiveBuffer());
  SetState(TDataSetState::dsEdit);
  DataEvent(TDataEvent::deRecordChange);
  Fire(AfterEdit, *this);
}

// All checks and the Before events come before the ring is touched, so an exception here leaves no
// half-made row behind.
void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert, *this);
  Fire(BeforeScroll, *this);
}

void TDataSet::EndInsertAppend() {
  SetState(TDataSetState::dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // A failing OnNewRecord drops the new row: the ring is emptied and read again around the
    // cursor, and the error goes on to the caller.
    UpdateCursorPos();
    FreeBuffers();
    AllocateBuffers();
    SetState(TDataSetState::dsBrowse);
    Resync(false, false);
    throw;
  }
  // Defaults filled in by OnNewRecord do not count as changes, so CheckBrowseMode cancels a new
  // row nobody has touched.
  FModified = false;
  DataEvent(TDataEvent::deDataSetChange);
  Fire(AfterInsert, *this);
  Fire(AfterScroll, *this);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  TBookmark Current(static_cast<size_t>(std::max(FBookmarkSize, 0)));
  const bool HadRecord = FRecordCount > 0;
  if (HadRecord) {
    UpdateCursorPos();
    // The new row borrows the active row's bookmark, so SetCurrentRecord can later place the
    // cursor on the row it was inserted before.
    GetBookmarkData(FBuffers[size_t(FActiveRecord)], Current.data());
  }
  // The spare slides in at the active index. With A B C and B active the order becomes A, new, B,
  // C; if the ring was full, C drops out and its buffer is the spare.
  MoveBuffer(FRecordCount, FActiveRecord);
  TRecordBuffer B = FBuffers[size_t(FActiveRecord)];
  InitRecord(B);
  if (!HadRecord) {
    SetBookmarkFlag(B, bfBOF);
  } else {
    SetBookmarkData(B, Current.data());
  }
  if (FRecordCount < FBufferCount) ++FRecordCount;
  // The ring's cursor stays where it was (on the row the new one stands
  // before); the buffer indexes moved, so it is looked up again.
  CursorPosChanged();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer B = FBuffers[0];
  InitRecord(B);
  // This flag sends SetCurrentRecord to InternalLast, so GetPriorRecords fills in the last stored
  // rows above the new one. With five buffers and enough rows, the new one ends up at index 4.
  SetBookmarkFlag(B, bfEOF);
  FRecordCount = 1;
  FBOF = false;
  GetPriorRecords();
  FActiveRecord = FRecordCount - 1;
  InternalLast();
  CursorPosChanged();
  EndInsertAppend();
}

void TDataSet::DoOnNewRecord() { Fire(OnNewRecord, *this); }

void TDataSet::CheckRequiredFields() {
  for (TField* F : FFields)
    if (F->Required() && !F->ReadOnly() && F->FieldKind() == TFieldKind::fkData && F->IsNull())
      throw EDatabaseError(FormatName(SFieldRequired, F->DisplayName()));
}

// An override that does not call this version skips the check for required fields.
void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::FreeFieldBuffers() {
  for (TField* F : FFields) {
    auto* B = dynamic_cast<TBlobField*>(F);
    if (B == nullptr || !B->Modified()) continue;
    CloseBlob(*B);
    B->SetModified(false);
  }
}

void TDataSet::Post() {
  DataEvent(TDataEvent::deUpdateRecord);
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert:
      DataEvent(TDataEvent::deCheckBrowseMode);
      Fire(BeforePost, *this);
      UpdateCursorPos();
      // A failed store leaves the record in its editing state, so that the
      // program may mend it and post again, or cancel.
      InternalPost();
      // Must come before SetState, which clears the BLOB fields' modified flags; FreeFieldBuffers
      // would then find nothing to close.
      FreeFieldBuffers();
      SetState(TDataSetState::dsBrowse);
      // The lookup is not exact, so if the provider no longer finds the posted record at the
      // cursor, a neighbour becomes active.
      Resync(false, false);
      Fire(AfterPost, *this);
      break;
    default: break;
  }
}

void TDataSet::Cancel() {
  switch (FState) {
    case TDataSetState::dsEdit:
    case TDataSetState::dsInsert: {
      DataEvent(TDataEvent::deCheckBrowseMode);
      Fire(BeforeCancel, *this);
      // Taken now because SetState overwrites FState before the value is needed.
      const bool WasInsert = FState == TDataSetState::dsInsert;
      UpdateCursorPos();
      InternalCancel();
      FreeFieldBuffers();
      SetState(TDataSetState::dsBrowse);
      // The inserted row is being dropped, so the index the cursor was known by no longer means
      // anything.
      if (WasInsert) CursorPosChanged();
      Resync(false, false);
      Fire(AfterCancel, *this);
      break;
    }
    default: break;
  }
}

void TDataSet::DoBeforeDelete() { Fire(BeforeDelete, *this); }

void TDataSet::Delete() {
  CheckActive();
  // A new row is not stored yet, so removing it means cancelling it.
  if (FState == TDataSetState::dsInsert || FState == TDataSetState::dsSetKey) return Cancel();
  if (FRecordCount == 0) throw EDatabaseError(SDataSetEmpty);
  DataEvent(TDataEvent::deCheckBrowseMode);
  DoBeforeDelete();
  Fire(BeforeScroll, *this);
  UpdateCursorPos();
  InternalDelete();
  FreeFieldBuffers();
  SetState(TDataSetState::dsBrowse);
  // With the record gone, the row after it is tried, then the one before; if neither exists the
  // ring is left empty.
  Resync(false, false);
  Fire(AfterDelete, *this);
  Fire(AfterScroll, *this);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  Fire(BeforeRefresh, *this);
  // Puts the cursor on the active row so that the view is rebuilt around it after the refresh.
  UpdateCursorPos();
  InternalRefresh();
  Resync(false, false);
  Fire(AfterRefresh, *this);
}

// -- Bookmarks ------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  TRecordBuffer B = ActiveBuffer();
  // Only a stored row has a bookmark of its own. A closed or empty dataset and a row being
  // inserted give an empty one, which GotoBookmark ignores.
  if (!Active() || B == nullptr || FRecordCount == 0 || GetBookmarkFlag(B) != bfCurrent) return {};
  TBookmark Result(static_cast<size_t>(FBookmarkSize));
  GetBookmarkData(B, Result.data());
  return Result;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
  if (Bookmark.empty()) return;
  CheckBrowseMode();
  Fire(BeforeScroll, *this);
  InternalGotoBookmark(Bookmark.data());
  // Raises SRecordNotFound when the bookmarked record cannot be read.
  Resync(true, true);
  Fire(AfterScroll, *this);
}

// -- Data sources ---------------------------------------------------------------------------

void TDataSet::AddDataSource(TDataSource* Source) {
  if (std::find(FDataSources.begin(), FDataSources.end(), Source) == FDataSources.end())
    FDataSources.push_back(Source);
}

void TDataSet::RemoveDataSource(TDataSource* Source) { std::erase(FDataSources, Source); }

void TDataSet::DataEvent(TDataEvent Event, intptr_t Info) {
  if (Event == TDataEvent::deFieldChange) {
    auto* F = reinterpret_cast<TField*>(Info);
    // Only a data field changed during an edit triggers recalculation. Values that OnCalcFields
    // assigns to calculated fields therefore do not start it again.
    if (F != nullptr && F->FieldKind() == TFieldKind::fkData && FHasCalcFields &&
        (FState == TDataSetState::dsEdit || FState == TDataSetState::dsInsert))
      GetCalcFields(ActiveBuffer());
    if (F != nullptr) FModified = true;
    if (F != nullptr) F->Change();
  }
  DataEventHook(Event, Info);
  // A handler may attach or detach data sources, so the loop walks a copy.
  for (TDataSource* S : std::vector<TDataSource*>(FDataSources)) S->NotifyDataEvent(Event, Info);
}

// -- The provider interface -----------------------------------------------------------------

std::string TDataSet::PSGetKeyFields() {
  std::string Keys;
  for (TField* F : FFields) {
    if (F->FieldKind() != TFieldKind::fkData || (F->ProviderFlags() & pfInKey) == 0) continue;
    if (!Keys.empty()) Keys += ';';
    Keys += F->FieldName();
  }
  return Keys;
}

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(std::exception_ptr Error, const EUpdateError* Prev) {
  std::string Message;
  try {
    // Rethrowing is the way to get at the type behind an exception_ptr. A null Error skips all
    // handlers and leaves the message empty.
    if (Error) std::rethrow_exception(Error);
  } catch (const EUpdateError& E) {
    // An update error keeps its own context and codes, and Prev is not consulted.
    return std::make_unique<EUpdateError>(E.Message(), E.Context(), E.ErrorCode(), E.PreviousError(),
                                          E.OriginalException());
  } catch (const std::exception& E) {
    Message = E.what();
  } catch (...) {
    Message = "Unknown error";
  }
  // Other errors get code 0 and carry the code of Prev, or 0 when there is none.
  return std::make_unique<EUpdateError>(Message, "", 0, Prev != nullptr ? Prev->ErrorCode() : 0, Error);
}

}  // namespace qorvel
