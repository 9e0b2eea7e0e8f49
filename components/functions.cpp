/*
 * Keeps the list of declared functions and turns it into native definitions. A declaration is read
 * and edited through Ref(), which leads to the first item of the same name, ignoring case, so
 * items sharing a name share one result type and parameter list. The result of that lookup is
 * cached, and Changed() drops the caches when names or items change. GetNativeBuffer checks the
 * whole list before it builds anything.
 */
#include "components/functions.h"

#include <algorithm>
#include <cctype>

#include "components/typemaps.h"
#include "engine/engineinstance.h"
#include "foundation/datatypes.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           return std::tolower(static_cast<unsigned char>(X)) == std::tolower(static_cast<unsigned char>(Y));
         });
}

constexpr int MaxFunctionParams = 64;

}  // namespace

// Blob types are caught before the table is used. A result of 0 means there is no native type,
// which GetNativeBuffer refuses.
uint8_t DeclaredNativeType(TFieldType T) {
  if (IsBlobFieldType(T)) return QORVEL_BLOB;
  return T < FieldTypeCount ? FldTypeMap[T] : 0;
}

uint8_t DeclaredNativeSubType(TFieldType T) {
  switch (T) {
    case ftCurrency: return QORVEL_MONEY;
    case ftAutoInc: return QORVEL_AUTOINC;
    case ftMemo: case ftFmtMemo: return QORVEL_MEMO;
    case ftGraphic: return QORVEL_GRAPHIC;
    case ftFixedChar: return QORVEL_FIXEDCHAR;
    case ftGuid: return QORVEL_GUID;
    // Unlike a native type of 0, a sub-type of 0 is no error.
    default: return 0;
  }
}

// ---------------------------------------------------------------------------

TQORVELFunction& TQORVELFunction::Ref() {
  // Without a collection, or with no match, the item stands for itself. Of "Sum" followed by
  // "SUM", the second resolves to the first.
  if (!FFunctionRef) {
    FFunctionRef = FCollection ? FCollection->FindFunction(FName) : nullptr;
    if (!FFunctionRef) FFunctionRef = this;
  }
  return *FFunctionRef;
}

void TQORVELFunction::CheckInactive() {
  if (FCollection) FCollection->CheckInactive();
}

void TQORVELFunction::SetName(const std::string& Value) {
  TQORVELFunction& R = Ref();
  if (Value == R.FName) return;
  CheckInactive();
  R.FName = Value;
  // The item is renamed along with the one it stands for, so the two still match. Names decide
  // what Ref() finds, hence the call to Changed() afterwards.
  if (&R != this) FName = Value;
  if (FCollection) FCollection->Changed();
}

void TQORVELFunction::SetResultType(TFieldType Value) {
  if (Value == ResultType()) return;
  CheckInactive();
  Ref().FResultType = Value;
}

void TQORVELFunction::CreateFunctionParam(TFieldType DataType) {
  CheckInactive();
  Ref().FParams.push_back(DataType);
}

void TQORVELFunction::SetParamDataType(int Index, TFieldType DataType) {
  std::vector<TFieldType>& P = Ref().FParams;
  if (Index < 0 || static_cast<size_t>(Index) >= P.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  if (P[static_cast<size_t>(Index)] == DataType) return;
  CheckInactive();
  P[static_cast<size_t>(Index)] = DataType;
}

void TQORVELFunction::Assign(TQORVELFunction& Source) {
  CheckInactive();
  TQORVELFunction& R = Ref();
  R.FResultType = Source.ResultType();
  R.FParams = Source.Params();
  // The name goes last: once renamed, an earlier item of the same collection would be what Source
  // resolves to, and its type and parameters could no longer be read.
  SetName(Source.Name());
}

// ---------------------------------------------------------------------------

void TQORVELFunctions::Changed() {
  // Also keeps items from holding a pointer to one that Delete has just destroyed.
  for (auto& F : FItems) F->FFunctionRef = nullptr;
}

void TQORVELFunctions::CheckInactive() {
  if (FInstance) FInstance->CheckInactive();
}

TQORVELFunction& TQORVELFunctions::Items(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  // Returns what the item stands for, which may be an earlier item than the one at Index.
  return FItems[static_cast<size_t>(Index)]->Ref();
}

TQORVELFunction& TQORVELFunctions::Add() {
  // Items are held by pointer, so references to them survive growth of the vector and end when the
  // item is deleted.
  FItems.push_back(std::make_unique<TQORVELFunction>(this));
  Changed();
  return *FItems.back();
}

void TQORVELFunctions::Delete(int Index) {
  if (Index < 0 || Index >= Count()) throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  FItems.erase(FItems.begin() + Index);
  Changed();
}

void TQORVELFunctions::Clear() {
  FItems.clear();
}

TQORVELFunction& TQORVELFunctions::CreateFunction(TFieldType ResultType, const std::string& FunctionName) {
  // Checked before Add, so a refusal leaves no blank item behind.
  CheckInactive();
  TQORVELFunction& F = Add();
  // The name comes first because SetResultType writes to whatever Ref() finds. If "Sum" already
  // exists, the existing declaration receives the new result type.
  F.SetName(FunctionName);
  F.SetResultType(ResultType);
  return F;
}

TQORVELFunction* TQORVELFunctions::FindFunction(const std::string& Value) {
  for (auto& F : FItems)
    if (SameText(F->FName, Value)) return F.get();
  return nullptr;
}

TQORVELFunction& TQORVELFunctions::FunctionByName(const std::string& Value) {
  TQORVELFunction* F = FindFunction(Value);
  if (!F) throw EDatabaseError("Function '" + Value + "' not found");
  return *F;
}

void TQORVELFunctions::Assign(TQORVELFunctions& Source) {
  // Without this, Clear would empty the source too.
  if (&Source == this) return;
  CheckInactive();
  Clear();
  for (auto& S : Source.FItems) {
    TQORVELFunction& F = Add();
    // Fields are copied directly, not through Ref(), so each item keeps its own values even where
    // names repeat.
    F.FName = S->FName;
    F.FResultType = S->FResultType;
    F.FParams = S->FParams;
  }
  Changed();
}

// Order matters, and names must match in case, unlike in FindFunction.
bool TQORVELFunctions::IsEqual(TQORVELFunctions& Other) {
  if (Count() != Other.Count()) return false;
  for (size_t I = 0; I < FItems.size(); ++I)
    if (FItems[I]->FName != Other.FItems[I]->FName || FItems[I]->FResultType != Other.FItems[I]->FResultType)
      return false;
  return true;
}

uint16_t TQORVELFunctions::GetNativeBuffer(TFunctionDefinitions& Definitions) {
  // Everything is checked before any definition is made, so that a refusal
  // leaves nothing for the caller to free.
  if (FItems.size() > MaxFunctionDefinitions)
    throw EDatabaseError("Too many function declarations (at most " + std::to_string(MaxFunctionDefinitions) + ")");
  for (int I = 0; I < Count(); ++I) {
    TQORVELFunction& F = Items(I);
    // The definition holds the name in a fixed field; a longer one would
    // reach the engine cut and then name a different function.
    if (F.Name().size() > decltype(TFunctionDefinition::FunctionName)::Capacity)
      throw EDatabaseError("The function name '" + F.Name() + "' is longer than " +
                           std::to_string(decltype(TFunctionDefinition::FunctionName)::Capacity) + " characters");
    if (DeclaredNativeType(F.ResultType()) == 0)
      throw EDatabaseError("No function result type for function '" + F.Name() + "'");
    if (F.Params().size() > MaxFunctionParams)
      throw EDatabaseError("Too many parameters for function '" + F.Name() + "' (at most 64)");
    for (TFieldType P : F.Params())
      if (DeclaredNativeType(P) == 0)
        throw EDatabaseError("Function parameter data type missing for function '" + F.Name() + "'");
  }
  // Items sharing a name each get a definition, with the same content. Slots from Count() onwards
  // are not touched, so the caller must go by the returned count.
  for (int I = 0; I < Count(); ++I) {
    TQORVELFunction& F = Items(I);
    TFunctionDefinition* D = NewFunctionDefinition();
    Definitions[static_cast<size_t>(I)] = D;
    D->FunctionName.Assign(F.Name());
    D->ResultType = DeclaredNativeType(F.ResultType());
    D->ResultSubType = DeclaredNativeSubType(F.ResultType());
    // The narrowing loses nothing, since the first pass allows at most 64 parameters.
    D->ParamCount = static_cast<uint8_t>(F.Params().size());
    for (size_t J = 0; J < F.Params().size(); ++J) {
      D->ParamDefinitions[J].DataType = DeclaredNativeType(F.Params()[J]);
      D->ParamDefinitions[J].SubType = DeclaredNativeSubType(F.Params()[J]);
    }
  }
  return static_cast<uint16_t>(Count());
}

}  // namespace qorvel
