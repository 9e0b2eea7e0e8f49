// The BLOB stream of a dataset field.
#include <limits>

#include "components/dataset.h"

namespace qorvel {

namespace {

bool FieldModified(const TField& Field) {
  const auto* B = dynamic_cast<const TBlobField*>(&Field);
  return B != nullptr && B->Modified();
}

// A state in which the stream opens (and releases) its own BLOB, whatever
// the field's flag says: the judged record and the saved old record are
// not the buffer a writer left its value open in.
bool OwnBlobState(TDataSetState S) { return S == TDataSetState::dsFilter || S == TDataSetState::dsOldValue; }

int32_t ClampToInt32(int64_t V) {
  if (V < 0) return -1;
  if (V > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return int32_t(V);
}

}  // namespace

TQORVELBlobStream::TQORVELBlobStream(TField& Field, TBlobStreamMode Mode)
    : FField(Field), FDataSet(dynamic_cast<TQORVELBaseDataSet*>(Field.DataSet())), FFieldNo(uint16_t(Field.FieldNo())) {
  if (FDataSet == nullptr) throw EConvertError("Invalid class typecast");
  if (!Field.IsBlob() || Field.FieldNo() < 1) throw EDatabaseError(FormatName(SFieldReadOnly, Field.DisplayName()));
  if (!FDataSet->GetActiveRecBuf(FBuffer)) return;
  const TDataSetState S = FDataSet->State();
  if (OwnBlobState(S) || !FieldModified(Field)) {
    uint8_t OpenMode = 1;
    if (Mode != TBlobStreamMode::bmRead) {
      if (Field.ReadOnly()) throw EDatabaseError(FormatName(SFieldReadOnly, Field.DisplayName()));
      if (dynamic_cast<TQORVELDataSet*>(FDataSet) != nullptr) {
        if (!FDataSet->BlobWritable()) throw EDatabaseError(SNotEditing);
        OpenMode = 2;
      } else {
        OpenMode = FDataSet->BlobWritable() ? 2 : 1;
      }
    }
    if (TDataCursor* C = FDataSet->Handle(); C != nullptr) {
      int32_t Size = 0;
      C->OpenBlob(FFieldNo, FBuffer, OpenMode, false, false, Size, false);
    }
  }
  FOpened = true;
  if (Mode == TBlobStreamMode::bmWrite) Truncate();
}

TQORVELBlobStream::~TQORVELBlobStream() {
  if (!FOpened) return;
  try {
    if (FModified) {
      if (auto* B = dynamic_cast<TBlobField*>(&FField); B != nullptr) B->SetModified(true);
    }
    if (OwnBlobState(FDataSet->State()) || !FieldModified(FField)) {
      if (TDataCursor* C = FDataSet->Handle(); C != nullptr) C->FreeBlob(FFieldNo, FBuffer, false, false);
    }
  } catch (...) {
    // A destructor lets nothing escape; a release that failed leaves the
    // value to the record's cancel or post.
  }
  if (FModified) {
    try {
      FDataSet->DataEvent(TDataEvent::deFieldChange, reinterpret_cast<intptr_t>(&FField));
    } catch (...) {
    }
  }
}

int32_t TQORVELBlobStream::Read(void* Buffer, int32_t Count) {
  TDataCursor* C = FDataSet->Handle();
  if (!FOpened || C == nullptr || Count <= 0) return 0;
  // A position before the value or beyond what an offset can name reads
  // nothing (the engine would refuse the offset).
  const int32_t At = ClampToInt32(FPosition);
  if (At < 0) return 0;
  int32_t Actual = 0;
  C->GetBlob(FFieldNo, FBuffer, At, Buffer, Count, Actual, false);
  FPosition += Actual;
  return Actual;
}

int32_t TQORVELBlobStream::Write(const void* Buffer, int32_t Count) {
  if (!FOpened) return 0;
  if (TDataCursor* C = FDataSet->Handle(); C != nullptr) {
    const int32_t At = ClampToInt32(FPosition);
    // The engine refuses an offset it cannot name with its own error.
    C->PutBlob(FFieldNo, FBuffer, At, Buffer, Count, false);
  }
  FPosition += Count;
  FModified = true;
  return Count;
}

int64_t TQORVELBlobStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  switch (Origin) {
    case TSeekOrigin::soBeginning: FPosition = Offset; break;
    case TSeekOrigin::soCurrent: FPosition += Offset; break;
    case TSeekOrigin::soEnd: FPosition = GetBlobSize() + Offset; break;
  }
  return FPosition;
}

void TQORVELBlobStream::SetSize(int64_t NewSize) {
  if (!FOpened) return;
  TDataCursor* C = FDataSet->Handle();
  const int32_t Size = GetBlobSize();
  const int32_t Wanted = ClampToInt32(NewSize);
  if (Wanted < 0) throw EDatabaseError("Invalid BLOB size");
  if (Wanted == Size) return;
  if (C != nullptr) {
    if (Wanted < Size) {
      C->TruncateBlob(FFieldNo, FBuffer, Wanted, false);
    } else {
      C->PutBlob(FFieldNo, FBuffer, Wanted, nullptr, 0, false);
    }
  }
  FModified = true;
}

void TQORVELBlobStream::Truncate() {
  if (!FOpened) return;
  if (TDataCursor* C = FDataSet->Handle(); C != nullptr) {
    const int32_t At = ClampToInt32(FPosition);
    C->TruncateBlob(FFieldNo, FBuffer, At < 0 ? 0 : At, false);
  }
  FModified = true;
}

int32_t TQORVELBlobStream::GetBlobSize() {
  TDataCursor* C = FDataSet->Handle();
  if (!FOpened || C == nullptr) return 0;
  int32_t Size = 0;
  C->GetBlobSize(FFieldNo, FBuffer, Size, false);
  return Size;
}

}  // namespace qorvel
