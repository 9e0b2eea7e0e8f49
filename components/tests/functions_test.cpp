/*
 * Checks how function declarations become the definitions that the engine works with. Declarations
 * are collected in a TQORVELFunctions list, and GetNativeBuffer turns them into engine-allocated
 * definitions, one slot each, after checking the whole list. The callback test goes the full way:
 * the engine asks the shared events object for its list and keeps the result. The last test ties
 * edits to the state of one engine instance.
 */
#include "components/functions.h"

#include <gtest/gtest.h>

#include "components/engineevents.h"
#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/enginememory.h"
#include "foundation/datatypes.h"
#include "host/sysutils.h"

using namespace qorvel;

namespace {

// Definitions made for the engine, freed as the engine frees them.
struct Slots {
  // Starts out all null. The destructor depends on that to know which slots were filled, and the
  // refusal tests depend on it to see that none was.
  TFunctionDefinitions D{};
  ~Slots() {
    for (TFunctionDefinition* P : D)
      if (P) {
        // The definitions sit in memory from the engine's allocator, so the destructor is run by
        // hand and the block goes back through EngineFreeMem; a plain delete would hand it to the
        // wrong allocator.
        P->~TFunctionDefinition();
        EngineFreeMem(P);
      }
  }
};

}  // namespace

TEST(Functions, NativeDefinitions) {
  TQORVELFunctions Fns;
  // 128 characters is the longest name that a definition holds, so this one must arrive whole.
  TQORVELFunction& F = Fns.CreateFunction(ftMemo, std::string(128, 'f'));
  F.CreateFunctionParam(ftCurrency);
  F.CreateFunctionParam(ftAutoInc);
  F.CreateFunctionParam(ftString);
  Fns.CreateFunction(ftInteger, "Twice");
  Fns.CreateFunction(ftFloat, "TWICE");  // stands for, and so retypes, the first of that name
  Slots S;
  ASSERT_EQ(Fns.GetNativeBuffer(S.D), 3);
  const TFunctionDefinition& D = *S.D[0];
  EXPECT_EQ(D.FunctionName.Length(), 128u);
  // Types with no native type of their own travel as a base type plus a subtype: memo as a blob,
  // currency as a float, auto-increment as an integer.
  EXPECT_EQ(D.ResultType, QORVEL_BLOB);
  EXPECT_EQ(D.ResultSubType, QORVEL_MEMO);
  ASSERT_EQ(D.ParamCount, 3);
  EXPECT_EQ(D.ParamDefinitions[0].DataType, QORVEL_FLOAT);
  EXPECT_EQ(D.ParamDefinitions[0].SubType, QORVEL_MONEY);
  EXPECT_EQ(D.ParamDefinitions[1].DataType, QORVEL_INTEGER);
  EXPECT_EQ(D.ParamDefinitions[1].SubType, QORVEL_AUTOINC);
  EXPECT_EQ(D.ParamDefinitions[2].DataType, QORVEL_STRING);
  // The entry after the last parameter stays zeroed.
  EXPECT_EQ(D.ParamDefinitions[3].DataType, 0);
  // The second declaration matched the first without regard to case, so both slots carry the first
  // one's spelling and the later type: "Twice" with a float result, though it was declared as
  // integer.
  for (int I : {1, 2}) {
    EXPECT_EQ(S.D[I]->FunctionName.Str(), "Twice");
    EXPECT_EQ(S.D[I]->ResultType, QORVEL_FLOAT);
  }
  EXPECT_THROW(Fns.FunctionByName("none"), EDatabaseError);
}

TEST(Functions, ANameLongerThanItsDefinitionFieldIsRefusedNotCut) {
  // Cut to 128 characters, the name would call a different function (or
  // clash with one that shares the first 128).
  TQORVELFunctions Fns;
  // A good declaration comes first on purpose. If definitions were made while checking, slot 0
  // would already be filled when the 129-character name is refused.
  Fns.CreateFunction(ftInteger, "ok");
  Fns.CreateFunction(ftInteger, std::string(129, 'f'));
  Slots S;
  try {
    Fns.GetNativeBuffer(S.D);
    FAIL() << "no error";
  } catch (const EDatabaseError& E) {
    EXPECT_NE(std::string(E.what()).find("longer than 128 characters"), std::string::npos) << E.what();
  }
  EXPECT_EQ(S.D[0], nullptr) << "nothing made before the refusal";
}

TEST(Functions, MissingTypesAreRefusedBeforeAnythingIsMade) {
  struct Case { TFieldType Result; TFieldType Param; const char* Text; };
  // Each row has one fault. A variant parameter counts as missing its type, just like an unknown
  // one.
  const Case Cases[] = {{ftUnknown, ftInteger, "No function result type for function 'f'"},
                        {ftInteger, ftUnknown, "Function parameter data type missing for function 'f'"},
                        {ftInteger, ftVariant, "Function parameter data type missing for function 'f'"}};
  for (const Case& C : Cases) {
    TQORVELFunctions Fns;
    Fns.CreateFunction(ftInteger, "ok");
    Fns.CreateFunction(C.Result, "f").CreateFunctionParam(C.Param);
    Slots S;
    try {
      Fns.GetNativeBuffer(S.D);
      FAIL() << C.Text;
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), C.Text);
    }
    EXPECT_EQ(S.D[0], nullptr);
  }
}

TEST(Functions, TheEngineTakesTheEnginesDeclarationsThroughItsCallback) {
  // The declarations are edited while the engine is inactive; starting it
  // asks for them.
  TQORVELEngineEvents& Ev = EngineEvents();
  // The events object is shared by the whole process, and its declarations can only be edited
  // while the engine is stopped, so a running engine would spoil the test at this point.
  ASSERT_FALSE(EngineInstance()->GetActive());
  Ev.Functions().CreateFunction(ftFloat, "Half").CreateFunctionParam(ftInteger);
  DataEngine()->GetFunctions();
  ASSERT_EQ(DataEngine()->FFunctionCount, 1);
  // The lookup ignores case: the function was declared as "Half".
  const TFunctionDefinition* D = DataEngine()->GetFunctionDefinitionByName("HALF");
  ASSERT_NE(D, nullptr);
  EXPECT_EQ(D->ResultType, QORVEL_FLOAT);
  ASSERT_EQ(D->ParamCount, 1);
  EXPECT_EQ(D->ParamDefinitions[0].DataType, QORVEL_INTEGER);
  // A declaration the engine cannot hold stops the start with its error.
  Ev.Functions().CreateFunction(ftFloat, std::string(200, 'x'));
  EXPECT_THROW(DataEngine()->GetFunctions(), EDatabaseError);
  // Must happen before the test ends, since the overlong name would otherwise stay in the shared
  // list and make later requests for the functions fail. Asking again then brings the engine's
  // count back to 0.
  Ev.Functions().Clear();
  DataEngine()->GetFunctions();
  EXPECT_EQ(DataEngine()->FFunctionCount, 0);
}

TEST(Functions, EditsNeedAnInactiveEngine) {
  TQORVELEngineInstance I;
  TQORVELFunctions Fns(&I);
  TQORVELFunction& F = Fns.CreateFunction(ftInteger, "f");
  I.SetActive(true);
  EXPECT_THROW(Fns.CreateFunction(ftInteger, "g"), EDatabaseError);
  EXPECT_THROW(F.SetResultType(ftFloat), EDatabaseError);
  EXPECT_NO_THROW(F.SetResultType(ftInteger));  // the same value
  // A bare Add is accepted even while the engine runs, unlike CreateFunction, which also gives the
  // new entry a type and a name.
  EXPECT_NO_THROW(Fns.Add());
  I.SetActive(false);
  EXPECT_NO_THROW(F.SetResultType(ftFloat));
}
