// Typed parameter lists of the data-access components: statement
// parameters, remote and server procedure parameters and custom function
// arguments. A list converts itself into the engine's native form (one
// definition per parameter plus one record buffer of slots) and back, and
// reads the older binary form in which parameter lists were stored with
// forms.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/records.h"
#include "host/classes.h"
#include "host/fieldtypes.h"
#include "host/formimage.h"
#include "host/variant.h"

namespace qorvel {

class TQORVELParams;

// The largest 8-bit text that travels as a string; longer text goes as a
// memo BLOB.
inline constexpr size_t MaxNativeStringLength = 512;

// The native buffers of one parameter list. Definitions[i] describes slot i
// of RecordBuffer (a flag byte, 1 present and 0 null, then the value); the
// BLOB values the record's BLOB slots point at are owned here too, so the
// whole form lives exactly as long as this object.
struct QORVEL_API TNativeParamBuffer {
  std::vector<TFieldDefinition> Definitions;
  std::vector<uint8_t> RecordBuffer;
  std::vector<std::unique_ptr<uint8_t[]>> BlobBuffers;

  // The definitions as the engine's statement interface takes them.
  std::vector<const TFieldDefinition*> DefinitionPointers() const;
};

class TField;

class QORVEL_API TQORVELParam {
public:
  explicit TQORVELParam(TQORVELParams* Collection) : FCollection(Collection) {}

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value);
  // The type and value are those of the first same-named entry of the list.
  TFieldType DataType() { return Ref().FDataType; }
  void SetDataType(TFieldType Value);
  Variant Value() { return Ref().FData; }
  void SetValue(const Variant& Value);
  bool Bound() { return Ref().FBound; }
  void SetBound(bool Value) { Ref().FBound = Value; }
  bool IsNull() { return Ref().FNull || Ref().FData.IsEmptyOrNull(); }
  // Null, value unassigned; Bound stays.
  void Clear();

  void SetAsBoolean(bool V);
  void SetAsFloat(double V);
  void SetAsCurrency(Currency V);
  void SetAsBCD(Currency V);
  void SetAsInteger(int32_t V);
  void SetAsLargeInt(int64_t V);
  void SetAsWord(uint16_t V);
  void SetAsSmallInt(int16_t V);
  void SetAsString(const std::string& V);
  void SetAsDate(TDateTime V);
  void SetAsTime(TDateTime V);
  void SetAsDateTime(TDateTime V);
  void SetAsMemo(const std::string& V);
  void SetAsBlob(const std::string& V);
  // Stores the text through Value only: a type already set stays.
  void SetText(const std::string& V) { SetValue(Variant::FromString(V)); }

  // 0, false, empty text or 0.0 for a null parameter.
  bool AsBoolean();
  double AsFloat();
  Currency AsCurrency();
  int32_t AsInteger();
  int64_t AsLargeInt();
  std::string AsString();
  TDateTime AsDateTime();

  // The value in the layout of the binary form (a BLOB kind as its raw bytes).
  size_t GetDataSize();
  void GetData(uint8_t* Buffer);
  // Restores a value of Size bytes in that layout through the typed setters.
  // Raises EReadError when Size is short of the type's layout.
  void SetData(const uint8_t* Buffer, size_t Size);
  void SetBlobData(const uint8_t* Buffer, size_t Size);

  uint8_t GetNativeDataType();
  uint8_t GetNativeSubType();
  size_t GetNativeDataSize();
  // Writes the native value; a BLOB value record points at a new copy of the
  // text, handed to BlobCopy.
  void GetNativeData(uint8_t* Buffer, std::unique_ptr<uint8_t[]>& BlobCopy);
  // Reads a native value of DataSize bytes (a BLOB value record for native
  // type 3).
  void PutNativeData(const uint8_t* Buffer, size_t DataSize, uint8_t NativeType);
  // Stores the platform type of a native type and sub-type (the value stays).
  void SetNativeDataType(uint8_t NativeType, uint8_t SubType);

  void Assign(TQORVELParam& Source);
  // From a field: its type (a memo of more than 512 bytes becomes a
  // string), its value (null clears) and, for AssignField, its name;
  // the parameter becomes bound.
  void AssignField(const TField& Field);
  void AssignFieldValue(const TField& Field, const Variant& Value);

private:
  friend class TQORVELParams;
  TQORVELParam& Ref();
  [[noreturn]] void RaiseUnknownOrBad();
  void CheckHasNativeForm();

  TQORVELParams* FCollection;
  TQORVELParam* FParamRef = nullptr;
  Variant FData;
  bool FNull = true;
  std::string FName;
  TFieldType FDataType = ftUnknown;
  bool FBound = false;
};

// Where a script has been read to, all 1-based: the position of the first
// unread character, its line and column, and the line and column at which
// the statement last split off begins (the offsets of its error positions).
struct TSQLScriptCounters {
  int32_t Pos = 1;
  int32_t Line = 1;
  int32_t Column = 1;
  int32_t LastLine = 1;
  int32_t LastColumn = 1;
  bool operator==(const TSQLScriptCounters&) const = default;
};

class QORVEL_API TQORVELParams {
public:
  TQORVELParams() = default;
  TQORVELParams(const TQORVELParams&) = delete;
  TQORVELParams& operator=(const TQORVELParams&) = delete;

  // The owner's design state: a type change then converts the value instead
  // of clearing it.
  bool Designing = false;

  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry the item at Index stands for.
  TQORVELParam& Items(int Index);
  TQORVELParam& Add();
  TQORVELParam& CreateParam(TFieldType FldType, const std::string& ParamName);
  void Clear();
  TQORVELParam* FindParam(const std::string& Value);
  // Raises EDatabaseError (SParameterNotFound) when there is none.
  TQORVELParam& ParamByName(const std::string& Value);
  // The values of the parameters named in ParamNames, split at ';' (each
  // name resolved by ParamByName): one value per name, in order.
  std::vector<Variant> GetParamValues(const std::string& ParamNames);
  // Values[i] goes to the i-th named parameter; fewer values than names
  // raise EListError before anything is assigned.
  void SetParamValues(const std::string& ParamNames, const std::vector<Variant>& Values);
  void Assign(TQORVELParams& Source);
  void AssignValues(TQORVELParams& Source);
  bool IsEqual(TQORVELParams& Other);

  // Builds the native form and returns the number of parameters. Raises the
  // engine's error when the slots would not fit 16-bit offsets or there are
  // more than 65,535 parameters, before anything is built.
  uint16_t GetNativeBuffer(TNativeParamBuffer& Out);
  // Rebuilds the list from a native form whose record buffer holds
  // RecordSize bytes; a slot past its end raises the engine's error.
  void PutNativeBuffer(uint16_t ParamCount, const TFieldDefinition* const* ParamDefinitions,
                       const uint8_t* RecordBuffer, size_t RecordSize);

  // Splits the next statement off a script: the statement text from the
  // counters' position up to its semicolon, every parameter reference
  // (:name, :"quoted name", :[bracketed name]) replaced by "?". The blanks
  // and comments after the semicolon belong to this statement, so the
  // counters stop at the next statement's first character. With
  // CreateParams the list is cleared and receives one parameter per named
  // reference. Quotes, brackets and comments hide colons and semicolons.
  // Linear in the text it reads.
  std::string ParseSQL(const std::string& Script, TSQLScriptCounters& Counters, bool CreateParams);

  // The older binary form (read only). A short or inconsistent form raises
  // EReadError; the items read so far stay in the list.
  void ReadBinaryData(TStream& Stream);

  // The form-image collection of the items: per item its name, type, Bound
  // flag and, unless null, its value in the binary form's layout. Reading
  // replaces the list; an item of an unknown type or with a value short of
  // its type's layout raises EReadError.
  void WriteCollection(std::vector<TFormProperties>& Items);
  void ReadCollection(const std::vector<TFormProperties>& Items);

private:
  friend class TQORVELParam;
  void Changed();

  std::vector<std::unique_ptr<TQORVELParam>> FItems;
};

}  // namespace qorvel
