/*
 * Keeps lists of field and index definitions and moves them to and from form-image properties.
 * Each list creates its items through the factory given to its constructor, which is what lets its
 * accessors cast them without a check. Names go through CheckUniqueName whether they come from
 * Add, SetName, Assign or ReadItem. WriteTo leaves out optional values that are at their defaults,
 * and ReadFrom clears the list and fills fresh items, so an absent property comes back as its
 * default.
 */
#include "host/definitions.h"

#include <algorithm>

namespace qorvel {

namespace {

// Folds A-Z only and leaves other bytes alone, so names with non-ASCII letters match only when
// those bytes are equal.
unsigned char Lower(unsigned char C) { return C >= 'A' && C <= 'Z' ? static_cast<unsigned char>(C + 32) : C; }

// The sizes are compared first because std::equal reads as many characters from B as A has.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return Lower(static_cast<unsigned char>(X)) == Lower(static_cast<unsigned char>(Y));
         });
}

// Whether the key Key begins with the fields Fields (both ";"-lists).
bool KeyBeginsWith(const std::string& Key, const std::string& Fields) {
  // An empty field list matches no key, so GetIndexForFields gives nullptr for it.
  if (Fields.empty() || Fields.size() > Key.size()) return false;
  if (!SameText(Key.substr(0, Fields.size()), Fields)) return false;
  // The match must end at a field boundary: "City" begins "City;Name" but not "CityCode;Name".
  return Key.size() == Fields.size() || Key[Fields.size()] == ';';
}

template <typename T>
void CheckUniqueName(const TCollection* C, const T* Self, const std::string& Value, const char* What) {
  // An item outside a collection has nothing to clash with, and empty names are exempt, so several
  // unnamed items can share a list.
  if (!C || Value.empty()) return;
  for (int I = 0; I < C->Count(); ++I) {
    const auto* Other = static_cast<const T*>(C->Items(I));
    // Skipping Self lets an item change only the letter case of its own name, such as "id" to
    // "ID".
    if (Other != Self && SameText(Other->Name(), Value))
      throw EDatabaseError(std::string("Duplicate ") + What + " name '" + Value + "'");
  }
}

// The readers below take a null result as an absent property and leave the member as it is.
const TFormProperty* Find(const TFormProperties& P, const char* Name) { return P.Find(Name); }

}  // namespace

TFieldDef::TFieldDef(TCollection* Collection) : TCollectionItem(Collection) {}

// The shortcut compares exactly, so a change of letter case still goes through. The check comes
// before the assignment, so a duplicate name throws with the old one kept.
void TFieldDef::SetName(const std::string& Value) {
  if (Value == FName) return;
  CheckUniqueName(Collection(), this, Value, "field");
  FName = Value;
  Changed(false);
}

void TFieldDef::SetDataType(TFieldType Value) {
  // Checked before the store, so a rejected type leaves the definition unchanged.
  if (Value >= FieldTypeCount) throw EDatabaseError("Field type " + std::to_string(Value) + " is not valid");
  FDataType = Value;
  Changed(false);
}

void TFieldDef::SetSize(uint16_t Value) {
  FSize = Value;
  Changed(false);
}

// Required is a single bit of the attributes; the other bits are preserved, and SetAttributes does
// the change notice.
void TFieldDef::SetRequired(bool Value) {
  SetAttributes(Value ? static_cast<uint8_t>(FAttributes | faRequired)
                      : static_cast<uint8_t>(FAttributes & ~faRequired));
}

void TFieldDef::SetAttributes(uint8_t Value) {
  FAttributes = Value;
  Changed(false);
}

// The default, minimum and maximum are kept as plain text and are not checked here against the
// data type or each other.
void TFieldDef::SetDefaultValue(const std::string& Value) {
  FDefaultValue = Value;
  Changed(false);
}

void TFieldDef::SetMinValue(const std::string& Value) {
  FMinValue = Value;
  Changed(false);
}

void TFieldDef::SetMaxValue(const std::string& Value) {
  FMaxValue = Value;
  Changed(false);
}

void TFieldDef::SetDescription(const std::string& Value) {
  FDescription = Value;
  Changed(false);
}

void TFieldDef::SetCharCase(TFieldCharCase Value) {
  if (static_cast<uint8_t>(Value) > static_cast<uint8_t>(TFieldCharCase::fcUpperCase))
    throw EDatabaseError("Character case " + std::to_string(static_cast<unsigned>(Value)) + " is not valid");
  FCharCase = Value;
  Changed(false);
}

void TFieldDef::SetCompression(uint8_t Value) {
  if (Value > 9) throw EDatabaseError("Compression level " + std::to_string(Value) + " is not valid");
  FCompression = Value;
  Changed(false);
}

// Copies another field definition, or hands a source of a different class to the base.
void TFieldDef::Assign(const TPersistent& Source) {
  const auto* S = dynamic_cast<const TFieldDef*>(&Source);
  if (!S) {
    TCollectionItem::Assign(Source);
    return;
  }
  // The name goes first because it is the step that can be refused: a clash in this item's list
  // throws before the other members are touched.
  SetName(S->FName);
  FDataType = S->FDataType;
  FSize = S->FSize;
  FAttributes = S->FAttributes;
  // Copied raw, so an unset number stays 0 and FieldNo() goes on following the position in the new
  // list.
  FFieldNo = S->FFieldNo;
  FDefaultValue = S->FDefaultValue;
  FMinValue = S->FMinValue;
  FMaxValue = S->FMaxValue;
  FDescription = S->FDescription;
  FCharCase = S->FCharCase;
  FCompression = S->FCompression;
  Changed(false);
}

// Name and DataType are written even when unset; the rest appear only when they differ from a new
// item's values. ReadItem therefore restores an exact copy only into a fresh item.
void TFieldDef::WriteItem(TFormProperties& Item) const {
  Item.AddString("Name", FName);
  Item.AddInteger("DataType", FDataType);
  if (FSize) Item.AddInteger("Size", FSize);
  if (FAttributes) Item.AddInteger("Attributes", FAttributes);
  if (FFieldNo > 0) Item.AddInteger("FieldNo", FFieldNo);
  if (!FDefaultValue.empty()) Item.AddString("DefaultValue", FDefaultValue);
  if (!FMinValue.empty()) Item.AddString("MinValue", FMinValue);
  if (!FMaxValue.empty()) Item.AddString("MaxValue", FMaxValue);
  if (!FDescription.empty()) Item.AddString("Description", FDescription);
  if (FCharCase != TFieldCharCase::fcNoChange) Item.AddInteger("CharCase", static_cast<uint8_t>(FCharCase));
  if (FCompression) Item.AddInteger("Compression", FCompression);
}

void TFieldDef::ReadItem(const TFormProperties& Item) {
  if (auto* P = Find(Item, "Name")) SetName(P->AsString());
  // The bounds given here, and for CharCase and Compression below, are the same limits that the
  // setters enforce.
  if (auto* P = Find(Item, "DataType")) SetDataType(static_cast<TFieldType>(P->AsIntegerIn(0, FieldTypeCount - 1)));
  if (auto* P = Find(Item, "Size")) FSize = static_cast<uint16_t>(P->AsIntegerIn(0, UINT16_MAX));
  if (auto* P = Find(Item, "Attributes")) FAttributes = static_cast<uint8_t>(P->AsIntegerIn(0, UINT8_MAX));
  if (auto* P = Find(Item, "FieldNo")) FFieldNo = static_cast<int32_t>(P->AsIntegerIn(0, INT32_MAX));
  // Images written before the attributes carried it.
  if (auto* P = Find(Item, "Required"); P && !Find(Item, "Attributes")) SetRequired(P->AsBoolean());
  if (auto* P = Find(Item, "DefaultValue")) FDefaultValue = P->AsString();
  if (auto* P = Find(Item, "MinValue")) FMinValue = P->AsString();
  if (auto* P = Find(Item, "MaxValue")) FMaxValue = P->AsString();
  if (auto* P = Find(Item, "Description")) FDescription = P->AsString();
  if (auto* P = Find(Item, "CharCase"))
    FCharCase = static_cast<TFieldCharCase>(P->AsIntegerIn(0, static_cast<uint8_t>(TFieldCharCase::fcUpperCase)));
  if (auto* P = Find(Item, "Compression")) FCompression = static_cast<uint8_t>(P->AsIntegerIn(0, 9));
}

// AddFieldDef and Items cast to TFieldDef, so this factory must not create another class.
TFieldDefs::TFieldDefs() : TCollection([](TCollection* C) -> TCollectionItem* { return new TFieldDef(C); }) {}

// Appends a filled-in definition. A missing or duplicate name is refused before the item is
// created, so the list is not touched.
TFieldDef* TFieldDefs::Add(const std::string& Name, TFieldType DataType, uint16_t Size, bool Required) {
  if (Name.empty()) throw EDatabaseError("Field name is missing");
  // With nullptr as Self no item is skipped. T has to be spelled out, as it cannot be deduced from
  // nullptr.
  CheckUniqueName<TFieldDef>(this, nullptr, Name, "field");
  TFieldDef* D = AddFieldDef();
  try {
    D->SetName(Name);
    D->SetDataType(DataType);
  } catch (...) {
    // SetDataType may reject the type after the item was created, so the half-filled item is
    // destroyed before the error goes on.
    delete D;
    throw;
  }
  D->SetSize(Size);
  D->SetRequired(Required);
  return D;
}

int TFieldDefs::IndexOf(const std::string& Name) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(Items(I)->Name(), Name)) return I;
  return -1;
}

// Throws rather than returning nullptr; use IndexOf to test whether a name exists.
TFieldDef* TFieldDefs::Find(const std::string& Name) const {
  const int I = IndexOf(Name);
  if (I < 0) throw EDatabaseError("Field '" + Name + "' not found");
  return Items(I);
}

// Appends to Out in list order without clearing it first.
void TFieldDefs::WriteTo(std::vector<TFormProperties>& Out) const {
  for (int I = 0; I < Count(); ++I) Items(I)->WriteItem(Out.emplace_back());
}

void TFieldDefs::ReadFrom(const std::vector<TFormProperties>& In) {
  // EndUpdate must run on the error path too, to balance this call.
  BeginUpdate();
  try {
    // The old items go before the new ones are read, so a failure midway leaves a partial list and
    // not the previous one.
    Clear();
    for (const TFormProperties& Item : In) AddFieldDef()->ReadItem(Item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TIndexDef::SetName(const std::string& Value) {
  if (Value == FName) return;
  CheckUniqueName(Collection(), this, Value, "index");
  FName = Value;
  Changed(false);
}

void TIndexDef::Assign(const TPersistent& Source) {
  const auto* S = dynamic_cast<const TIndexDef*>(&Source);
  if (!S) {
    TCollectionItem::Assign(Source);
    return;
  }
  // As with fields, a name clash throws before the rest is copied.
  SetName(S->FName);
  FFields = S->FFields;
  FDescFields = S->FDescFields;
  FCaseInsFields = S->FCaseInsFields;
  FOptions = S->FOptions;
  FCompression = S->FCompression;
  FNoKeyStatistics = S->FNoKeyStatistics;
  Changed(false);
}

// Name and Fields are written even when empty. NoKeyStatistics is written only when true, its
// absence standing for false.
void TIndexDef::WriteItem(TFormProperties& Item) const {
  Item.AddString("Name", FName);
  Item.AddString("Fields", FFields);
  if (!FDescFields.empty()) Item.AddString("DescFields", FDescFields);
  if (!FCaseInsFields.empty()) Item.AddString("CaseInsFields", FCaseInsFields);
  if (FOptions) Item.AddInteger("Options", FOptions);
  if (FCompression) Item.AddInteger("Compression", FCompression);
  if (FNoKeyStatistics) Item.AddBoolean("NoKeyStatistics", true);
}

void TIndexDef::ReadItem(const TFormProperties& Item) {
  if (auto* P = Find(Item, "Name")) SetName(P->AsString());
  if (auto* P = Find(Item, "Fields")) FFields = P->AsString();
  if (auto* P = Find(Item, "DescFields")) FDescFields = P->AsString();
  if (auto* P = Find(Item, "CaseInsFields")) FCaseInsFields = P->AsString();
  if (auto* P = Find(Item, "Options")) FOptions = static_cast<uint8_t>(P->AsIntegerIn(0, UINT8_MAX));
  if (auto* P = Find(Item, "Compression")) FCompression = static_cast<uint8_t>(P->AsIntegerIn(0, 3));
  if (auto* P = Find(Item, "NoKeyStatistics")) FNoKeyStatistics = P->AsBoolean();
}

TIndexDefs::TIndexDefs() : TCollection([](TCollection* C) -> TCollectionItem* { return new TIndexDef(C); }) {}

// Unlike a field, an index may be added with an empty name, which the uniqueness check lets
// through.
TIndexDef* TIndexDefs::Add(const std::string& Name, const std::string& Fields, uint8_t Options) {
  CheckUniqueName<TIndexDef>(this, nullptr, Name, "index");
  TIndexDef* D = AddIndexDef();
  D->SetName(Name);
  D->SetFields(Fields);
  D->SetOptions(Options);
  return D;
}

int TIndexDefs::IndexOf(const std::string& Name) const {
  for (int I = 0; I < Count(); ++I)
    if (SameText(Items(I)->Name(), Name)) return I;
  return -1;
}

TIndexDef* TIndexDefs::Find(const std::string& Name) const {
  const int I = IndexOf(Name);
  if (I < 0) throw EDatabaseError("Index '" + Name + "' not found");
  return Items(I);
}

// Only leading key fields count: for the key "City;Name", "City" matches and "Name" does not. The
// result still belongs to the list.
TIndexDef* TIndexDefs::GetIndexForFields(const std::string& Fields, bool CaseInsensitive) const {
  TIndexDef* First = nullptr;
  for (int I = 0; I < Count(); ++I) {
    TIndexDef* D = Items(I);
    // The masked option is turned into a bool so that it compares with CaseInsensitive whatever
    // bit it occupies. The match is exact both ways: a case-insensitive index is not offered for a
    // case-sensitive request.
    if ((D->Options() & ixExpression) || CaseInsensitive != bool(D->Options() & ixCaseInsensitive)) continue;
    if (!KeyBeginsWith(D->Fields(), Fields)) continue;
    if (D->Options() & ixPrimary) return D;
    // Only remembered, since a primary index later in the list still takes precedence.
    if (!First) First = D;
  }
  return First;
}

void TIndexDefs::WriteTo(std::vector<TFormProperties>& Out) const {
  for (int I = 0; I < Count(); ++I) Items(I)->WriteItem(Out.emplace_back());
}

void TIndexDefs::ReadFrom(const std::vector<TFormProperties>& In) {
  BeginUpdate();
  try {
    Clear();
    // Each name is checked against the items already read, so a duplicate within In stops the load
    // with EDatabaseError.
    for (const TFormProperties& Item : In) AddIndexDef()->ReadItem(Item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

}  // namespace qorvel
