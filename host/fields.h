// The host framework's fields: one object per column of a dataset that
// reads and writes its value in the dataset's active record buffer. A
// field holds its value in the provider's native layout (DataSize bytes);
// the subclasses turn that layout into the usual As... conversions.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/component.h"
#include "host/fieldtypes.h"
#include "host/variant.h"

namespace qorvel {

class TDataSet;

enum class TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

// Replaces the first %s of Pattern by Arg (the database error texts take
// one name each).
std::string FormatName(const char* Pattern, const std::string& Arg);
// The names of a ";"-separated field list, blanks around each dropped.
std::vector<std::string> SplitFieldList(const std::string& Fields);

class QORVEL_API TField : public TComponent {
public:
  TField(TComponent* Owner, TFieldType DataType);
  ~TField() override;
  std::string ClassName() const override { return "TField"; }

  TDataSet* DataSet() const { return FDataSet; }
  // Adds the field to the dataset's field list (nil removes it).
  void SetDataSet(TDataSet* Value);

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& Value) { FFieldName = Value; }
  // The field's number in the provider's record (0 for calculated and
  // lookup fields).
  int32_t FieldNo() const { return FFieldNo; }
  void SetFieldNo(int32_t Value) { FFieldNo = Value; }
  TFieldType DataType() const { return FDataType; }
  uint16_t Size() const { return FSize; }
  void SetSize(uint16_t Value) { FSize = Value; }
  // Bytes of the native value (the provider sets it when it binds the field;
  // a calculated field takes the size its type gives).
  int32_t DataSize() const { return FDataSize; }
  void SetDataSize(int32_t Value) { FDataSize = Value; }
  TFieldKind FieldKind() const { return FFieldKind; }
  void SetFieldKind(TFieldKind Value) { FFieldKind = Value; }
  bool Calculated() const { return FFieldKind == TFieldKind::fkCalculated || FFieldKind == TFieldKind::fkLookup; }
  bool ReadOnly() const { return FReadOnly; }
  void SetReadOnly(bool Value) { FReadOnly = Value; }
  bool Required() const { return FRequired; }
  void SetRequired(bool Value) { FRequired = Value; }
  const std::string& DisplayLabel() const { return FDisplayLabel; }
  void SetDisplayLabel(const std::string& Value) { FDisplayLabel = Value; }
  // The label when one is set, else the field name.
  std::string DisplayName() const { return FDisplayLabel.empty() ? FFieldName : FDisplayLabel; }
  const std::string& Origin() const { return FOrigin; }
  void SetOrigin(const std::string& Value) { FOrigin = Value; }
  // Offset of a calculated field's slot in the dataset's calculated-field
  // area (a not-null byte, then DataSize bytes).
  int32_t Offset() const { return FOffset; }
  void SetOffset(int32_t Value) { FOffset = Value; }
  // Created by the dataset at open (and freed at close), not by the program.
  bool Automatic() const { return FAutomatic; }
  void SetAutomatic(bool Value) { FAutomatic = Value; }
  bool IsBlob() const { return IsBlobFieldType(FDataType); }
  // How a data provider treats the field when it resolves changes
  // (pf* bits: part of the key, used in updates, in the WHERE clause).
  uint8_t ProviderFlags() const { return FProviderFlags; }
  void SetProviderFlags(uint8_t Value) { FProviderFlags = Value; }

  // The native value of the active record into Buffer (may be nil); false
  // when the value is null.
  bool GetData(void* Buffer) const;
  // Stores the native value (nil stores null) after OnValidate.
  void SetData(const void* Buffer);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  Variant AsVariant() const { return GetAsVariant(); }
  void SetAsVariant(const Variant& Value) { SetVariant(Value); }
  std::string AsString() const { return AsVariant().AsString(); }
  void SetAsString(const std::string& Value) { SetAsVariant(Variant::FromString(Value)); }
  int32_t AsInteger() const { return int32_t(AsVariant().AsInt64()); }
  void SetAsInteger(int32_t Value) { SetAsVariant(Variant::FromInteger(Value)); }
  int64_t AsLargeInt() const { return AsVariant().AsInt64(); }
  void SetAsLargeInt(int64_t Value) { SetAsVariant(Variant::FromInt64(Value)); }
  double AsFloat() const { return AsVariant().AsDouble(); }
  void SetAsFloat(double Value) { SetAsVariant(Variant::FromDouble(Value)); }
  bool AsBoolean() const { return AsVariant().AsBoolean(); }
  void SetAsBoolean(bool Value) { SetAsVariant(Variant::FromBoolean(Value)); }
  void Assign(const TPersistent& Source) override;

  std::function<void(TField&, const void* Buffer)> OnValidate;
  std::function<void(TField&)> OnChange;
  // Called by the dataset: the validation hook before a store, the change
  // hook after it.
  void Validate(const void* Buffer);
  void Change();

  // The size a value of this type takes when the provider does not say
  // (calculated fields).
  static int32_t NativeSizeOf(TFieldType DataType, uint16_t Size);

protected:
  // The value through the native layout; the BLOB field reads its stream.
  virtual Variant GetAsVariant() const;
  virtual void SetVariant(const Variant& Value);
  // Conversions between the native layout and a variant.
  virtual Variant Decode(const uint8_t* Data) const;
  virtual void Encode(const Variant& Value, uint8_t* Data) const;

private:
  TDataSet* FDataSet = nullptr;
  std::string FFieldName;
  int32_t FFieldNo = 0;
  TFieldType FDataType;
  uint16_t FSize = 0;
  int32_t FDataSize = 0;
  TFieldKind FFieldKind = TFieldKind::fkData;
  bool FReadOnly = false;
  bool FRequired = false;
  bool FAutomatic = false;
  std::string FDisplayLabel;
  std::string FOrigin;
  int32_t FOffset = 0;
  uint8_t FProviderFlags = 0;
};

// Zero-terminated 8-bit text of Size characters.
class QORVEL_API TStringField : public TField {
public:
  explicit TStringField(TComponent* Owner = nullptr, TFieldType Type = ftString) : TField(Owner, Type) {}
  std::string ClassName() const override { return "TStringField"; }

protected:
  Variant Decode(const uint8_t* Data) const override;
  void Encode(const Variant& Value, uint8_t* Data) const override;
};

// Integers of 2, 4 or 8 bytes, signed or not, as the type says.
class QORVEL_API TIntegerField : public TField {
public:
  explicit TIntegerField(TComponent* Owner = nullptr, TFieldType Type = ftInteger) : TField(Owner, Type) {}
  std::string ClassName() const override { return "TIntegerField"; }

protected:
  Variant Decode(const uint8_t* Data) const override;
  void Encode(const Variant& Value, uint8_t* Data) const override;
};
using TSmallintField = TIntegerField;
using TWordField = TIntegerField;
using TAutoIncField = TIntegerField;
using TLargeintField = TIntegerField;

// True when any of its bytes is not zero.
class QORVEL_API TBooleanField : public TField {
public:
  explicit TBooleanField(TComponent* Owner = nullptr) : TField(Owner, ftBoolean) {}
  std::string ClassName() const override { return "TBooleanField"; }

protected:
  Variant Decode(const uint8_t* Data) const override;
  void Encode(const Variant& Value, uint8_t* Data) const override;
};

// An 8-byte double (also currency and date-time values).
class QORVEL_API TFloatField : public TField {
public:
  explicit TFloatField(TComponent* Owner = nullptr, TFieldType Type = ftFloat) : TField(Owner, Type) {}
  std::string ClassName() const override { return "TFloatField"; }

protected:
  Variant Decode(const uint8_t* Data) const override;
  void Encode(const Variant& Value, uint8_t* Data) const override;
};

// Raw bytes (BCD, bytes, GUID and the types without a conversion): the
// variant form is the bytes as text.
class QORVEL_API TBytesField : public TField {
public:
  explicit TBytesField(TComponent* Owner = nullptr, TFieldType Type = ftBytes) : TField(Owner, Type) {}
  std::string ClassName() const override { return "TBytesField"; }
};

// BLOB, memo and graphic fields: the value is read and written through the
// dataset's BLOB stream.
class QORVEL_API TBlobField : public TField {
public:
  explicit TBlobField(TComponent* Owner = nullptr, TFieldType Type = ftBlob) : TField(Owner, Type) {}
  std::string ClassName() const override { return "TBlobField"; }
  std::string AsBytes() const;
  void SetAsBytes(const std::string& Value);
  bool Modified() const { return FModified; }
  void SetModified(bool Value) { FModified = Value; }

protected:
  Variant GetAsVariant() const override;
  void SetVariant(const Variant& Value) override;

private:
  bool FModified = false;
};
using TMemoField = TBlobField;
using TGraphicField = TBlobField;

// A field of the class that fits the type.
TField* CreateFieldOfType(TComponent* Owner, TFieldType DataType);

}  // namespace qorvel
