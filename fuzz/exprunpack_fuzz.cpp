// Packed expression trees from a peer (a remote cursor's filter, a result
// column's tree): unpacking arbitrary bytes, with the old numbering or the
// current one, ends in a checked tree or the expression error, never a crash
// or a hang. An accepted tree is verified against a fixed table description,
// packs back and unpacks to an equal tree.
//
// An accepted tree also goes through filter preparation (with an evaluator
// that leaves every value as it arrived) and the text of a tree.
//
// The first byte chooses the peer: even for a current one, odd for 4.05.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/filterprep.h"
#include "expr/packedtokens.h"
#include "foundation/datatypes.h"
#include "host/sysutils.h"

namespace {

using namespace qorvel;

struct TColumn {
  const char* Name;
  uint8_t DataType;
  int32_t DataSize;
};
const TColumn Columns[] = {{"Name", QORVEL_STRING, 31}, {"Amount", QORVEL_INTEGER, 4}, {"Born", QORVEL_DATE, 4}};

// Stands in for the verifier with the receiving table's field callback:
// every column must exist and takes the table's type.
void VerifyAgainstTable(TExpToken* Root) {
  std::vector<TExpToken*> Pending{Root};
  while (!Pending.empty()) {
    TExpToken* N = Pending.back();
    Pending.pop_back();
    if (!N) __builtin_trap();  // the checked reader hands back no holes
    if (N->FTokenType == etFIELD) {
      const TColumn* Found = nullptr;
      for (const TColumn& C : Columns)
        if (SameExpressionText(N->FFieldName, C.Name)) Found = &C;
      if (!Found)
        DataEngine()->RaiseError(QORVEL_INVALIDFILTER, TErrorContext{.Message = "Unknown column " + N->FFieldName});
      N->FFieldNumber = static_cast<uint16_t>(Found - Columns + 1);
      N->FDataType = Found->DataType;
      N->SetDataSize(Found->DataSize);
    }
    if (N->FLeftExpToken) Pending.push_back(N->FLeftExpToken);
    if (N->FRightExpToken) Pending.push_back(N->FRightExpToken);
    for (TExpToken* A : N->FArgumentExpTokens) Pending.push_back(A);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 1 || Size > 0x7FFFFFFF) return 0;
  const int64_t Version = (Data[0] & 1) ? 40500 : 44300;
  const uint8_t* Buffer = Data + 1;
  const int32_t BufferSize = static_cast<int32_t>(Size - 1);
  for (const TParseOptions& Options : {TParseOptions{pmAllowExtPredicates},
                                       TParseOptions{pmAllowExtPredicates, pmAllowAggregates, pmAllowAllFields}}) {
    TExpToken* Root = nullptr;
    try {
      Root = UnpackCheckedExpressionTokens(Buffer, BufferSize, Version, Options, VerifyAgainstTable);
    } catch (const EQORVELEngineError&) {
      continue;
    }
    std::vector<uint8_t> Again;
    const int32_t Packed = PackExpressionTokens(Root, Again);
    TExpToken* Copy = nullptr;
    if (UnpackExpressionTokens(Again.data(), Packed, Copy) != Packed) __builtin_trap();
    if (!CompareExpressionTokens(Root, Copy)) __builtin_trap();
    FreeExpressionTokens(Copy);
    try {
      TExpToken* Prepared = BuildNextFilterExpression(Root, [](TExpToken*) {}, Data[0] & 2, Data[0] & 4);
      (void)BuildExpressionLiteral(Prepared);
      FreeExpressionTokens(Prepared);
    } catch (const Exception&) {
      // a malformed BCD constant: the conversion error
    }
    FreeExpressionTokens(Root);
  }
  return 0;
}
