/*
 * Moves column values between variants and the native bytes of a dataset's active record. A read
 * has GetData fill a temporary buffer and Decode interpret it; a write has Encode fill a zeroed
 * buffer and SetData hand it to the dataset. Subclasses replace Decode and Encode for their
 * layout, while the BLOB field replaces GetAsVariant and SetVariant and uses a stream. The dataset
 * does the storing, so a field without one reads as null and throws on a write.
 */
#include "host/fields.h"

#include <algorithm>
#include <cstring>

#include "host/classes.h"
#include "host/dataset.h"
#include "host/dbconsts.h"

namespace qorvel {

std::string FormatName(const char* Pattern, const std::string& Arg) {
  std::string S = Pattern;
  const size_t At = S.find("%s");
  if (At != std::string::npos) S.replace(At, 2, Arg);
  return S;
}

std::vector<std::string> SplitFieldList(const std::string& Fields) {
  std::vector<std::string> Names;
  size_t Start = 0;
  // For "A;B" Start goes 0, 2, 4 and the loop stops past the size of 3. Blank names are dropped,
  // so "A;;B" gives two.
  while (Start <= Fields.size()) {
    size_t End = Fields.find(';', Start);
    if (End == std::string::npos) End = Fields.size();
    std::string Name = Fields.substr(Start, End - Start);
    const size_t First = Name.find_first_not_of(" \t");
    const size_t Last = Name.find_last_not_of(" \t");
    if (First != std::string::npos) Names.push_back(Name.substr(First, Last - First + 1));
    Start = End + 1;
  }
  return Names;
}

TField::TField(TComponent* Owner, TFieldType DataType) : TComponent(Owner), FDataType(DataType) {}

TField::~TField() {
  if (FDataSet != nullptr) FDataSet->RemoveField(this);
}

void TField::SetDataSet(TDataSet* Value) {
  if (Value == FDataSet) return;
  if (FDataSet != nullptr) FDataSet->RemoveField(this);
  FDataSet = nullptr;
  if (Value != nullptr) {
    // FDataSet is set only once AddField returns, so if that throws, the destructor does not try
    // to remove a field that was not taken in.
    Value->AddField(this);
    FDataSet = Value;
  }
}

void TField::Assign(const TPersistent& Source) {
  const auto* F = dynamic_cast<const TField*>(&Source);
  if (F == nullptr) return TComponent::Assign(Source);
  // Going through a variant lets the two fields differ in type, and carries null across.
  SetAsVariant(F->AsVariant());
}

int32_t TField::NativeSizeOf(TFieldType DataType, uint16_t Size) {
  switch (DataType) {
    // One byte more than Size for the end mark: 10 characters take 11 bytes.
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return Size + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: case ftLargeint: return 8;
    case ftBCD: return 34;
    case ftBytes: case ftVarBytes: return Size;
    default: return IsBlobFieldType(DataType) ? 4 : 0;
  }
}

bool TField::GetData(void* Buffer) const {
  if (FDataSet == nullptr) return false;
  return FDataSet->GetFieldData(*this, Buffer);
}

void TField::SetData(const void* Buffer) {
  if (FDataSet == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, FFieldName));
  FDataSet->SetFieldData(*this, Buffer);
}

bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Validate(const void* Buffer) {
  if (OnValidate) OnValidate(*this, Buffer);
}

void TField::Change() {
  if (OnChange) OnChange(*this);
}

Variant TField::GetAsVariant() const {
  std::vector<uint8_t> Data(size_t(std::max<int32_t>(FDataSize, 1)), 0);
  if (!GetData(Data.data())) return Variant::Null();
  return Decode(Data.data());
}

void TField::SetVariant(const Variant& Value) {
  if (Value.IsEmptyOrNull()) return SetData(nullptr);
  // At least one byte, so that a DataSize of 0 does not yield a null pointer, which SetData would
  // store as null. The zero fill pads whatever Encode leaves unwritten.
  std::vector<uint8_t> Data(size_t(std::max<int32_t>(FDataSize, 1)), 0);
  Encode(Value, Data.data());
  SetData(Data.data());
}

Variant TField::Decode(const uint8_t* Data) const {
  return Variant::FromString(std::string(reinterpret_cast<const char*>(Data), size_t(FDataSize)));
}

void TField::Encode(const Variant& Value, uint8_t* Data) const {
  const std::string S = Value.AsString();
  std::memcpy(Data, S.data(), std::min(S.size(), size_t(FDataSize)));
}

Variant TStringField::Decode(const uint8_t* Data) const {
  const auto* Text = reinterpret_cast<const char*>(Data);
  // Text that fills the whole buffer may have no end mark, so the length is bounded by DataSize.
  return Variant::FromString(std::string(Text, strnlen(Text, size_t(DataSize()))));
}

void TStringField::Encode(const Variant& Value, uint8_t* Data) const {
  // Longer text is cut at the field's size; the last byte stays the end mark.
  const std::string S = Value.AsString();
  // A DataSize of 11 leaves room for 10 bytes; the eleventh stays zero from the buffer SetVariant
  // cleared.
  const size_t Room = DataSize() > 0 ? size_t(DataSize() - 1) : 0;
  std::memcpy(Data, S.data(), std::min(S.size(), Room));
}

Variant TIntegerField::Decode(const uint8_t* Data) const {
  switch (DataSize()) {
    case 2: {
      // The bytes FF FF are 65535 for ftWord but -1 for a signed 2-byte field.
      if (DataType() == ftWord) {
        uint16_t V;
        std::memcpy(&V, Data, 2);
        return Variant::FromWord(V);
      }
      int16_t V;
      std::memcpy(&V, Data, 2);
      return Variant::FromSmallint(V);
    }
    case 8: {
      int64_t V;
      std::memcpy(&V, Data, 8);
      return Variant::FromInt64(V);
    }
    default: {
      int32_t V;
      std::memcpy(&V, Data, 4);
      return Variant::FromInteger(V);
    }
  }
}

void TIntegerField::Encode(const Variant& Value, uint8_t* Data) const {
  const int64_t V = Value.AsInt64();
  bool Fits = true;
  switch (DataSize()) {
    case 2:
      if (DataType() == ftWord) {
        Fits = V >= 0 && V <= 65535;
        const uint16_t W = uint16_t(V);
        std::memcpy(Data, &W, 2);
      } else {
        Fits = V >= -32768 && V <= 32767;
        const int16_t S = int16_t(V);
        std::memcpy(Data, &S, 2);
      }
      break;
    case 8: std::memcpy(Data, &V, 8); break;
    default: {
      Fits = V >= INT32_MIN && V <= INT32_MAX;
      const int32_t I = int32_t(V);
      std::memcpy(Data, &I, 4);
    }
  }
  // Checked after the narrowing copy, but the throw leaves SetVariant before SetData, so the
  // record keeps its value. For ftWord, 70000 would wrap to 4464 and is refused here.
  if (!Fits) throw EDatabaseError(std::to_string(V) + " is not a valid value for field '" + DisplayName() + "'");
}

Variant TBooleanField::Decode(const uint8_t* Data) const {
  for (int32_t I = 0; I < DataSize(); ++I)
    if (Data[I] != 0) return Variant::FromBoolean(true);
  return Variant::FromBoolean(false);
}

void TBooleanField::Encode(const Variant& Value, uint8_t* Data) const {
  // Decode takes any nonzero byte as true, so the bytes beyond the first must be zero.
  std::memset(Data, 0, size_t(DataSize()));
  if (Value.AsBoolean() && DataSize() > 0) Data[0] = 1;
}

Variant TFloatField::Decode(const uint8_t* Data) const {
  double V;
  std::memcpy(&V, Data, 8);
  return Variant::FromDouble(V);
}

void TFloatField::Encode(const Variant& Value, uint8_t* Data) const {
  const double V = Value.AsDouble();
  std::memcpy(Data, &V, 8);
}

std::string TBlobField::AsBytes() const {
  TDataSet* D = DataSet();
  if (D == nullptr) return {};
  auto Stream = D->CreateBlobStream(const_cast<TBlobField&>(*this), TBlobStreamMode::bmRead);
  if (Stream == nullptr) return {};
  std::string Result;
  char Chunk[4096];
  for (;;) {
    const int32_t Got = Stream->Read(Chunk, int32_t(sizeof(Chunk)));
    // A short read is not taken as the end; the loop stops only when Read gives zero or less.
    if (Got <= 0) break;
    Result.append(Chunk, size_t(Got));
  }
  return Result;
}

void TBlobField::SetAsBytes(const std::string& Value) {
  TDataSet* D = DataSet();
  if (D == nullptr) throw EDatabaseError(FormatName(SFieldNotFound, FieldName()));
  auto Stream = D->CreateBlobStream(*this, TBlobStreamMode::bmWrite);
  // An empty value still opens the stream for writing but writes nothing to it.
  if (Stream != nullptr && !Value.empty()) Stream->WriteBuffer(Value.data(), int32_t(Value.size()));
}

Variant TBlobField::GetAsVariant() const {
  // AsBytes returns plain text and cannot express null, so null is settled first.
  if (IsNull()) return Variant::Null();
  return Variant::FromString(AsBytes());
}

void TBlobField::SetVariant(const Variant& Value) {
  if (Value.IsEmptyOrNull()) return SetData(nullptr);
  SetAsBytes(Value.AsString());
}

TField* CreateFieldOfType(TComponent* Owner, TFieldType DataType) {
  switch (DataType) {
    case ftString: case ftFixedChar: case ftWideString: case ftGuid: return new TStringField(Owner, DataType);
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc: case ftLargeint:
      return new TIntegerField(Owner, DataType);
    case ftBoolean: return new TBooleanField(Owner);
    case ftFloat: case ftCurrency: case ftDateTime: return new TFloatField(Owner, DataType);
    // Dates and times are 4-byte values in NativeSizeOf, so they go with the integers, while
    // ftDateTime is an 8-byte double.
    case ftDate: case ftTime: return new TIntegerField(Owner, DataType);
    default:
      if (IsBlobFieldType(DataType)) return new TBlobField(Owner, DataType);
      return new TBytesField(Owner, DataType);
  }
}

}  // namespace qorvel
