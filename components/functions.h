// Declarations of the application's own SQL and filter functions: name,
// result type and parameter types, carried into the engine object as
// native function definitions when the engine activates.
#pragma once

#include "host/export.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/hooks.h"
#include "host/fieldtypes.h"

namespace qorvel {

class TQORVELEngineInstance;
class TQORVELFunctions;

// The native type and sub-type of a declared field type (no length rule: a
// string declaration stays a string).
uint8_t DeclaredNativeType(TFieldType T);
uint8_t DeclaredNativeSubType(TFieldType T);

class QORVEL_API TQORVELFunction {
public:
  explicit TQORVELFunction(TQORVELFunctions* Collection) : FCollection(Collection) {}

  const std::string& Name() { return Ref().FName; }
  void SetName(const std::string& Value);
  TFieldType ResultType() { return Ref().FResultType; }
  void SetResultType(TFieldType Value);
  const std::vector<TFieldType>& Params() { return Ref().FParams; }
  void CreateFunctionParam(TFieldType DataType);
  void SetParamDataType(int Index, TFieldType DataType);
  void Assign(TQORVELFunction& Source);

private:
  friend class TQORVELFunctions;
  TQORVELFunction& Ref();
  void CheckInactive();

  TQORVELFunctions* FCollection;
  TQORVELFunction* FFunctionRef = nullptr;
  std::string FName;
  TFieldType FResultType = ftUnknown;
  std::vector<TFieldType> FParams;
};

class QORVEL_API TQORVELFunctions {
public:
  // Instance: whose activity the edits check (none: always allowed).
  explicit TQORVELFunctions(TQORVELEngineInstance* Instance = nullptr) : FInstance(Instance) {}

  int Count() const { return static_cast<int>(FItems.size()); }
  // The declaration the item at Index stands for.
  TQORVELFunction& Items(int Index);
  // An empty declaration; needs no inactive engine.
  TQORVELFunction& Add();
  void Delete(int Index);
  void Clear();
  TQORVELFunction& CreateFunction(TFieldType ResultType, const std::string& FunctionName);
  TQORVELFunction* FindFunction(const std::string& Value);
  TQORVELFunction& FunctionByName(const std::string& Value);
  void Assign(TQORVELFunctions& Source);
  bool IsEqual(TQORVELFunctions& Other);

  // One definition per declaration, made with NewFunctionDefinition (they
  // then belong to the caller, the engine); returns the count. Raises a
  // database error for a declaration without a native result or parameter
  // type, and for more declarations or parameters than the engine takes.
  uint16_t GetNativeBuffer(TFunctionDefinitions& Definitions);

private:
  friend class TQORVELFunction;
  void Changed();
  void CheckInactive();

  TQORVELEngineInstance* FInstance;
  std::vector<std::unique_ptr<TQORVELFunction>> FItems;
};

}  // namespace qorvel
