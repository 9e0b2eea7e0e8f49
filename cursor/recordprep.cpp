// A record on its way to the table: a new record from the field defaults,
// the Required, Minimum and Maximum checks, auto-increment values and the
// record ID, the record hash that later reveals another user's change, and
// the caller's copy of the current record with its edit check.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cursor/datacursor.h"
#include "cursor/readlock.h"
#include "engine/dataengine.h"
#include "engine/errors.h"
#include "foundation/convert.h"
#include "foundation/datatypes.h"
#include "foundation/localecompare.h"
#include "foundation/numbers.h"
#include "foundation/platform.h"
#include "foundation/textformats.h"
#include "host/datetime.h"
#include "host/fmtbcd.h"
#include "host/numconv.h"
#include "storage/fieldhelpers.h"

namespace qorvel {

namespace {

bool SameText(const std::string& A, const char* B) {
  return OSCompareStrings(0, A.c_str(), B, 0, true) == 0;
}

template <typename T>
T Load(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}

int32_t NextWrapped(int32_t Value) { return Value == 2147483647 ? 1 : Value + 1; }

}  // namespace

void TDataCursor::InitRecord(uint8_t* RecordBuffer) {
  ClearRecord(RecordBuffer);
  if (!FHasDefaultValues) return;
  const uint16_t Count = GetPhysicalFieldCount();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition* D = GetPhysicalFieldDefinitionByPos(Pos);
    const std::string Text = D->Default.Str();
    if (Text.empty() || D->DataType == QORVEL_BLOB) continue;
    uint8_t Value[512 + 8] = {};
    const void* Source = Value;
    std::string String;
    switch (D->DataType) {
      case QORVEL_STRING:
        String = SameText(Text, "CURRENT_GUID") ? OSCreateGUIDString() : Text;
        Source = String.c_str();
        PutPhysicalField(Pos, RecordBuffer, Source, false, int32_t(String.size() + 1));
        continue;
      case QORVEL_DATE: {
        const int32_t Day = DateTimeToStoredDate(SameText(Text, "CURRENT_DATE") ? std::floor(Now())
                                                                                : StrToAnsiDate(Text));
        std::memcpy(Value, &Day, 4);
        break;
      }
      case QORVEL_BOOLEAN: {
        const uint16_t B = VerifyWordBool(StrToAnsiBoolean(Text) ? 1 : 0);
        std::memcpy(Value, &B, 2);
        break;
      }
      case QORVEL_SMALLINT: {
        const int16_t V = int16_t(StrToInteger(Text));
        std::memcpy(Value, &V, 2);
        break;
      }
      case QORVEL_WORD: {
        const uint16_t V = uint16_t(StrToInteger(Text));
        std::memcpy(Value, &V, 2);
        break;
      }
      case QORVEL_INTEGER: {
        const int32_t V = StrToInteger(Text);
        std::memcpy(Value, &V, 4);
        break;
      }
      case QORVEL_FLOAT: {
        const double V = StrToAnsiFloat(Text);
        std::memcpy(Value, &V, 8);
        break;
      }
      case QORVEL_BCD: {
        const TBcd V = CurrToTBCD(StrToAnsiCurr(Text), D->DataDecimals);
        std::memcpy(Value, &V, std::min(sizeof(V), sizeof(Value)));
        break;
      }
      case QORVEL_TIME: {
        const TDateTime T = SameText(Text, "CURRENT_TIME") ? Now() : StrToAnsiTime(Text);
        const int32_t V = DateTimeToStoredTime(T);
        std::memcpy(Value, &V, 4);
        break;
      }
      case QORVEL_TIMESTAMP: {
        TDateTime T;
        if (SameText(Text, "CURRENT_TIMESTAMP"))
          T = Now();
        else if (SameText(Text, "CURRENT_DATE"))
          T = std::floor(Now());
        else if (SameText(Text, "CURRENT_TIME"))
          T = Now() - std::floor(Now());
        else
          T = StrToAnsiDateTime(Text);
        const double V = DateTimeToStoredTimeStamp(T);
        std::memcpy(Value, &V, 8);
        break;
      }
      case QORVEL_LARGEINT: {
        int64_t V = 0;
        if (!TryStrToInt64(Text, V)) V = 0;
        std::memcpy(Value, &V, 8);
        break;
      }
      default:
        // Bytes have no text form of a default: the field stays zero-filled.
        continue;
    }
    if (D->DataSize > sizeof(Value)) continue;
    PutPhysicalField(Pos, RecordBuffer, Source, false, int32_t(sizeof(Value)));
  }
}

bool TDataCursor::CheckField(const std::string& Bound, TFieldExpressionType Kind, const uint8_t* Value,
                             uint8_t DataType) {
  const bool Min = Kind == feMinimum;
  auto Order = [&](auto V, auto B) { return Min ? !(V < B) : !(V > B); };
  switch (DataType) {
    case QORVEL_STRING: {
      const int32_t R = OSCompareStrings(uint32_t(FLocaleID), reinterpret_cast<const char*>(Value), Bound.c_str(),
                                         0, false);
      return Min ? R >= 0 : R <= 0;
    }
    case QORVEL_DATE:
      return Order(StoredDateToDateTime(Load<int32_t>(Value)), StrToAnsiDate(Bound));
    case QORVEL_BOOLEAN: {
      const bool V = Load<uint16_t>(Value) != 0, B = StrToAnsiBoolean(Bound);
      return Min ? !(V && !B) : !(!V && B);
    }
    case QORVEL_SMALLINT:
      return Order(Load<int16_t>(Value), int16_t(StrToInteger(Bound)));
    case QORVEL_INTEGER:
      return Order(Load<int32_t>(Value), StrToInteger(Bound));
    case QORVEL_WORD:
      return Order(Load<uint16_t>(Value), uint16_t(StrToInteger(Bound)));
    case QORVEL_LARGEINT: {
      int64_t B = 0;
      if (!TryStrToInt64(Bound, B)) B = 0;
      return Order(Load<int64_t>(Value), B);
    }
    case QORVEL_FLOAT:
      return Order(Load<double>(Value), StrToAnsiFloat(Bound));
    case QORVEL_BCD: {
      TBcd Bcd;
      std::memcpy(&Bcd, Value, sizeof(Bcd));
      return Order(TBCDToCurr(Bcd), StrToAnsiCurr(Bound));
    }
    case QORVEL_TIME:
      return Order(StoredTimeToDateTime(Load<int32_t>(Value)), StrToAnsiTime(Bound));
    case QORVEL_TIMESTAMP:
      return Order(StoredTimeStampToDateTime(std::round(Load<double>(Value))), StrToAnsiDateTime(Bound));
    default:
      return true;
  }
}

void TDataCursor::CheckRecordValidity(uint8_t* RecordBuffer) {
  const uint16_t Count = GetPhysicalFieldCount();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition* D = GetPhysicalFieldDefinitionByPos(Pos);
    const std::string Minimum = D->Minimum.Str(), Maximum = D->Maximum.Str();
    if (D->Required == 0 && Minimum.empty() && Maximum.empty()) continue;
    std::vector<uint8_t> Value(size_t(D->DataSize) + 8, 0);
    bool IsBlank = false;
    GetPhysicalField(Pos, RecordBuffer, Value.data(), IsBlank, int32_t(Value.size()));
    auto Fail = [&](uint16_t Code) {
      DataEngine()->RaiseError(Code, {.DatabaseName = GetProperDataDirectoryName(),
                                      .TableName = GetProperTableName(), .FieldName = D->FieldName.Str()});
    };
    if (D->Required != 0 && IsBlank) Fail(QORVEL_REQDERR);
    if (IsBlank && D->DataType != QORVEL_STRING) continue;
    // A bound that is no constant of the field's type comes from a damaged
    // header (an exclusive open reads the field definitions unchecked): the
    // table's corruption error, not a conversion error.
    auto Passes = [&](const std::string& Bound, TFieldExpressionType Kind) {
      if (!VerifyBasicExpression(Bound, D->DataType)) Fail(QORVEL_HEADERCORRUPT);
      return CheckField(Bound, Kind, Value.data(), D->DataType);
    };
    if (!Minimum.empty() && !Passes(Minimum, feMinimum)) Fail(QORVEL_MINVALERR);
    if (!Maximum.empty() && !Passes(Maximum, feMaximum)) Fail(QORVEL_MAXVALERR);
  }
}

void TDataCursor::SetAutoIncFields(uint8_t* RecordBuffer, bool Increment) {
  const uint16_t Count = GetPhysicalFieldCount();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition* D = GetPhysicalFieldDefinitionByPos(Pos);
    if (D->DataType != QORVEL_INTEGER || D->SubType != QORVEL_AUTOINC) continue;
    int32_t Value = 0;
    bool IsBlank = false;
    GetPhysicalField(Pos, RecordBuffer, &Value, IsBlank, 4);
    const int32_t Counter = FDataTable->GetLastAutoIncID();
    if (!Increment) {
      if (!IsBlank) continue;
      Value = NextWrapped(Counter);
      PutPhysicalField(Pos, RecordBuffer, &Value, false, 4);
      continue;
    }
    const int32_t NewCounter = Counter == 2147483647 ? Value : std::max(Counter, Value);
    SetLastAutoIncID(NewCounter);
    if (TDataSession* S = GetDataSession()) S->FSessionLastAutoInc = uint32_t(NewCounter);
  }
}

// Every write takes this road: a record without BLOB or hidden fields is
// hashed in place, with no scratch copy and no saved registers for the
// field walk.
TMD5Digest TDataCursor::CalcRecordHash(const uint8_t* RecordBuffer) {
  constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
  const int32_t Size = GetPhysicalRecordSize();
  if (Size <= Header) return MD5Buffer(RecordBuffer + Header, 0);
  if (GetBlobFieldCount() == 0 && !FResultSet) [[likely]]
    return MD5Buffer(RecordBuffer + Header, Size - Header);
  return CalcVisibleValuesHash(RecordBuffer, Size);
}

// BLOB values (block numbers and open handles) and hidden fields change
// without the record changing for its user: they are left out.
[[gnu::noinline]] TMD5Digest TDataCursor::CalcVisibleValuesHash(const uint8_t* RecordBuffer, int32_t Size) {
  constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
  uint8_t* Work = FHashRecord->Data();
  std::memset(Work, 0, size_t(Size));
  const uint16_t Count = GetPhysicalFieldCount();
  for (uint16_t Pos = 1; Pos <= Count; ++Pos) {
    const TFieldDefinition* D = GetPhysicalFieldDefinitionByPos(Pos);
    if (D->DataType == QORVEL_BLOB || D->Hidden != 0 || D->ExpressionField != 0) continue;
    const int32_t Offset = D->Offset, Length = int32_t(D->DataSize) + 1;
    if (Offset < Header || Offset + Length > Size) RaiseCursorError(QORVEL_FILECORRUPT);
    std::memcpy(Work + Offset, RecordBuffer + Offset, size_t(Length));
  }
  return MD5Buffer(Work + Header, Size - Header);
}

uint16_t TDataCursor::GetCurrentRecord(uint8_t* RecordBuffer, bool LockIt) {
  if (GetIsRemote()) return RemoteGetCurrentRecord(RecordBuffer, LockIt);
  return UnderReadLock(*this, [&]() -> uint16_t {
    uint16_t Result = 0;
    const int32_t Number = GetPhysicalRecordNumber();
    if (LockIt && Number != 0 && !(FBOF || FEOF)) {
      TDataSession* S = GetDataSession();
      const bool Pessimistic = S != nullptr && S->FLockProtocol == lpPessimistic;
      if (Pessimistic) {
        // Taking the lock re-reads what another process or database object
        // changed meanwhile: the check below must see the record as it is
        // now, not the copy the cursor held before. A record deleted
        // meanwhile moves the cursor off the one locked.
        LockRecord(Number);
        if (GetPhysicalRecordNumber() != Number || FBOF || FEOF) {
          UnlockRecord(Number, true);
          RaiseCursorError(QORVEL_KEYORRECDELETED);
        }
      }
      FLastRecord->Copy(*FCurrentRecord);
      const bool Changed = RecordBuffer != nullptr &&
                           !MD5DigestCompare(GetRecordHash(FCurrentRecord->Data()), GetRecordHash(RecordBuffer));
      const bool Deleted = FCurrentRecord->GetStatus() == RecordFree;
      if (!FExclusive && (Changed || Deleted)) {
        if (Pessimistic) UnlockRecord(Number, true);
        RaiseCursorError(QORVEL_KEYORRECDELETED);
      }
    }
    if (FBOF && FEOF)
      Result = QORVEL_NOCURRREC;
    else if (FBOF)
      Result = QORVEL_BOF;
    else if (FEOF)
      Result = QORVEL_EOF;
    if (RecordBuffer != nullptr) {
      if (Result != 0)
        ClearRecord(RecordBuffer);
      else
        std::memcpy(RecordBuffer, FCurrentRecord->Data(), FRecordSize);
    }
    return Result;
  });
}

void TDataCursor::CloneBlob(uint16_t FieldNum, uint8_t* RecordBuffer) {
  constexpr uint8_t BlobModeRead = 1, BlobModeWrite = 2;
  // The current record's value, read through a copy of the record (an open
  // BLOB takes over its field's bytes) and given back at once; the clone
  // gets a buffer of its own, open for writing as the engine's, which an
  // append of the clone writes into block chains of the new record's.
  std::vector<uint8_t> Source(FCurrentRecord->Data(), FCurrentRecord->Data() + FRecordSize);
  int32_t Size = 0;
  InternalOpenBlob(FieldNum, Source.data(), BlobModeRead, false, true, Size);
  std::vector<uint8_t> Bytes(size_t(std::max(Size, 0)));
  int32_t Actual = 0;
  try {
    if (Size > 0) GetBlob(FieldNum, Source.data(), 0, Bytes.data(), Size, Actual, false);
  } catch (...) {
    FreeBlob(FieldNum, Source.data(), false, true);
    throw;
  }
  FreeBlob(FieldNum, Source.data(), false, true);
  int32_t NewSize = 0;
  InternalOpenBlob(FieldNum, RecordBuffer, BlobModeWrite, false, true, NewSize);
  try {
    PutBlob(FieldNum, RecordBuffer, 0, Bytes.data(), Actual, false);
  } catch (...) {
    FreeBlob(FieldNum, RecordBuffer, false, true);
    throw;
  }
}

uint16_t TDataCursor::CloneCurrentRecord(uint8_t* RecordBuffer) {
  if (GetIsRemote()) return RemoteCloneCurrentRecord(RecordBuffer);
  return UnderReadLock(*this, [&]() -> uint16_t {
    uint16_t Result = 0;
    RefreshCurrentRecord(DirectionNone);
    VerifyCurrentRecord(DirectionNone);
    if (FBOF && FEOF) Result = QORVEL_NOCURRREC;
    if (Result == 0 && RecordBuffer != nullptr) {
      ClearRecord(RecordBuffer);
      const uint8_t* Current = FCurrentRecord->Data();
      std::vector<uint8_t> Value;
      // The fields whose BLOB the clone has open: given back if the copy
      // fails on the way.
      std::vector<uint16_t> Opened;
      try {
        for (uint16_t Pos = 1; Pos <= FFieldCount; ++Pos) {
          const TFieldDefinition* D = GetFieldDefinitionByPos(Pos);
          if (D->ExpressionField != 0) continue;
          if (D->DataType == QORVEL_INTEGER && D->SubType == QORVEL_AUTOINC) continue;
          if (D->DataType == QORVEL_BLOB) {
            if (Current[D->Offset] == 0) continue;
            CloneBlob(Pos, RecordBuffer);
            Opened.push_back(Pos);
            continue;
          }
          bool IsBlank = false;
          Value.assign(size_t(D->DataSize) + 1, 0);
          GetField(Pos, Current, Value.data(), IsBlank, int32_t(Value.size()));
          if (!IsBlank) PutField(Pos, RecordBuffer, Value.data(), false, false, int32_t(Value.size()));
        }
      } catch (...) {
        for (const uint16_t Pos : Opened) {
          try {
            FreeBlob(Pos, RecordBuffer, false, true);
          } catch (...) {
          }
        }
        throw;
      }
    }
    return Result;
  });
}

}  // namespace qorvel
