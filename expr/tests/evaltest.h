// Parse, verify and evaluate one text against the fake record, as a text:
// "Integer 5", "NULL Float", "Boolean TRUE", or the error with its position.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/evaluator.h"
#include "expr/parser.h"
#include "expr/verifier.h"
#include "fakerecord.h"
#include "foundation/textformats.h"
#include "host/numconv.h"
#include "host/sysutils.h"

namespace qorvel::test {

// Evaluate chains the steps: Prepare parses and verifies a text into a tree,
// EvaluateExpressionToken computes it, and ValueText turns the root token into type name and
// value, so one string comparison checks both. Column types and values come from the fake record,
// whose static callbacks get the record's address as client data. A caller of Prepare owns the
// returned tree and must release it with FreeExpressionTokens; Evaluate does that itself.
inline std::string TypeName(uint8_t T, uint8_t Sub) {
  switch (T) {
    case QORVEL_STRING:
      return "String";
    case QORVEL_DATE:
      return "Date";
    case QORVEL_BLOB:
      return Sub == QORVEL_MEMO ? "Memo" : "BLOB";
    case QORVEL_BOOLEAN:
      return "Boolean";
    case QORVEL_SMALLINT:
      return "SmallInt";
    case QORVEL_INTEGER:
      return "Integer";
    case QORVEL_FLOAT:
      return "Float";
    case QORVEL_BCD:
      return "BCD";
    case QORVEL_BYTES:
      return "Bytes";
    case QORVEL_TIME:
      return "Time";
    case QORVEL_TIMESTAMP:
      return "Timestamp";
    case QORVEL_WORD:
      return "Word";
    case QORVEL_LARGEINT:
      return "LargeInt";
    default:
      return "Untyped";
  }
}

// Fifteen significant digits hide the last-bit noise of binary fractions: 12.34 - 2.5 prints as
// 9.84 whatever its final bits are.
inline std::string FloatText(double D) {
  char B[64];
  std::snprintf(B, sizeof B, "%.15g", D);
  return B;
}

inline std::string ValueText(const TExpToken* E) {
  const std::string Type = TypeName(E->FDataType, E->FSubType);
  // The null flag is tested before the buffer, which may still hold the bytes of an earlier value.
  if (E->FIsNull) return "NULL " + Type;
  const uint8_t* V = E->FValue;
  // Only the type of Zero matters, not its value; memcpy reads a number from the byte buffer
  // without alignment or aliasing trouble.
  auto Read = [&](auto Zero) {
    decltype(Zero) X;
    std::memcpy(&X, V, sizeof X);
    return X;
  };
  std::string S;
  switch (E->FDataType) {
    case QORVEL_STRING:
    case QORVEL_BLOB:
      S = "'" + std::string(reinterpret_cast<const char*>(V)) + "'";
      break;
    case QORVEL_BOOLEAN: {
      const uint16_t B = Read(uint16_t{});
      // Values other than 0 and 1 are shown raw, so a test expecting TRUE fails on a stored 65535.
      S = B == 1 ? "TRUE" : B == 0 ? "FALSE" : "raw " + std::to_string(B);
      break;
    }
    case QORVEL_SMALLINT:
      S = std::to_string(Read(int16_t{}));
      break;
    case QORVEL_WORD:
      S = std::to_string(Read(uint16_t{}));
      break;
    case QORVEL_INTEGER:
    case QORVEL_TIME:
      // A time is the milliseconds since midnight: 13:45:30.250 gives 49530250.
      S = std::to_string(Read(int32_t{}));
      break;
    case QORVEL_LARGEINT:
      S = std::to_string(Read(int64_t{}));
      break;
    case QORVEL_FLOAT:
    case QORVEL_TIMESTAMP:
      S = FloatText(Read(double{}));
      break;
    case QORVEL_BCD: {
      TBcd B;
      std::memcpy(&B, V, sizeof B);
      S = CurrToStr(TBCDToCurr(B), '.');
      break;
    }
    case QORVEL_DATE:
      S = AnsiDateToStr(StoredDateToDateTime(Read(int32_t{})));
      break;
    default:
      // Other types are shown as hex, cut off after sixteen bytes.
      for (int32_t I = 0; I < E->FDataSize && I < 16; ++I) {
        char B[4];
        std::snprintf(B, sizeof B, "%02x", V[I]);
        S += B;
      }
      break;
  }
  return Type + " " + S;
}

inline const TParseOptions EvalOptions{pmAllowAggregates, pmAllowExtPredicates};

// The parsed and verified tree, or nullptr with the error in Error.
inline TExpToken* Prepare(const std::string& Text, TFakeRecord& Record, std::string& Error,
                          bool TransformBooleans = false) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  TExpressionVerifier V(nullptr);
  V.FErrorCode = QORVEL_INVALIDFILTER;
  V.FErrorContext = "filter expression";
  V.SetFieldCallback(&Record, TFakeRecord::Verify);
  // Declared outside the try so that the handler can release a tree whose verification throws.
  TExpToken* T = nullptr;
  try {
    P.SetExpression(Text, 1, 1);
    P.NextToken();
    T = P.ParseExpression1(EvalOptions);
    // ParseExpression1 can return with text still unread, so anything left behind the expression
    // is refused here.
    if (!P.CheckToken(tkEnd)) {
      Error = "left over: " + P.TokenLiteralString();
      FreeExpressionTokens(T);
      return nullptr;
    }
    V.VerifyExpression(T, TransformBooleans, true);
  } catch (const EQORVELEngineError& E) {
    Error = E.ErrorMessage + " @" + std::to_string(E.ErrorLine) + ":" + std::to_string(E.ErrorColumn);
    FreeExpressionTokens(T);
    return nullptr;
  }
  return T;
}

inline std::string Evaluate(const std::string& Text, TFakeRecord& Record, uint32_t Locale = 0) {
  std::string Error;
  TExpToken* T = Prepare(Text, Record, Error);
  // Prepare has already released the tree, and its error text stands in for the result.
  if (!T) return Error;
  std::string R;
  try {
    EvaluateExpressionToken(T, nullptr, &Record, TFakeRecord::Evaluate, Locale);
    R = ValueText(T);
  } catch (const EQORVELEngineError& E) {
    R = "error " + std::to_string(E.ErrorCode) + ": " + E.ErrorMessage;
  } catch (const Exception& E) {
    R = std::string("exception: ") + E.what();
  }
  FreeExpressionTokens(T);
  return R;
}

}  // namespace qorvel::test
