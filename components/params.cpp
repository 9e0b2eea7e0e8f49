/*
 * Holds typed parameter values as variants and converts them to and from three layouts: the
 * engine's native record buffer, the older binary form and form-image items. An item's accessors
 * for type, value, null and bound state go through Ref(), so entries with the same name share the
 * state of the first one. The typed setters store the type and then call SetValue, and SetData
 * ends in those setters. The list readers set an item's type before its value, because the type
 * selects how the bytes are read.
 */
#include "components/params.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "components/typemaps.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "host/dbconsts.h"
#include "host/fields.h"
#include "host/fmtbcd.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

// Floating-point, so that dividing an integer count of milliseconds by it keeps the fraction of
// the day.
constexpr double MSecsPerDayF = MSecsPerDay;
// A native BLOB value is a 32-bit length followed directly by a pointer, without padding: 12 bytes
// where pointers take 8. A struct's sizeof could include padding.
constexpr size_t BlobRecordSize = sizeof(int32_t) + sizeof(const uint8_t*);

// The sizes are compared first because std::equal reads as many characters of B as A has. The
// casts keep tolower defined for bytes above 127 where char is signed.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

// Only the first "%s" is replaced, and Name is inserted as plain text, so a percent sign inside a
// name has no effect.
std::string WithName(const char* Format, const std::string& Name) {
  std::string S = Format;
  const size_t At = S.find("%s");
  if (At != std::string::npos) S.replace(At, 2, Name);
  return S;
}

bool IsTextType(TFieldType T) {
  return T == ftString || T == ftFixedChar || T == ftWideString || T == ftGuid;
}

// Day number and milliseconds of the day of a date-time value.
void ToTimeStamp(TDateTime V, int32_t& Date, int32_t& Time) {
  // The range check comes first because the casts below need a finite value that fits 32 bits.
  if (!std::isfinite(V) || std::fabs(V) > 3.0e6) throw EConvertError("Invalid date-time value");
  // Truncation goes toward zero and the time is the absolute fraction: 1.25 gives day 1 and
  // 21,600,000 ms, -1.25 gives day -1 and the same 21,600,000 ms, each day then shifted by
  // DateDelta.
  const double Whole = std::trunc(V);
  Time = static_cast<int32_t>(std::llround(std::fabs(V - Whole) * MSecsPerDayF));
  Date = static_cast<int32_t>(Whole) + DateDelta;
}

// Undoes ToTimeStamp. Before day zero the fraction counts away from zero, so it is subtracted: day
// -1 with 21,600,000 ms gives -1.25, not -0.75.
TDateTime FromTimeStamp(int32_t Date, int32_t Time) {
  const double T = Time / MSecsPerDayF;
  const double D = static_cast<double>(Date) - DateDelta;
  return D < 0 ? D - T : D + T;
}

// Copies bytes instead of casting the pointer, since values may sit at unaligned addresses: in the
// native buffer each one follows a flag byte. Store does the same for writing.
template <typename T>
T Load(const uint8_t* P) {
  T V;
  std::memcpy(&V, P, sizeof(T));
  return V;
}

template <typename T>
void Store(uint8_t* P, T V) {
  std::memcpy(P, &V, sizeof(T));
}

// Bytes of the binary-form layout of a fixed-size type; 0 for text and BLOB
// kinds, -1 for a type without that layout.
int FixedDataSize(TFieldType T) {
  switch (T) {
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return static_cast<int>(sizeof(TBcd));
    // Zero also covers ftBytes and ftVarBytes. GetDataSize and SetData refuse those two
    // themselves, while the native form handles them as raw bytes.
    default: return IsTextType(T) || IsBlobFieldType(T) || T == ftBytes || T == ftVarBytes ? 0 : -1;
  }
}

// Callers rely on this not returning: the code after a failed check would otherwise run with sizes
// that do not fit.
[[noreturn]] void RaiseEngine(uint16_t Code, const std::string& Message) {
  TErrorContext Context;
  Context.Message = Message;
  DataEngine()->RaiseError(Code, Context);
}

}  // namespace

// The pointers refer to the elements of Definitions, so they must not be used after that vector is
// changed or destroyed.
std::vector<const TFieldDefinition*> TNativeParamBuffer::DefinitionPointers() const {
  std::vector<const TFieldDefinition*> P;
  P.reserve(Definitions.size());
  for (const TFieldDefinition& D : Definitions) P.push_back(&D);
  return P;
}

// ---------------------------------------------------------------------------
// TQORVELParam

TQORVELParam& TQORVELParam::Ref() {
  // The entry is looked up on first use and cached until Changed() drops it. In a list "A", "B",
  // "a" the third item resolves to the first. An item outside a list stands for itself.
  if (!FParamRef) {
    FParamRef = FCollection ? FCollection->FindParam(FName) : nullptr;
    if (!FParamRef) FParamRef = this;
  }
  return *FParamRef;
}

// A new name can change which entry is the first of its name for other items too, so the cached
// references of the whole list are dropped.
void TQORVELParam::SetName(const std::string& Value) {
  FName = Value;
  if (FCollection) FCollection->Changed();
  else FParamRef = nullptr;
}

void TQORVELParam::SetValue(const Variant& Value) {
  TQORVELParam& R = Ref();
  // An explicit Null counts as bound, while an unassigned variant leaves the flag as it was.
  if (!Value.IsEmpty()) R.FBound = true;
  R.FNull = Value.IsEmptyOrNull();
  // The type is inferred only while it is unknown, so a type set beforehand survives. A currency
  // value infers ftBCD, not ftCurrency.
  if (R.FDataType == ftUnknown) {
    switch (Value.Type()) {
      case TVarType::varSmallint: case TVarType::varByte: R.FDataType = ftSmallint; break;
      case TVarType::varInteger: case TVarType::varLongWord: R.FDataType = ftInteger; break;
      case TVarType::varDouble: R.FDataType = ftFloat; break;
      case TVarType::varCurrency: R.FDataType = ftBCD; break;
      case TVarType::varDate: R.FDataType = ftDateTime; break;
      case TVarType::varString: R.FDataType = ftString; break;
      case TVarType::varBoolean: R.FDataType = ftBoolean; break;
      case TVarType::varWord: R.FDataType = ftWord; break;
      case TVarType::varInt64: R.FDataType = ftLargeint; break;
      default: break;
    }
  }
  R.FData = Value;
}

void TQORVELParam::SetDataType(TFieldType Value) {
  TQORVELParam& R = Ref();
  R.FDataType = Value;
  // Outside design state a type change discards the value. FNull and FBound stay as they were, but
  // IsNull() still reports true because it also tests for empty data.
  if (!(FCollection && FCollection->Designing) || R.FData.IsEmptyOrNull()) {
    R.FData = Variant();
    return;
  }
  try {
    // V refers to R.FData itself; this works because each branch finishes building the new variant
    // before assigning it.
    const Variant& V = R.FData;
    if (IsTextType(Value) || Value == ftBytes || Value == ftVarBytes || IsBlobFieldType(Value) ||
        Value == ftOraBlob || Value == ftOraClob || Value >= ftGuid)
      R.FData = Variant::FromString(V.AsString());
    else if (Value == ftSmallint || Value == ftWord)
      R.FData = Variant::FromSmallint(static_cast<int16_t>(V.AsInt64()));
    else if (Value == ftInteger || Value == ftAutoInc)
      R.FData = Variant::FromInteger(static_cast<int32_t>(V.AsInt64()));
    else if (Value == ftBoolean)
      R.FData = Variant::FromBoolean(V.AsBoolean());
    else if (Value == ftFloat)
      R.FData = Variant::FromDouble(V.AsDouble());
    else if (Value == ftCurrency || Value == ftBCD)
      R.FData = Variant::FromCurrency(V.AsCurrency());
    else if (Value == ftDate || Value == ftTime || Value == ftDateTime)
      R.FData = Variant::FromDate(V.AsDouble());
    else
      R.FData = Variant();
  } catch (const Exception&) {
    // A value that cannot be converted is dropped without an error for the caller, and the new
    // type stands.
    R.FData = Variant();
  }
}

// Type and value are stored before the renaming, so they go to the entry that the old name
// resolves to.
void TQORVELParam::AssignField(const TField& Field) {
  AssignFieldValue(Field, Field.AsVariant());
  SetName(Field.FieldName());
}

void TQORVELParam::AssignFieldValue(const TField& Field, const Variant& Value) {
  TQORVELParam& R = Ref();
  // Written to the field directly, because SetDataType would clear or convert the old value. With
  // the type known, SetValue does not infer one from the variant.
  R.FDataType = Field.DataType() == ftMemo && Field.Size() > 512 ? ftString : Field.DataType();
  if (Value.IsEmptyOrNull())
    Clear();
  else
    SetValue(Value);
  // Needed for the null case, since Clear leaves the bound flag alone.
  R.FBound = true;
}

void TQORVELParam::Clear() {
  TQORVELParam& R = Ref();
  R.FNull = true;
  R.FData = Variant();
}

// These setters store the type before calling SetValue, which would otherwise infer one from the
// variant: SetAsMemo passes a string variant and still ends as ftMemo. They bypass SetDataType
// because the old value is about to be replaced anyway.
void TQORVELParam::SetAsBoolean(bool V) { Ref().FDataType = ftBoolean; SetValue(Variant::FromBoolean(V)); }
void TQORVELParam::SetAsFloat(double V) { Ref().FDataType = ftFloat; SetValue(Variant::FromDouble(V)); }
void TQORVELParam::SetAsCurrency(Currency V) { Ref().FDataType = ftCurrency; SetValue(Variant::FromCurrency(V)); }
void TQORVELParam::SetAsBCD(Currency V) { Ref().FDataType = ftBCD; SetValue(Variant::FromCurrency(V)); }
void TQORVELParam::SetAsInteger(int32_t V) { Ref().FDataType = ftInteger; SetValue(Variant::FromInteger(V)); }
void TQORVELParam::SetAsLargeInt(int64_t V) { Ref().FDataType = ftLargeint; SetValue(Variant::FromInt64(V)); }
// Passed as a 32-bit integer so that words above 32,767 stay positive.
void TQORVELParam::SetAsWord(uint16_t V) { Ref().FDataType = ftWord; SetValue(Variant::FromInteger(V)); }
void TQORVELParam::SetAsSmallInt(int16_t V) { Ref().FDataType = ftSmallint; SetValue(Variant::FromInteger(V)); }
void TQORVELParam::SetAsString(const std::string& V) { Ref().FDataType = ftString; SetValue(Variant::FromString(V)); }
void TQORVELParam::SetAsDate(TDateTime V) { Ref().FDataType = ftDate; SetValue(Variant::FromDate(V)); }
void TQORVELParam::SetAsTime(TDateTime V) { Ref().FDataType = ftTime; SetValue(Variant::FromDate(V)); }
void TQORVELParam::SetAsDateTime(TDateTime V) { Ref().FDataType = ftDateTime; SetValue(Variant::FromDate(V)); }
void TQORVELParam::SetAsMemo(const std::string& V) { Ref().FDataType = ftMemo; SetValue(Variant::FromString(V)); }
void TQORVELParam::SetAsBlob(const std::string& V) { Ref().FDataType = ftBlob; SetValue(Variant::FromString(V)); }

bool TQORVELParam::AsBoolean() { return IsNull() ? false : Value().AsBoolean(); }
double TQORVELParam::AsFloat() { return IsNull() ? 0.0 : Value().AsDouble(); }
Currency TQORVELParam::AsCurrency() { return IsNull() ? 0 : Value().AsCurrency(); }
int32_t TQORVELParam::AsInteger() { return IsNull() ? 0 : static_cast<int32_t>(Value().AsInt64()); }
int64_t TQORVELParam::AsLargeInt() { return IsNull() ? 0 : Value().AsInt64(); }
TDateTime TQORVELParam::AsDateTime() { return IsNull() ? 0.0 : Value().AsDouble(); }

std::string TQORVELParam::AsString() {
  if (IsNull()) return {};
  // Booleans use the library's own text constants instead of the variant's text form.
  if (DataType() == ftBoolean) return Value().AsBoolean() ? STextTrue : STextFalse;
  return Value().AsString();
}

void TQORVELParam::RaiseUnknownOrBad() {
  throw EDatabaseError(WithName(DataType() == ftUnknown ? SUnknownFieldType : SBadFieldType, FName));
}

// ---- binary-form layouts

size_t TQORVELParam::GetDataSize() {
  const TFieldType T = DataType();
  const int Fixed = FixedDataSize(T);
  // ftBytes and ftVarBytes share size 0 with the text kinds but have no binary-form layout, so
  // they are refused by name.
  if (Fixed < 0 || T == ftBytes || T == ftVarBytes) RaiseUnknownOrBad();
  if (Fixed > 0) return static_cast<size_t>(Fixed);
  // Text includes a terminating zero and a BLOB kind does not: "abc" takes 4 bytes as ftString and
  // 3 as ftBlob.
  const size_t Len = AsString().size();
  return IsBlobFieldType(T) ? Len : Len + 1;
}

// Buffer must have room for GetDataSize() bytes; nothing is checked against its size here. A null
// number is written as zero, because the As... getters return zero for null.
void TQORVELParam::GetData(uint8_t* Buffer) {
  const TFieldType T = DataType();
  switch (T) {
    case ftSmallint: Store<int16_t>(Buffer, static_cast<int16_t>(AsInteger())); return;
    case ftWord: Store<uint16_t>(Buffer, static_cast<uint16_t>(AsInteger())); return;
    case ftBoolean: Store<uint16_t>(Buffer, AsBoolean() ? 1 : 0); return;
    case ftInteger: case ftAutoInc: Store<int32_t>(Buffer, AsInteger()); return;
    case ftFloat: case ftCurrency: Store<double>(Buffer, AsFloat()); return;
    case ftLargeint: Store<int64_t>(Buffer, AsLargeInt()); return;
    case ftBCD: {
      TBcd Bcd;
      if (!CurrToBCD(AsCurrency(), Bcd, 32, 4)) throw EConvertError("Invalid BCD value");
      std::memcpy(Buffer, &Bcd, sizeof(Bcd));
      return;
    }
    case ftDate: case ftTime: case ftDateTime: {
      int32_t Date = 0, Time = 0;
      // A null value keeps both parts at zero. Converting the 0.0 that AsDateTime returns for null
      // would store DateDelta as the day instead.
      if (!IsNull()) ToTimeStamp(AsDateTime(), Date, Time);
      // A date keeps only the day and a time only the milliseconds. A date-time combines them as a
      // double counting milliseconds: day D at 06:00 becomes D * 86,400,000 + 21,600,000.
      if (T == ftDate) Store<int32_t>(Buffer, Date);
      else if (T == ftTime) Store<int32_t>(Buffer, Time);
      else Store<double>(Buffer, static_cast<double>(Date) * MSecsPerDayF + Time);
      return;
    }
    default: break;
  }
  if (!(IsTextType(T) || IsBlobFieldType(T))) RaiseUnknownOrBad();
  const std::string S = AsString();
  std::memcpy(Buffer, S.data(), S.size());
  if (!IsBlobFieldType(T)) Buffer[S.size()] = 0;
}

void TQORVELParam::SetData(const uint8_t* Buffer, size_t Size) {
  const TFieldType T = DataType();
  const int Fixed = FixedDataSize(T);
  if (Fixed < 0 || T == ftBytes || T == ftVarBytes) RaiseUnknownOrBad();
  // Fixed is not negative at this point, so the cast is exact. Text and BLOB kinds have 0 here and
  // pass with any Size; a fixed-size type ignores surplus bytes.
  if (static_cast<size_t>(Fixed) > Size) throw EReadError("Stream read error");
  switch (T) {
    case ftSmallint: SetAsSmallInt(Load<int16_t>(Buffer)); return;
    case ftWord: SetAsWord(Load<uint16_t>(Buffer)); return;
    case ftBoolean: SetAsBoolean(Load<uint16_t>(Buffer) != 0); return;
    case ftInteger: case ftAutoInc: SetAsInteger(Load<int32_t>(Buffer)); return;
    case ftFloat: SetAsFloat(Load<double>(Buffer)); return;
    case ftCurrency: SetAsCurrency(Variant::FromDouble(Load<double>(Buffer)).AsCurrency()); return;
    case ftLargeint: SetAsLargeInt(Load<int64_t>(Buffer)); return;
    case ftBCD: {
      TBcd Bcd;
      std::memcpy(&Bcd, Buffer, sizeof(Bcd));
      Currency C = 0;
      if (!BCDToCurr(Bcd, C)) throw EReadError("Invalid BCD value");
      SetAsBCD(C);
      return;
    }
    case ftDate: SetAsDate(FromTimeStamp(Load<int32_t>(Buffer), 0)); return;
    // Using DateDelta as the day makes the day part zero, so only the fraction remains: 21,600,000
    // ms gives 0.25.
    case ftTime: SetAsTime(FromTimeStamp(DateDelta, Load<int32_t>(Buffer))); return;
    case ftDateTime: {
      const double MS = Load<double>(Buffer);
      if (!std::isfinite(MS) || std::fabs(MS) > 1.0e18) throw EReadError("Invalid date-time value");
      // Rounding down keeps the remainder from being negative: -1 ms becomes day -1 with
      // 86,399,999 ms.
      const double Days = std::floor(MS / MSecsPerDayF);
      SetAsDateTime(FromTimeStamp(static_cast<int32_t>(Days), static_cast<int32_t>(MS - Days * MSecsPerDayF)));
      return;
    }
    default: break;
  }
  // Zero-terminated text (or zero-terminated bytes of a BLOB kind) within Size.
  const size_t Len = static_cast<size_t>(std::find(Buffer, Buffer + Size, 0) - Buffer);
  // When no zero is found, Len equals Size and the whole buffer becomes the text.
  std::string S(reinterpret_cast<const char*>(Buffer), Len);
  // The setter called here also sets the type: a BLOB kind other than ftMemo ends as ftBlob, and
  // the text kinds end as ftString.
  if (T == ftMemo) SetAsMemo(S);
  else if (IsBlobFieldType(T)) SetAsBlob(S);
  else SetAsString(S);
}

// Takes the bytes whole, embedded zeros included, where SetData stops at the first zero. The list
// readers send BLOB kinds here for that reason.
void TQORVELParam::SetBlobData(const uint8_t* Buffer, size_t Size) {
  SetAsBlob(std::string(reinterpret_cast<const char*>(Buffer), Size));
}

// ---- native form

void TQORVELParam::CheckHasNativeForm() {
  const TFieldType T = DataType();
  // The ranges depend on the numeric order of the field type constants. This check also comes
  // before the type is used as an index into FldTypeMap and FldSubTypeMap.
  if (T == ftUnknown || T == ftCursor || (T >= ftADT && T <= ftIDispatch) || T > ftGuid)
    RaiseUnknownOrBad();
}

uint8_t TQORVELParam::GetNativeDataType() {
  CheckHasNativeForm();
  const TFieldType T = DataType();
  // The native type depends on the current value: a text of 512 bytes travels as a string, one of
  // 513 as a BLOB. GUID text is exempt.
  if (IsTextType(T) && T != ftGuid && AsString().size() > MaxNativeStringLength) return QORVEL_BLOB;
  if (IsBlobFieldType(T)) return QORVEL_BLOB;
  return FldTypeMap[T];
}

uint8_t TQORVELParam::GetNativeSubType() {
  CheckHasNativeForm();
  const TFieldType T = DataType();
  // Must be the same test as in GetNativeDataType; otherwise a long text could be described as a
  // BLOB with a string's sub-type.
  if (IsTextType(T) && T != ftGuid && AsString().size() > MaxNativeStringLength) return QORVEL_MEMO;
  if (T == ftMemo || T == ftFmtMemo) return QORVEL_MEMO;
  if (T == ftGraphic) return QORVEL_GRAPHIC;
  if (IsBlobFieldType(T)) return QORVEL_NOSUBTYPE;
  return static_cast<uint8_t>(FldSubTypeMap[T] & 0xFF);
}

size_t TQORVELParam::GetNativeDataSize() {
  // Only the length and pointer record counts here, however long the value is, so long texts take
  // little room in the 16-bit record buffer.
  if (GetNativeDataType() == QORVEL_BLOB) return BlobRecordSize;
  const TFieldType T = DataType();
  if (IsTextType(T)) return AsString().size() + 1;
  // Byte values are held as 8-bit text of their bytes.
  if (T == ftBytes || T == ftVarBytes) return IsNull() ? 0 : AsString().size();
  return static_cast<size_t>(FixedDataSize(T));
}

void TQORVELParam::GetNativeData(uint8_t* Buffer, std::unique_ptr<uint8_t[]>& BlobCopy) {
  if (GetNativeDataType() == QORVEL_BLOB) {
    const std::string S = AsString();
    // The record stores the length as a signed 32-bit number, so a longer value cannot be
    // described.
    if (S.size() > static_cast<size_t>(INT32_MAX)) RaiseEngine(QORVEL_INVALIDBLOBLEN, FName);
    // The extra byte holds a terminating zero, which the recorded length does not count.
    BlobCopy = std::make_unique<uint8_t[]>(S.size() + 1);
    std::memcpy(BlobCopy.get(), S.data(), S.size());
    BlobCopy[S.size()] = 0;
    Store<int32_t>(Buffer, static_cast<int32_t>(S.size()));
    Store<const uint8_t*>(Buffer + sizeof(int32_t), BlobCopy.get());
    return;
  }
  const TFieldType T = DataType();
  if (T == ftBytes || T == ftVarBytes) {
    // A null byte value has native size 0, so there is nothing to write.
    if (!IsNull()) {
      const std::string S = AsString();
      std::memcpy(Buffer, S.data(), S.size());
    }
    return;
  }
  GetData(Buffer);
}

void TQORVELParam::PutNativeData(const uint8_t* Buffer, size_t DataSize, uint8_t NativeType) {
  // The native type decides here, not DataType(): a long text also arrives as a BLOB record.
  if (NativeType == QORVEL_BLOB) {
    if (DataSize < BlobRecordSize) throw EReadError("Stream read error");
    const int32_t Length = Load<int32_t>(Buffer);
    // The record holds an address, not the bytes, so it can be read only in the same process and
    // while the BLOB memory it points at still exists.
    const uint8_t* Bytes = Load<const uint8_t*>(Buffer + sizeof(int32_t));
    // A zero or negative length, or a null pointer, gives an empty BLOB.
    SetBlobData(Bytes, Length > 0 && Bytes ? static_cast<size_t>(Length) : 0);
    return;
  }
  const TFieldType T = DataType();
  // Byte values are stored at their full DataSize, zeros included; SetData would refuse these two
  // types.
  if (T == ftBytes || T == ftVarBytes) {
    Ref().FDataType = T;
    SetValue(Variant::FromString(std::string(reinterpret_cast<const char*>(Buffer), DataSize)));
    return;
  }
  SetData(Buffer, DataSize);
}

void TQORVELParam::SetNativeDataType(uint8_t NativeType, uint8_t SubType) {
  static const TFieldType ByNative[24] = {
      ftUnknown, ftString, ftDate,    ftBlob,    ftBoolean,  ftSmallint, ftInteger, ftFloat,
      ftBCD,     ftBytes,  ftTime,    ftDateTime, ftWord,    ftInteger,  ftUnknown, ftVarBytes,
      ftUnknown, ftUnknown, ftLargeint, ftLargeint, ftADT,   ftArray,    ftReference, ftDataSet};
  // The bound must match the table's 24 entries; codes beyond them become ftUnknown.
  TFieldType T = NativeType < 24 ? ByNative[NativeType] : ftUnknown;
  // The sub-type refines the type found in the table. The auto-increment case tests NativeType
  // instead of T because two native codes map to ftInteger.
  if (T == ftString && SubType == QORVEL_FIXEDCHAR) T = ftFixedChar;
  else if (T == ftString && SubType == QORVEL_GUID) T = ftGuid;
  else if (T == ftBlob && (SubType == 22 || SubType == 24 || SubType == 33)) T = ftMemo;
  else if (T == ftBlob && SubType == QORVEL_GRAPHIC) T = ftGraphic;
  else if (NativeType == QORVEL_INTEGER && SubType == QORVEL_AUTOINC) T = ftAutoInc;
  else if (T == ftFloat && SubType == QORVEL_MONEY) T = ftCurrency;
  Ref().FDataType = T;
}

void TQORVELParam::Assign(TQORVELParam& Source) {
  // R is the entry for the old name, and it receives the source's resolved state. The fields are
  // written directly because SetValue would mark the item bound, whereas the flag has to follow
  // the source. The name comes last, since SetName drops the cached reference.
  TQORVELParam& R = Ref();
  R.FDataType = Source.DataType();
  if (Source.IsNull()) {
    R.FData = Variant();
    R.FNull = true;
  } else {
    R.FData = Source.Value();
    R.FNull = false;
  }
  R.FBound = Source.Bound();
  SetName(Source.Name());
}

// ---------------------------------------------------------------------------
// TQORVELParams

void TQORVELParams::Changed() {
  // An added or renamed item can change which entry is the first of its name, so each item looks
  // it up again on its next Ref().
  for (auto& P : FItems) P->FParamRef = nullptr;
}

// Index counts list positions, but the result may be an earlier item: with two entries named "ID"
// at 0 and 1, Items(1) returns the first.
TQORVELParam& TQORVELParams::Items(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return FItems[static_cast<size_t>(Index)]->Ref();
}

TQORVELParam& TQORVELParams::Add() {
  // Items are held by pointer, so references handed out earlier remain valid when the vector
  // grows.
  FItems.push_back(std::make_unique<TQORVELParam>(this));
  Changed();
  return *FItems.back();
}

TQORVELParam& TQORVELParams::CreateParam(TFieldType FldType, const std::string& ParamName) {
  TQORVELParam& P = Add();
  P.SetName(ParamName);
  // This sets the new item's own field, not the one behind Ref(). When the name repeats an earlier
  // entry, that entry keeps its type, and the new item's DataType() reports it.
  P.FDataType = FldType;
  return P;
}

// No Changed() is needed, because the cached references are destroyed with the items. References
// held by callers become invalid.
void TQORVELParams::Clear() { FItems.clear(); }

// The first match in list order wins, which is what makes Ref() resolve duplicates to the earliest
// entry.
TQORVELParam* TQORVELParams::FindParam(const std::string& Value) {
  for (auto& P : FItems)
    if (SameText(P->FName, Value)) return P.get();
  return nullptr;
}

TQORVELParam& TQORVELParams::ParamByName(const std::string& Value) {
  TQORVELParam* P = FindParam(Value);
  if (!P) throw EDatabaseError(WithName(SParameterNotFound, Value));
  return *P;
}

namespace {

// Empty pieces are kept: "A;B" gives two names, "A;" gives "A" and an empty name, and empty input
// gives one empty name. Blanks around names are not trimmed.
std::vector<std::string> SplitParamNames(const std::string& Names) {
  std::vector<std::string> List;
  size_t Start = 0;
  for (;;) {
    const size_t End = Names.find(';', Start);
    List.push_back(Names.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
    if (End == std::string::npos) return List;
    Start = End + 1;
  }
}

}  // namespace

std::vector<Variant> TQORVELParams::GetParamValues(const std::string& ParamNames) {
  std::vector<Variant> Values;
  for (const std::string& Name : SplitParamNames(ParamNames)) Values.push_back(ParamByName(Name).Value());
  return Values;
}

void TQORVELParams::SetParamValues(const std::string& ParamNames, const std::vector<Variant>& Values) {
  const std::vector<std::string> Names = SplitParamNames(ParamNames);
  // Surplus values are ignored.
  if (Values.size() < Names.size())
    throw EListError("List index out of bounds (" + std::to_string(Values.size()) + ")");
  // All names are resolved before the first assignment, so an unknown name raises while the values
  // are still unchanged.
  std::vector<TQORVELParam*> Targets;
  for (const std::string& Name : Names) Targets.push_back(&ParamByName(Name));
  for (size_t I = 0; I < Targets.size(); ++I) Targets[I]->SetValue(Values[I]);
}

void TQORVELParams::Assign(TQORVELParams& Source) {
  // Without this test, Clear() would empty the source before it is copied.
  if (&Source == this) return;
  Clear();
  for (auto& S : Source.FItems) {
    TQORVELParam& P = Add();
    // The stored fields are copied one to one, not through Ref(), so duplicate entries keep their
    // own state in the copy.
    P.FName = S->FName;
    P.FDataType = S->FDataType;
    P.FData = S->FData;
    P.FNull = S->FNull;
    P.FBound = S->FBound;
  }
  Changed();
}

void TQORVELParams::AssignValues(TQORVELParams& Source) {
  // Names without a counterpart here are skipped. A match takes over type, null and bound state as
  // well as the value, and the source's spelling of the name.
  for (auto& S : Source.FItems)
    if (TQORVELParam* P = FindParam(S->FName)) P->Assign(*S);
}

bool TQORVELParams::IsEqual(TQORVELParams& Other) {
  if (Count() != Other.Count()) return false;
  for (size_t I = 0; I < FItems.size(); ++I) {
    const TQORVELParam& A = *FItems[I];
    const TQORVELParam& B = *Other.FItems[I];
    // Compares each item's own stored fields, and the names with regard to case, although lookups
    // ignore it.
    if (!(A.FData == B.FData) || A.FName != B.FName || A.FDataType != B.FDataType || A.FNull != B.FNull ||
        A.FBound != B.FBound)
      return false;
  }
  return true;
}

uint16_t TQORVELParams::GetNativeBuffer(TNativeParamBuffer& Out) {
  Out = TNativeParamBuffer();
  const size_t N = FItems.size();
  if (N == 0) return 0;
  if (N > UINT16_MAX) RaiseEngine(QORVEL_FLDLIMIT, "more than 65,535 parameters");
  // First pass: every type is checked and the slots are summed before
  // anything is allocated. Offsets and sizes are 16-bit, so all slots
  // together must fit 65,535 bytes.
  size_t RecordSize = 0;
  for (size_t I = 0; I < N; ++I) {
    // The extra byte is the slot's null flag. An integer and the string "ab" need (4 + 1) + (3 +
    // 1) = 9 bytes, with slots at offsets 0 and 5.
    RecordSize += Items(static_cast<int>(I)).GetNativeDataSize() + 1;
    if (RecordSize > UINT16_MAX)
      RaiseEngine(QORVEL_RECTOOBIG, "parameter '" + FItems[I]->FName + "' does not fit the parameter buffer");
  }
  Out.RecordBuffer.assign(RecordSize, 0);
  Out.Definitions.resize(N);
  size_t Offset = 0;
  for (size_t I = 0; I < N; ++I) {
    TQORVELParam& P = Items(static_cast<int>(I));
    TFieldDefinition& D = Out.Definitions[I];
    D.FieldNum = static_cast<uint16_t>(I + 1);
    // The name comes from the item at this position, because P may be an earlier entry with the
    // same name in other letter case.
    D.FieldName.Assign(FItems[I]->FName);
    D.DataType = P.GetNativeDataType();
    D.SubType = P.GetNativeSubType();
    const size_t Size = P.GetNativeDataSize();
    D.DataSize = static_cast<uint16_t>(Size);
    // Matches the four decimals that GetData requests from CurrToBCD.
    D.DataDecimals = D.DataType == QORVEL_BCD ? 4 : 0;
    D.Offset = static_cast<uint16_t>(Offset);
    uint8_t* Slot = Out.RecordBuffer.data() + Offset;
    bool Present = !P.IsNull();
    if (D.DataType == QORVEL_STRING) {
      // An empty or blank text travels as null; fixed-length text keeps its blanks.
      std::string S = P.AsString();
      // For a text of blanks only, find_last_not_of returns npos, and adding 1 wraps to 0, so the
      // whole text is erased. "ab  " becomes "ab".
      if (D.SubType != QORVEL_FIXEDCHAR) S.erase(S.find_last_not_of(' ') + 1);
      // No terminator is written, as the buffer was filled with zeros. DataSize still counts the
      // untrimmed length, so the offsets agree with the first pass.
      std::memcpy(Slot + 1, S.data(), S.size());
      Present = Present && !S.empty();
    } else {
      std::unique_ptr<uint8_t[]> Copy;
      P.GetNativeData(Slot + 1, Copy);
      // Moving the owner does not move the bytes, so the address already written into the slot
      // stays valid.
      if (Copy) Out.BlobBuffers.push_back(std::move(Copy));
    }
    Slot[0] = Present ? 1 : 0;
    Offset += Size + 1;
  }
  return static_cast<uint16_t>(N);
}

void TQORVELParams::PutNativeBuffer(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                                    const uint8_t* RecordBuffer, size_t RecordSize) {
  Clear();
  for (uint16_t I = 0; I < ParamCount; ++I) {
    const TFieldDefinition& D = *ParamDefinitions[I];
    const size_t At = D.Offset;
    // The sum is formed in size_t from 16-bit values and cannot wrap. The flag byte is included,
    // and the check precedes the first read of the slot.
    if (At + 1 + D.DataSize > RecordSize)
      RaiseEngine(QORVEL_INVALIDFLDTYPE, "parameter '" + D.FieldName.Str() + "' lies outside its buffer");
    TQORVELParam& P = Add();
    P.SetName(D.FieldName.Str());
    // The type must be set before the value, because PutNativeData chooses the layout by it.
    P.SetNativeDataType(D.DataType, D.SubType);
    // A present value marks the parameter bound through SetValue; Clear does not touch the flag.
    if (RecordBuffer[At] != 0) P.PutNativeData(RecordBuffer + At + 1, D.DataSize, D.DataType);
    else P.Clear();
  }
}

void TQORVELParams::ReadBinaryData(TStream& Stream) {
  Clear();
  auto Remaining = [&]() { return Stream.GetSize() - Stream.GetPosition(); };
  auto ReadInt = [&]() {
    int32_t V = 0;
    Stream.ReadBuffer(&V, sizeof(V));
    return V;
  };
  // The form is a count, then per item the name's length and text, a type byte, the value's size
  // and bytes unless the type is unknown, and one byte each for null and bound.
  const int32_t N = ReadInt();
  if (N < 0) throw EReadError("Stream read error");
  for (int32_t I = 0; I < N; ++I) {
    const int32_t NameLength = ReadInt();
    // Checked against the bytes left in the stream before allocating, so a damaged length cannot
    // request a huge block. The value size below gets the same check.
    if (NameLength < 0 || NameLength > Remaining()) throw EReadError("Stream read error");
    std::string Name(static_cast<size_t>(NameLength), '\0');
    Stream.ReadBuffer(Name.data(), NameLength);
    uint8_t Type = 0;
    Stream.ReadBuffer(&Type, 1);
    TQORVELParam& P = Add();
    P.SetName(Name);
    P.Ref().FDataType = Type;
    if (Type != ftUnknown) {
      const int32_t Size = ReadInt();
      if (Size < 0 || Size > Remaining()) throw EReadError("Stream read error");
      std::vector<uint8_t> Bytes(static_cast<size_t>(Size));
      Stream.ReadBuffer(Bytes.data(), Size);
      if (IsBlobFieldType(Type)) P.SetBlobData(Bytes.data(), Bytes.size());
      else P.SetData(Bytes.data(), Bytes.size());
    }
    uint8_t Null = 0, Bound = 0;
    Stream.ReadBuffer(&Null, 1);
    Stream.ReadBuffer(&Bound, 1);
    // The value bytes are present even for a null parameter, so null is applied after reading
    // them. The bound flag follows last, because the setters and the Null assignment turn it on.
    if (Null) P.SetValue(Variant::Null());
    P.SetBound(Bound != 0);
  }
}

void TQORVELParams::WriteCollection(std::vector<TFormProperties>& Items) {
  Items.clear();
  for (auto& P : FItems) {
    TFormProperties& Item = Items.emplace_back();
    Item.AddString("Name", P->Name());
    Item.AddInteger("DataType", P->DataType());
    if (P->Bound()) Item.AddBoolean("Bound", true);
    // GetDataSize would raise for an unknown type. A null item is recognised on reading by its
    // missing value.
    if (P->DataType() == ftUnknown || P->IsNull()) continue;
    std::string Bytes(P->GetDataSize(), '\0');
    P->GetData(reinterpret_cast<uint8_t*>(Bytes.data()));
    Item.AddBinary("Value", Bytes);
  }
}

void TQORVELParams::ReadCollection(const std::vector<TFormProperties>& Items) {
  Clear();
  for (const TFormProperties& Item : Items) {
    TQORVELParam& P = Add();
    bool Bound = false;
    for (const TFormProperty& Property : Item.List) {
      // Properties may come in any order, and other names are passed over here. The type is
      // limited to the known range before it is stored.
      if (Property.Name == "Name") P.SetName(Property.AsString());
      else if (Property.Name == "DataType") P.Ref().FDataType = TFieldType(Property.AsIntegerIn(0, FieldTypeCount - 1));
      else if (Property.Name == "Bound") Bound = Property.AsBoolean();
    }
    // The value is read once the type is known, whatever the order; the
    // setters that restore it would mark the item bound.
    if (const TFormProperty* Value = Item.Find("Value")) {
      if (P.DataType() == ftUnknown) throw EReadError("A parameter value without a type");
      const std::string& Bytes = Value->AsBinary();
      const auto* Data = reinterpret_cast<const uint8_t*>(Bytes.data());
      // BLOB kinds keep embedded zeros this way; the other types are checked against their layout
      // by SetData.
      if (IsBlobFieldType(P.DataType())) P.SetBlobData(Data, Bytes.size());
      else P.SetData(Data, Bytes.size());
    }
    P.SetBound(Bound);
  }
}

}  // namespace qorvel
