#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dataengine.h"

namespace qorvel {
namespace {

struct TFunctionSource {
  std::vector<std::string> Names;
  uint16_t ClaimedCount = 0;  // 0: the number of names
  int Calls = 0;
};

bool FillFunctions(void* ClientData, uint16_t& FunctionCount, TFunctionDefinitions& Definitions) {
  auto& Source = *static_cast<TFunctionSource*>(ClientData);
  ++Source.Calls;
  // Slots count from 0 and positions from 1, so Names[0] goes to Definitions[0] and is found at
  // position 1. The second bound keeps a long name list inside the table.
  for (size_t I = 0; I < Source.Names.size() && I < Definitions.size(); ++I) {
    // The block passes to the engine with the slot; the callback must not free it.
    TFunctionDefinition* Definition = NewFunctionDefinition();
    Definition->FunctionName = Source.Names[I];
    Definition->ParamCount = uint8_t(I % 64);
    Definitions[I] = Definition;
  }
  // The claim may differ from what was stored: 3 names with a claim of 10 report 10.
  FunctionCount = Source.ClaimedCount ? Source.ClaimedCount : uint16_t(Source.Names.size());
  return true;
}

TEST(CustomFunctions, LookupByPositionAndName) {
  TDataEngine E;
  TFunctionSource Source{{"MyFunc", "Other", "MYFUNC", "\xE9t\xE9"}};
  E.SetGetCustomFunctionsCallback(&Source, FillFunctions);
  E.Initialize("qorvel.lck");
  EXPECT_EQ(Source.Calls, 1);
  ASSERT_EQ(E.FFunctionCount, 4);

  struct TByPos {
    uint16_t Index;
    const char* Name;  // nullptr: none
  };
  for (const TByPos& C : {TByPos{0, nullptr}, TByPos{1, "MyFunc"}, TByPos{4, "\xE9t\xE9"}, TByPos{5, nullptr},
                          TByPos{1024, nullptr}, TByPos{65535, nullptr}}) {
    const TFunctionDefinition* D = E.GetFunctionDefinitionByPos(C.Index);
    EXPECT_EQ(D ? D->FunctionName.Str() : std::string("(none)"), C.Name ? C.Name : "(none)") << C.Index;
  }
  struct TByName {
    const char* Name;
    uint16_t Position;  // 0: none
  };
  // The lookup ignores case and the first match wins: "MYFUNC" equals the third name exactly, yet
  // position 1 is expected. Bytes above 0x7F fold too, so \xC9 finds \xE9.
  for (const TByName& C : {TByName{"myfunc", 1}, TByName{"MYFUNC", 1}, TByName{"OTHER", 2},
                           TByName{"\xC9T\xC9", 4}, TByName{"myfun", 0}, TByName{"", 0}}) {
    const TFunctionDefinition* D = E.GetFunctionDefinitionByName(C.Name);
    EXPECT_EQ(D, C.Position ? E.GetFunctionDefinitionByPos(C.Position) : nullptr) << C.Name;
  }

  // A second start without a reset replaces the list (the sanitizer build
  // reports the first list if it leaks).
  Source.Names = {"Again"};
  E.Initialize("qorvel.lck");
  ASSERT_EQ(E.FFunctionCount, 1);
  EXPECT_EQ(E.GetFunctionDefinitionByPos(1)->FunctionName.Str(), "Again");
  // This slot held "Other" from the first list. It lies beyond the new count of 1 but must be
  // cleared all the same.
  EXPECT_EQ(E.FFunctionDefinitions[1], nullptr);

  E.Reset();
  EXPECT_EQ(E.FFunctionCount, 0);
  EXPECT_EQ(E.GetFunctionDefinitionByPos(1), nullptr);
  EXPECT_EQ(E.FFunctionDefinitions[0], nullptr);
}

TEST(CustomFunctions, FullTableAndCountsAboveCapacity) {
  struct TCase {
    size_t Stored;
    uint16_t Claimed;
    uint16_t Count;
  };
  // A claim of 2000 or 65535 is cut to the 1024 slots. A claim of 10 with 3 stored stays 10, so
  // position 4 is inside the count and still gives nullptr. With 5 stored and 3 claimed, position
  // 4 holds a block but is outside the count.
  for (const TCase& C : {TCase{1024, 0, 1024}, TCase{1024, 2000, 1024}, TCase{1024, 65535, 1024},
                         TCase{3, 10, 10}, TCase{5, 3, 3}}) {
    TDataEngine E;
    TFunctionSource Source;
    for (size_t I = 0; I < C.Stored; ++I) Source.Names.push_back("F" + std::to_string(I + 1));
    Source.ClaimedCount = C.Claimed;
    E.SetGetCustomFunctionsCallback(&Source, FillFunctions);
    E.GetFunctions();
    EXPECT_EQ(E.FFunctionCount, C.Count);
    const uint16_t Last = uint16_t(std::min<size_t>(C.Stored, C.Count));
    ASSERT_NE(E.GetFunctionDefinitionByPos(Last), nullptr);
    EXPECT_EQ(E.GetFunctionDefinitionByPos(Last)->FunctionName.Str(), "F" + std::to_string(Last));
    EXPECT_EQ(E.GetFunctionDefinitionByPos(uint16_t(Last + 1)), nullptr);
    EXPECT_EQ(E.GetFunctionDefinitionByName("f" + std::to_string(Last)), E.GetFunctionDefinitionByPos(Last));
    E.FreeFunctions();  // every stored block goes back (the sanitizer checks for leaks)
    EXPECT_EQ(E.FFunctionCount, 0);
    // All slots are checked, not just the counted ones: in the case with 5 stored and 3 claimed,
    // two blocks lie past the count.
    for (const TFunctionDefinition* D : E.FFunctionDefinitions) EXPECT_EQ(D, nullptr);
  }
}

TEST(CustomFunctions, WithoutCallbacksNothingHappens) {
  TDataEngine E;
  E.GetFunctions();
  EXPECT_EQ(E.FFunctionCount, 0);
  int32_t ResultSize = 77;
  void* ResultBuffer = &ResultSize;
  E.CustomFunction("F", 0, nullptr, nullptr, 1, 0, ResultSize, ResultBuffer);
  EXPECT_EQ(ResultBuffer, nullptr);
  EXPECT_EQ(ResultSize, 77);
}

bool Doubler(void* ClientData, const std::string& FunctionName, uint16_t InParamCount,
             const TFieldDefinition* const*, const uint8_t* InRecordBuffer, uint8_t ResultDataType, uint8_t,
             int32_t& ResultSize, void*& ResultBuffer) {
  ++*static_cast<int*>(ClientData);
  // Thrown before the result block is allocated, so a failing call leaves nothing to free.
  if (FunctionName == "FAIL") throw std::runtime_error("custom function failed");
  // The result block comes from the engine's allocator because the caller gives it back with
  // EngineFreeMem.
  auto* Out = static_cast<uint8_t*>(EngineGetMem(4));
  for (int I = 0; I < 4; ++I) Out[I] = uint8_t(InRecordBuffer[I] * 2 + InParamCount + ResultDataType);
  ResultBuffer = Out;
  ResultSize = 4;
  return true;
}

TEST(CustomFunctions, CallbackComputesAndItsErrorsPropagate) {
  TDataEngine E;
  int Calls = 0;
  E.SetCustomFunctionCallback(&Calls, Doubler);
  const uint8_t Record[4] = {1, 2, 3, 4};
  int32_t ResultSize = 0;
  void* ResultBuffer = nullptr;
  E.CustomFunction("DOUBLE", 1, nullptr, Record, 10, 0, ResultSize, ResultBuffer);
  ASSERT_EQ(ResultSize, 4);
  EXPECT_EQ(static_cast<uint8_t*>(ResultBuffer)[3], 4 * 2 + 1 + 10);
  EngineFreeMem(ResultBuffer);
  // ResultBuffer still holds the address freed above. Doubler throws before it sets the pointer,
  // so the nullptr expected next has to come from the engine.
  EXPECT_THROW(E.CustomFunction("FAIL", 0, nullptr, Record, 1, 0, ResultSize, ResultBuffer), std::runtime_error);
  EXPECT_EQ(ResultBuffer, nullptr);
  EXPECT_EQ(Calls, 2);
}

}  // namespace
}  // namespace qorvel
