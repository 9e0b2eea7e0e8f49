// Expression texts from outside, parsed, verified and evaluated against a
// fixed record with a field of every type: each ends in a value or an
// error (engine, conversion or floating-point), never a crash, a hang or a
// sanitizer report; a second evaluation of the same tree behaves the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/parser.h"
#include "expr/tests/fakerecord.h"
#include "expr/verifier.h"
#include "host/sysutils.h"

namespace {

using namespace qorvel;

bool Definitions(void*, uint16_t& Count, TFunctionDefinitions& List) {
  TFunctionDefinition* F = NewFunctionDefinition();
  F->FunctionName = "Echo";
  F->ResultType = QORVEL_INTEGER;
  F->ParamCount = 2;
  F->ParamDefinitions[0].DataType = QORVEL_STRING;
  F->ParamDefinitions[1].DataType = QORVEL_INTEGER;
  List[0] = F;
  Count = 1;
  return true;
}

bool Handler(void*, const std::string&, uint16_t, const TFieldDefinition* const*, const uint8_t*, uint8_t, uint8_t,
             int32_t& ResultSize, void*& ResultBuffer) {
  ResultSize = 4;
  ResultBuffer = std::calloc(1, 4);
  return true;
}

test::TFakeRecord& Record() {
  static test::TFakeRecord R = [] {
    DataEngine()->SetGetCustomFunctionsCallback(nullptr, Definitions);
    DataEngine()->SetCustomFunctionCallback(nullptr, Handler);
    DataEngine()->GetFunctions();
    return test::TFakeRecord::Standard();
  }();
  return R;
}

void Run(const std::string& Text, bool TransformBooleans) {
  test::TFakeRecord& R = Record();
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  TExpressionVerifier V(nullptr);
  V.FErrorCode = QORVEL_INVALIDFILTER;
  V.FErrorContext = "filter expression";
  V.SetFieldCallback(&R, test::TFakeRecord::Verify);
  TExpToken* T = nullptr;
  try {
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    T = P.ParseExpression1(TParseOptions{pmAllowAggregates, pmAllowExtPredicates});
    V.VerifyExpression(T, TransformBooleans, true);
    for (int I = 0; I < 2; ++I) EvaluateExpressionToken(T, nullptr, &R, test::TFakeRecord::Evaluate, 0);
  } catch (const Exception&) {
  }
  FreeExpressionTokens(T);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
  Run(Text, (Data[0] & 1) != 0);
  return 0;
}
