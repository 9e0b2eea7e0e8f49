// The database framework's definition collections: the field definitions
// and index definitions of a dataset, as a table component creates or
// reports its structure. They hold the framework-level description only;
// the data-access components translate them to and from the engine's
// records.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <string>

#include "host/collection.h"
#include "host/fieldtypes.h"
#include "host/formimage.h"

namespace qorvel {

class TFieldDefs;
class TIndexDefs;

class QORVEL_API TFieldDef : public TCollectionItem {
public:
  explicit TFieldDef(TCollection* Collection = nullptr);
  std::string ClassName() const override { return "TFieldDef"; }
  std::string DisplayName() const override { return FName; }

  const std::string& Name() const { return FName; }
  // Names are unique within the list, letter case ignored (EDatabaseError).
  void SetName(const std::string& Value);
  TFieldType DataType() const { return FDataType; }
  void SetDataType(TFieldType Value);
  uint16_t Size() const { return FSize; }
  void SetSize(uint16_t Value);
  bool Required() const { return FAttributes & faRequired; }
  void SetRequired(bool Value);
  uint8_t Attributes() const { return FAttributes; }
  void SetAttributes(uint8_t Value);
  // Position + 1 unless set.
  int32_t FieldNo() const { return FFieldNo > 0 ? FFieldNo : Index() + 1; }
  void SetFieldNo(int32_t Value) { FFieldNo = Value; }
  // The number as set, 0 for an item that was never given one (a field
  // added to the list since it was read from a table).
  int32_t StoredFieldNo() const { return FFieldNo; }
  // What the engine keeps per field beyond type and size: value texts it
  // checks and fills on write, the case it converts text to, and the zlib
  // level (0-9) of a BLOB field's values.
  const std::string& DefaultValue() const { return FDefaultValue; }
  void SetDefaultValue(const std::string& Value);
  const std::string& MinValue() const { return FMinValue; }
  void SetMinValue(const std::string& Value);
  const std::string& MaxValue() const { return FMaxValue; }
  void SetMaxValue(const std::string& Value);
  const std::string& Description() const { return FDescription; }
  void SetDescription(const std::string& Value);
  TFieldCharCase CharCase() const { return FCharCase; }
  void SetCharCase(TFieldCharCase Value);
  uint8_t Compression() const { return FCompression; }
  // EDatabaseError above 9.
  void SetCompression(uint8_t Value);

  void Assign(const TPersistent& Source) override;
  void WriteItem(TFormProperties& Item) const;
  void ReadItem(const TFormProperties& Item);

private:
  std::string FName;
  TFieldType FDataType = ftUnknown;
  uint16_t FSize = 0;
  uint8_t FAttributes = 0;
  int32_t FFieldNo = 0;
  std::string FDefaultValue, FMinValue, FMaxValue, FDescription;
  TFieldCharCase FCharCase = TFieldCharCase::fcNoChange;
  uint8_t FCompression = 0;
};

class QORVEL_API TFieldDefs : public TCollection {
public:
  TFieldDefs();
  std::string ClassName() const override { return "TFieldDefs"; }
  TFieldDef* Items(int Index) const { return static_cast<TFieldDef*>(TCollection::Items(Index)); }
  TFieldDef* AddFieldDef() { return static_cast<TFieldDef*>(Add()); }
  TFieldDef* Add(const std::string& Name, TFieldType DataType, uint16_t Size = 0, bool Required = false);
  using TCollection::Add;
  int IndexOf(const std::string& Name) const;
  TFieldDef* Find(const std::string& Name) const;  // EDatabaseError when absent

  // The list as one collection property of a form image, and back.
  void WriteTo(std::vector<TFormProperties>& Items) const;
  void ReadFrom(const std::vector<TFormProperties>& Items);

  // The owner's notice of every change of the list or an item.
  std::function<void()> OnChange;

protected:
  void Update(TCollectionItem* /*Item*/) override {
    if (OnChange) OnChange();
  }
};

class QORVEL_API TIndexDef : public TCollectionItem {
public:
  explicit TIndexDef(TCollection* Collection = nullptr) : TCollectionItem(Collection) {}
  std::string ClassName() const override { return "TIndexDef"; }
  std::string DisplayName() const override { return FName; }

  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value);
  // ";"-separated key field names.
  const std::string& Fields() const { return FFields; }
  void SetFields(const std::string& Value) { FFields = Value; }
  const std::string& DescFields() const { return FDescFields; }
  void SetDescFields(const std::string& Value) { FDescFields = Value; }
  const std::string& CaseInsFields() const { return FCaseInsFields; }
  void SetCaseInsFields(const std::string& Value) { FCaseInsFields = Value; }
  uint8_t Options() const { return FOptions; }
  void SetOptions(uint8_t Value) { FOptions = Value; }
  // Key compression (0 none, 1 duplicate bytes, 2 trailing bytes, 3 both).
  uint8_t Compression() const { return FCompression; }
  void SetCompression(uint8_t Value) { FCompression = Value; }
  bool NoKeyStatistics() const { return FNoKeyStatistics; }
  void SetNoKeyStatistics(bool Value) { FNoKeyStatistics = Value; }

  void Assign(const TPersistent& Source) override;
  void WriteItem(TFormProperties& Item) const;
  void ReadItem(const TFormProperties& Item);

private:
  std::string FName, FFields, FDescFields, FCaseInsFields;
  uint8_t FOptions = 0;
  uint8_t FCompression = 0;
  bool FNoKeyStatistics = false;
};

class QORVEL_API TIndexDefs : public TCollection {
public:
  TIndexDefs();
  std::string ClassName() const override { return "TIndexDefs"; }
  TIndexDef* Items(int Index) const { return static_cast<TIndexDef*>(TCollection::Items(Index)); }
  TIndexDef* AddIndexDef() { return static_cast<TIndexDef*>(Add()); }
  TIndexDef* Add(const std::string& Name, const std::string& Fields, uint8_t Options);
  using TCollection::Add;
  int IndexOf(const std::string& Name) const;
  TIndexDef* Find(const std::string& Name) const;  // EDatabaseError when absent
  // The index whose key begins with Fields (letter case ignored): the
  // primary one first, else the first such, else nullptr.
  TIndexDef* GetIndexForFields(const std::string& Fields, bool CaseInsensitive) const;

  void WriteTo(std::vector<TFormProperties>& Items) const;
  void ReadFrom(const std::vector<TFormProperties>& Items);

  // The owner's notice of every change of the list or an item.
  std::function<void()> OnChange;

protected:
  void Update(TCollectionItem* /*Item*/) override {
    if (OnChange) OnChange();
  }
};

}  // namespace qorvel
