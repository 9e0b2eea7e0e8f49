// Custom function definitions and the call of the application's function.
#include <new>
#include "foundation/ansicase.h"
#include <string_view>

#include "engine/hooks.h"

namespace qorvel {

namespace {

uint8_t UpperLocale0(uint8_t C) { return AnsiUpperChar(C); }

// The case-insensitive comparison of function names. It uses the locale 0
// case mapping; the user's locale comparison takes its place once the
// locale functions are in.
bool SameFunctionName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (UpperLocale0(static_cast<uint8_t>(A[I])) != UpperLocale0(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

}  // namespace

TFunctionDefinition* NewFunctionDefinition() {
  return new (EngineAllocMem(sizeof(TFunctionDefinition))) TFunctionDefinition();
}

void TEngineHooks::SetCustomFunctionCallback(void* ClientData, pFunctionCallback Callback) {
  FFunctionClientData = ClientData;
  FFunctionCallback = Callback;
}

void TEngineHooks::SetGetCustomFunctionsCallback(void* ClientData, pGetFunctionsCallback Callback) {
  FGetFunctionsClientData = ClientData;
  FGetFunctionsCallback = Callback;
}

void TEngineHooks::CustomFunction(const std::string& FunctionName, uint16_t InParamCount,
                                  const TFieldDefinition* const* InParamDefinitions, const uint8_t* InRecordBuffer,
                                  uint8_t ResultDataType, uint8_t ResultSubType, int32_t& ResultSize,
                                  void*& ResultBuffer) {
  ResultBuffer = nullptr;
  if (FFunctionCallback)
    FFunctionCallback(FFunctionClientData, FunctionName, InParamCount, InParamDefinitions, InRecordBuffer,
                      ResultDataType, ResultSubType, ResultSize, ResultBuffer);
}

void TEngineHooks::GetFunctions() {
  if (!FGetFunctionsCallback) return;
  // A second start without a reset must not leak the first list.
  FreeFunctions();
  struct TCap {
    uint16_t& Count;
    ~TCap() {
      if (Count > MaxFunctionDefinitions) Count = MaxFunctionDefinitions;
    }
  } Cap{FFunctionCount};
  FGetFunctionsCallback(FGetFunctionsClientData, FFunctionCount, FFunctionDefinitions);
}

void TEngineHooks::FreeFunctions() {
  // Every filled slot belongs to the engine, also one past a count that the
  // callback set lower than the number it stored.
  for (TFunctionDefinition*& Definition : FFunctionDefinitions) {
    if (!Definition) continue;
    Definition->~TFunctionDefinition();
    EngineFreeMem(Definition);
    Definition = nullptr;
  }
  FFunctionCount = 0;
}

const TFunctionDefinition* TEngineHooks::GetFunctionDefinitionByPos(uint16_t FunctionIndex) const {
  if (FunctionIndex == 0 || FunctionIndex > FFunctionCount || FunctionIndex > MaxFunctionDefinitions) return nullptr;
  return FFunctionDefinitions[FunctionIndex - 1u];
}

const TFunctionDefinition* TEngineHooks::GetFunctionDefinitionByName(const std::string& NameOfFunction) const {
  const int Count = FFunctionCount < MaxFunctionDefinitions ? FFunctionCount : MaxFunctionDefinitions;
  for (int I = 0; I < Count; ++I) {
    const TFunctionDefinition* Definition = FFunctionDefinitions[static_cast<size_t>(I)];
    if (Definition && SameFunctionName(Definition->FunctionName.View(), NameOfFunction)) return Definition;
  }
  return nullptr;
}

}  // namespace qorvel
