// Function nodes: text, date, numeric and conditional functions, the per-row
// part of the aggregates, text search, the conversion of one node's value
// into another's type (CAST and the conditional functions), the date parts
// of EXTRACT and the call of a custom function.
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dataengine.h"
#include "expr/evaluator.h"
#include "expr/evalvalues.h"
#include "foundation/convert.h"
#include "foundation/dateutils.h"
#include "foundation/localecompare.h"
#include "foundation/platform.h"
#include "foundation/textformats.h"
#include "expr/evaltext.h"
#include "host/datetime.h"
#include "host/random.h"

namespace qorvel {

using namespace evalvalues;

namespace {

// The text of a node, the empty text for a null one.
const char* NullSafeText(TExpToken* E) { return E->FIsNull ? "" : TextOf(E); }

// Makes the node's value a text of Length bytes (plus terminator), growing
// the buffer; the size is computed in 64 bits and refused beyond the limit.
char* TextResult(TExpToken* Node, int64_t Length) {
  // Length counts the text without its terminator, so a text of 5 bytes gets a data size of 6. A
  // negative length counts as 0. The bytes themselves are left to the caller, and the pointer must
  // be taken again after any later SetDataSize on the node.
  if (Length < 0) Length = 0;
  if (Length + 1 > MaxValueSize) RaiseValueTooLarge(Node);
  Node->SetDataSize(static_cast<int32_t>(Length + 1));
  return reinterpret_cast<char*>(Node->FValue);
}

// The empty-text rule of SUBSTRING, REPLACE, TRIM, LEFT, RIGHT and REPEAT.
void NullWhenEmpty(TExpToken* Node) {
  // Looks at the first byte only, so it has to run after the result text and its terminator are in
  // place. It sets the null flag and never clears it.
  if (Node->FValue[0] == 0) Node->FIsNull = true;
}

// Flag and value are changed together because some readers look only at the value: Conditional,
// for one, reads the word of an IF condition without testing FIsNull.
void MakeNull(TExpToken* Node) {
  Node->FIsNull = true;
  ZeroValue(Node);
}

// The reusable work buffer of conversions (trees are evaluated by one
// thread at a time, each thread has its own).
std::vector<uint8_t>& WorkBuffer(size_t Size) {
  // The buffer only grows, and the next call on the same thread hands out the same bytes cleared
  // again. A caller must therefore copy its result out before another conversion starts. Only the
  // first Size bytes are zeroed; EvaluateExpression relies on that for the tail behind a short
  // value.
  thread_local std::vector<uint8_t> Buffer;
  if (Buffer.size() < Size) Buffer.resize(Size);
  std::memset(Buffer.data(), 0, Size);
  return Buffer;
}

// Casting a double outside the 64-bit range is undefined in C++, so the ends are tested first. The
// upper literal is rounded to 2^63 as a double, hence >= and not >: 2^63 itself no longer fits.
// NaN gives 0, and the fraction is cut towards zero, so -2.7 gives -2.
int64_t TruncateToInt64(double X) {
  if (std::isnan(X)) return 0;
  if (X >= 9223372036854775807.0) return INT64_MAX;
  if (X <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(X);
}

// A Float result whose floating-point error gives null.
void PutFloatOrNull(TExpToken* Node, double V) {
  // Catches both NaN and infinity: ACOS(2) is NaN and EXP(1000) overflows to infinity, and both
  // come out as null.
  if (std::isfinite(V))
    Put<double>(Node, V);
  else
    MakeNull(Node);
}

// One evaluation of one function node. Run picks the group by operator, the group evaluates the
// arguments it needs into their own nodes, and the result is written into N. The object owns none
// of its pointers and lives only for the call in EvaluateFunction.
class TFunctionWalk {
public:
  TFunctionWalk(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                uint32_t LocaleID, int32_t Depth)
      : N(Node), Rec(RecordBuffer), Client(ClientData), Callback(FieldCallback), Locale(LocaleID), D(Depth) {}

  TExpToken* Arg(int32_t I) const { return N->GetArgumentExpToken(I); }
  // Returns nullptr for an argument the node does not have, which is how optional ones such as the
  // length of SUBSTRING are recognised. Every call evaluates the argument again, so a case calls
  // it once and keeps the pointer.
  TExpToken* Eval(int32_t I) const {
    TExpToken* A = Arg(I);
    if (A) EvaluateNextToken(A, Rec, Client, Callback, Locale, D + 1);
    return A;
  }
  void Run();

private:
  void Text();
  void Numeric();
  void Conditional();
  void TextSearch();

  TExpToken* N;
  uint8_t* Rec;
  void* Client;
  pEvaluateFieldCallback Callback;
  uint32_t Locale;
  // The depth of N itself: arguments are evaluated at D + 1, and the entries of the two lists of a
  // CASE at D + 2.
  int32_t D;
};

// In each case a missing required argument returns before the node is written. Lengths and
// positions are counted in bytes of the text, not in characters of a multi-byte encoding.
void TFunctionWalk::Text() {
  switch (N->FTokenOperator) {
    case eoUPPER:
    case eoLOWER: {
      TExpToken* X = Eval(0);
      if (!X) return;
      N->CopyValue(*X);
      char* T = const_cast<char*>(TextOf(N));
      if (N->FTokenOperator == eoUPPER)
        OSUpperString(Locale, T);
      else
        OSLowerString(Locale, T);
      return;
    }
    case eoSUBSTRING: {
      TExpToken* X = Eval(0);
      TExpToken* Start = Eval(1);
      if (!X || !Start) return;
      const char* S = NullSafeText(X);
      const int64_t Length = static_cast<int64_t>(std::strlen(S));
      // Positions start at 1. For 'abcdef' from 3, Count is 6 - 3 + 1 = 4, and a wanted length of
      // 2 cuts it to 'cd'. From 9 gives -2, raised to 0, and the empty result becomes null. A
      // start below 1 is moved to 1 without shortening the wanted length, so from 0 for 2 gives
      // 'ab'.
      int64_t From = ConvertToInteger(Start->FDataType, Start->FValue);
      if (From < 1) From = 1;
      int64_t Count = Length - From + 1;
      if (TExpToken* Len = Eval(2)) {
        const int64_t Want = ConvertToInteger(Len->FDataType, Len->FValue);
        if (Want < Count) Count = Want;
      }
      if (Count < 0) Count = 0;
      // X's buffer is not the node's, so the copy never overlaps.
      const std::string Part = Count > 0 ? std::string(S + From - 1, static_cast<size_t>(Count)) : std::string();
      char* Out = TextResult(N, Count);
      std::memcpy(Out, Part.data(), Part.size());
      Out[Count] = 0;
      NullWhenEmpty(N);
      return;
    }
    // The arguments are stored as search text, replacement, text, and are evaluated from the last
    // to the first. The result's size is worked out in a first pass so that the node's buffer is
    // large enough before the second pass writes into it.
    case eoREPLACE: {
      TExpToken* Text = Eval(2);
      TExpToken* Replacement = Eval(1);
      TExpToken* Search = Eval(0);
      if (!Text || !Replacement || !Search) return;
      const char* T = NullSafeText(Text);
      const char* R = NullSafeText(Replacement);
      const char* S = NullSafeText(Search);
      const int64_t Size = evaltext::ReplaceSize(S, R, T);
      char* Out = TextResult(N, Size);
      evaltext::Replace(S, R, T, Out);
      NullWhenEmpty(N);
      return;
    }
    case eoPOS:
    case eoOCCURS: {
      TExpToken* Sub = Eval(0);
      TExpToken* Text = Eval(1);
      if (!Sub || !Text) return;
      // A null text gives 0 and not null. A null search text is taken as the empty text.
      int32_t V = 0;
      if (!Text->FIsNull)
        V = N->FTokenOperator == eoPOS ? evaltext::Pos(NullSafeText(Sub), TextOf(Text))
                                       : evaltext::Occurs(NullSafeText(Sub), TextOf(Text));
      Put<int32_t>(N, V);
      return;
    }
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH: {
      TExpToken* Trim = Arg(0);
      // Argument 0 holds the character to trim and argument 1 the text; only the first byte of
      // argument 0 counts.
      if (!Trim || !Arg(1)) return;
      // A constant holds its character already; anything else is evaluated.
      if (Trim->FTokenType != etCONST) Eval(0);
      const char Ch = static_cast<char>(Trim->FValue[0]);
      TExpToken* X = Eval(1);
      N->CopyValue(*X);
      // The trim routines work in place on the node's text, so a null value is first made a proper
      // empty text. NullWhenEmpty then keeps the result null.
      if (N->FIsNull) N->FValue[0] = 0;
      char* T = const_cast<char*>(TextOf(N));
      if (N->FTokenOperator == eoTRIMLEADING)
        evaltext::TrimLeft(T, Ch);
      else if (N->FTokenOperator == eoTRIMTRAILING)
        evaltext::TrimRight(T, Ch);
      else
        evaltext::TrimBoth(T, Ch);
      NullWhenEmpty(N);
      return;
    }
    case eoLENGTH: {
      TExpToken* X = Eval(0);
      if (!X) return;
      // The length of null is 0, not null.
      Put<int32_t>(N, X->FIsNull ? 0 : static_cast<int32_t>(TextLength(X)));
      return;
    }
    case eoLEFT:
    case eoRIGHT: {
      TExpToken* X = Eval(0);
      TExpToken* Count = Eval(1);
      if (!X || !Count) return;
      const char* S = NullSafeText(X);
      const int64_t Length = static_cast<int64_t>(std::strlen(S));
      // For 'hello', LEFT 3 takes 'hel', and RIGHT 3 starts at byte 5 - 3 = 2 and takes 'llo'.
      // LEFT 9 gives the whole text. A count of 0 or less gives the empty text, which ends as
      // null.
      int64_t Want = ConvertToInteger(Count->FDataType, Count->FValue);
      if (Want < 0) Want = 0;
      int64_t Take = Want < Length ? Want : Length;
      // RIGHT of more characters than the text has is the empty text.
      if (N->FTokenOperator == eoRIGHT && Want > Length) Take = 0;
      const std::string Part = N->FTokenOperator == eoLEFT
                                   ? std::string(S, static_cast<size_t>(Take))
                                   : std::string(S + (Length - Take), static_cast<size_t>(Take));
      char* Out = TextResult(N, Take);
      std::memcpy(Out, Part.data(), Part.size());
      Out[Take] = 0;
      NullWhenEmpty(N);
      return;
    }
    case eoREPEAT: {
      TExpToken* X = Eval(0);
      TExpToken* Count = Eval(1);
      if (!X || !Count) return;
      const std::string S = NullSafeText(X);
      // Read as 64 bits so that a count beyond 32 bits is still seen as such and raises the error.
      // A negative count within the range repeats nothing and gives null.
      int64_t Times = ReadInteger(Count->FDataType, Count->FValue);
      if (!Count->FIsNull && (Times < INT32_MIN || Times > INT32_MAX)) RaiseEvaluationError(Count, RepeatCountMessage);
      if (Times < 0) Times = 0;
      const int64_t Length = static_cast<int64_t>(S.size());
      // Dividing the limit avoids multiplying first, and the 1 taken off leaves room for the
      // terminator. With a limit of 10 and a text of 3 bytes, (10 - 1) / 3 allows 3 repeats: 9
      // bytes and the terminator. The test on Length also keeps an empty text from dividing by
      // zero.
      if (Length > 0 && Times > (MaxValueSize - 1) / Length) RaiseValueTooLarge(N);
      char* Out = TextResult(N, Length * Times);
      for (int64_t I = 0; I < Times; ++I) std::memcpy(Out + I * Length, S.data(), S.size());
      Out[Length * Times] = 0;
      NullWhenEmpty(N);
      return;
    }
    case eoCONCAT: {
      TExpToken* A = Eval(0);
      TExpToken* B = Eval(1);
      if (!A || !B) return;
      // Both data sizes count a terminator and the result needs just one: 'ab' and 'cd' have size
      // 3 each, and 3 + 3 - 1 = 5 holds 'abcd' with its end. The node must have this size before
      // the addition writes into it.
      const int64_t Size = static_cast<int64_t>(A->FDataSize) + B->FDataSize - 1;
      if (Size > MaxValueSize) RaiseValueTooLarge(N);
      N->SetDataSize(static_cast<int32_t>(Size < 1 ? 1 : Size));
      N->FDataDecimals = 0;
      EvaluateBinary(eoADD, A, B, N, Locale);
      return;
    }
    default:
      return;
  }
}

void TFunctionWalk::Numeric() {
  const TExpOperator Op = N->FTokenOperator;
  // PI has no argument, so it is answered before the common evaluation of argument 0 below, which
  // returns at once when that argument is absent. RAND is handled here too because it accepts a
  // missing or null range.
  if (Op == eoPI) {
    Put<double>(N, 3.141592653589793);
    return;
  }
  if (Op == eoRAND) {
    TExpToken* Range = Eval(0);
    if (!Range || Range->FIsNull) {
      // 53 random bits from two draws of the generator.
      const uint64_t High = static_cast<uint64_t>(Random(1 << 26));
      const uint64_t Low = static_cast<uint64_t>(Random(1 << 27));
      // High fills bits 27 to 52 and Low bits 0 to 26. The divisor is 2^53, so the result runs
      // from 0 up to but not including 1, and every such value is exact in a double.
      Put<double>(N, static_cast<double>((High << 27) | Low) / 9007199254740992.0);
    } else {
      Put<double>(N, static_cast<double>(Random(ConvertToInteger(Range->FDataType, Range->FValue))));
    }
    return;
  }
  TExpToken* X = Eval(0);
  if (!X) return;
  // Leaves before the null tests and the conversion to double, so null operands and the choice of
  // number type are up to EvaluateBinary, as for the binary operator.
  if (Op == eoMOD) {
    TExpToken* Y = Eval(1);
    if (Y) EvaluateBinary(eoMOD, X, Y, N, Locale);
    return;
  }
  TExpToken* Y = nullptr;
  // Only these two functions use Y. Nulls of both operands are settled before the switch, so the
  // cases below need not test FIsNull of X or Y.
  if (Op == eoATAN2 || Op == eoPOWER) {
    Y = Eval(1);
    if (!Y) return;
    if (Y->FIsNull) {
      MakeNull(N);
      return;
    }
  }
  if (X->FIsNull) {
    MakeNull(N);
    return;
  }
  // The functions computed in floating point use V. ABS, ROUND and TRUNCATE read X in its own type
  // instead, because a 64-bit integer above 2^53 may lose its last digits in a double.
  const double V = ConvertToExtended(X->FDataType, X->FValue);
  switch (Op) {
    case eoABS:
      switch (X->FDataType) {
        case QORVEL_SMALLINT: {
          const int16_t A = Get<int16_t>(X);
          // The smallest negative value has no positive partner in its signed type, so the sign is
          // changed in unsigned arithmetic: -32768 becomes 32768, which fits 16 unsigned bits. The
          // 32-bit and 64-bit cases below do the same in their widths.
          Put<uint16_t>(N, A < 0 ? static_cast<uint16_t>(0u - static_cast<uint16_t>(A)) : static_cast<uint16_t>(A));
          break;
        }
        case QORVEL_INTEGER: {
          const int32_t A = Get<int32_t>(X);
          Put<uint32_t>(N, A < 0 ? 0u - static_cast<uint32_t>(A) : static_cast<uint32_t>(A));
          break;
        }
        case QORVEL_LARGEINT: {
          const int64_t A = Get<int64_t>(X);
          Put<uint64_t>(N, A < 0 ? 0u - static_cast<uint64_t>(A) : static_cast<uint64_t>(A));
          break;
        }
        case QORVEL_FLOAT:
          Put<double>(N, std::fabs(GetFloat(X)));
          break;
        case QORVEL_BCD: {
          const Currency C = GetCurrency(X);
          PutCurrency(N, C < 0 ? static_cast<Currency>(0u - static_cast<uint64_t>(C)) : C, X->FDataDecimals);
          break;
        }
        case QORVEL_WORD:
          Put<uint16_t>(N, Get<uint16_t>(X));
          break;
        default:
          break;
      }
      return;
    case eoROUND:
    case eoTRUNCATE: {
      // Without a second argument the value is rounded or cut to a whole number.
      uint8_t Decimals = 0;
      if (TExpToken* Dec = Eval(1)) Decimals = static_cast<uint8_t>(ConvertToInteger(Dec->FDataType, Dec->FValue));
      const bool Round = Op == eoROUND;
      if (X->FDataType == QORVEL_FLOAT) {
        PutFloat(N, Round ? RoundFloat(GetFloat(X), Decimals) : TruncateFloat(GetFloat(X), Decimals));
      } else if (X->FDataType == QORVEL_BCD) {
        const Currency C = GetCurrency(X);
        // Rounding changes the digits but not the declared scale: the result keeps X's number of
        // decimals.
        PutCurrency(N, Round ? RoundCurr(C, Decimals) : TruncateCurr(C, Decimals), X->FDataDecimals);
      } else {
        // The remaining types take over the value bytes unchanged, as whole numbers have no
        // fraction to round; eight bytes cover the widest of them.
        std::memcpy(N->FValue, X->FValue, 8);
      }
      return;
    }
    case eoACOS:
      PutFloatOrNull(N, std::acos(V));
      return;
    case eoASIN:
      PutFloatOrNull(N, std::asin(V));
      return;
    case eoCOT:
      // NAN is passed on purpose to reach the null branch of PutFloatOrNull, so COT(0) is null.
      // LOG and LOG10 do the same for zero and negative numbers.
      PutFloatOrNull(N, V == 0 ? NAN : 1.0 / std::tan(V));
      return;
    case eoEXP:
      PutFloatOrNull(N, std::exp(V));
      return;
    case eoLOG:
      PutFloatOrNull(N, V <= 0 ? NAN : std::log(V));
      return;
    case eoLOG10:
      PutFloatOrNull(N, V <= 0 ? NAN : std::log10(V));
      return;
    case eoATAN:
      PutFloat(N, std::atan(V));
      return;
    case eoCOS:
      PutFloat(N, std::cos(V));
      return;
    case eoSIN:
      PutFloat(N, std::sin(V));
      return;
    case eoTAN:
      PutFloat(N, std::tan(V));
      return;
    case eoSQRT:
      PutFloat(N, std::sqrt(V));
      return;
    case eoDEGREES:
      PutFloat(N, V * 180.0 / 3.141592653589793);
      return;
    case eoRADIANS:
      PutFloat(N, V * 3.141592653589793 / 180.0);
      return;
    case eoATAN2:
      PutFloat(N, std::atan2(V, ConvertToExtended(Y->FDataType, Y->FValue)));
      return;
    case eoPOWER:
      PutFloat(N, std::pow(V, ConvertToExtended(Y->FDataType, Y->FValue)));
      return;
    case eoCEILING:
    case eoFLOOR:
      // Values past the 64-bit range are stored at its ends.
      Put<int64_t>(N, TruncateToInt64(Op == eoCEILING ? std::ceil(V) : std::floor(V)));
      return;
    case eoSIGN:
      Put<int32_t>(N, V > 0 ? 1 : (V < 0 ? -1 : 0));
      return;
    case eoMSECSYEARS:
    case eoMSECSDAYS:
    case eoMSECSHOURS:
    case eoMSECSMINS:
    case eoMSECSSECS:
    case eoMSECSMSECS: {
      const int64_t MSecs = TruncateToInt64(V);
      int64_t R = 0;
      switch (Op) {
        case eoMSECSYEARS:
          R = GetYearsFromMilliseconds(MSecs);
          break;
        case eoMSECSDAYS:
          R = GetDaysFromMilliseconds(MSecs);
          break;
        case eoMSECSHOURS:
          R = GetHoursFromMilliseconds(MSecs);
          break;
        case eoMSECSMINS:
          R = GetMinutesFromMilliseconds(MSecs);
          break;
        case eoMSECSSECS:
          R = GetSecondsFromMilliseconds(MSecs);
          break;
        default:
          R = GetMilliSecondsFromMilliseconds(MSecs);
          break;
      }
      // Going through unsigned types keeps the low 32 bits of the 64-bit count.
      Put<int32_t>(N, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(R))));
      return;
    }
    default:
      return;
  }
}

// Only the branch that is chosen gets evaluated, so an error or a costly part in the other branch
// has no effect. Except in NULLIF, the chosen value passes through EvaluateExpression and so
// arrives in N's type, whatever the type of the branch.
void TFunctionWalk::Conditional() {
  auto Take = [&](int32_t I) {
    if (TExpToken* A = Eval(I)) EvaluateExpression(N, A);
  };
  switch (N->FTokenOperator) {
    case eoIF: {
      TExpToken* C = Eval(0);
      if (!C) return;
      Take(Get<uint16_t>(C) != 0 ? 1 : 2);
      return;
    }
    case eoIFNULL: {
      TExpToken* X = Eval(0);
      if (!X) return;
      // The three arguments are the tested value, the result when it is null and the result when
      // it is not.
      Take(X->FIsNull ? 1 : 2);
      return;
    }
    case eoCOALESCE:
      // Stops at the first argument that is not null; the ones behind it are not evaluated for
      // this row.
      for (int32_t I = 0; I < N->ArgumentCount(); ++I) {
        TExpToken* A = Eval(I);
        if (A && !A->FIsNull) {
          EvaluateExpression(N, A);
          return;
        }
      }
      MakeNull(N);
      return;
    case eoNULLIF: {
      TExpToken* A = Eval(0);
      TExpToken* B = Eval(1);
      // The third argument is a helper node that receives the outcome of the comparison, so N is
      // written only once the outcome is known: null when A equals B, otherwise A's value.
      TExpToken* Work = Arg(2);
      if (!A || !B || !Work) return;
      EvaluateBinary(eoEQ, A, B, Work, Locale);
      if (Get<uint16_t>(Work) != 0)
        MakeNull(N);
      else
        N->CopyValue(*A);
      return;
    }
    // Argument 0 lists the conditions and argument 1 the results, paired by index, with ELSE as
    // one more result at the end. With two conditions, results 0 and 1 belong to them and index 2
    // is ELSE. The two list nodes are not passed to Eval, since evaluating a list node runs all
    // its entries, while here the first true condition must end the work.
    case eoCASE: {
      TExpToken* Options = Arg(0);
      TExpToken* Results = Arg(1);
      if (!Options || !Results) return;
      const int32_t Count = Options->ArgumentCount();
      for (int32_t I = 0; I < Count; ++I) {
        TExpToken* C = Options->GetArgumentExpToken(I);
        if (!C) continue;
        EvaluateNextToken(C, Rec, Client, Callback, Locale, D + 2);
        if (Get<uint16_t>(C) != 0) {
          if (TExpToken* R = Results->GetArgumentExpToken(I)) {
            EvaluateNextToken(R, Rec, Client, Callback, Locale, D + 2);
            EvaluateExpression(N, R);
          }
          return;
        }
      }
      if (TExpToken* Else = Results->GetArgumentExpToken(Count)) {
        EvaluateNextToken(Else, Rec, Client, Callback, Locale, D + 2);
        EvaluateExpression(N, Else);
      } else {
        MakeNull(N);
      }
      return;
    }
    default:
      return;
  }
}

void TFunctionWalk::TextSearch() {
  TExpToken* Search = Eval(0);
  TExpToken* Column = Eval(1);
  if (!Search || !Column) return;
  // The search is done by the column's data source, as it knows the field by number and name. An
  // argument without such a source gives false for the search and 0 for the count.
  auto* Source = dynamic_cast<TExpressionDataSource*>(Column->FDataSource);
  const bool IsSearch = N->FTokenOperator == eoTEXTSEARCH;
  if (!Source) {
    if (IsSearch)
      PutBool(N, false);
    else
      Put<int32_t>(N, 0);
    return;
  }
  const char* S = NullSafeText(Search);
  const char* T = NullSafeText(Column);
  const int32_t SearchLength = static_cast<int32_t>(std::strlen(S));
  if (IsSearch)
    PutBool(N, Source->TextSearch(Column->FFieldNumber, Column->FFieldName, S, SearchLength, T,
                                  Column->FDataSize - 1));
  else
    Put<int32_t>(N, Source->TextOccurs(Column->FFieldNumber, Column->FFieldName, S, SearchLength, T,
                                       static_cast<int32_t>(std::strlen(T))));
}

// Groups the operators by the method that computes them; the few short ones are done in place. An
// operator added to a group's switch must be listed here as well, or the node stays unchanged.
void TFunctionWalk::Run() {
  switch (N->FTokenOperator) {
    case eoUPPER:
    case eoLOWER:
    case eoSUBSTRING:
    case eoREPLACE:
    case eoPOS:
    case eoOCCURS:
    case eoTRIMLEADING:
    case eoTRIMTRAILING:
    case eoTRIMBOTH:
    case eoLENGTH:
    case eoLEFT:
    case eoRIGHT:
    case eoREPEAT:
    case eoCONCAT:
      Text();
      return;
    case eoCAST:
      // The type to cast to is the one N already declares, so CAST needs only the one argument.
      if (TExpToken* X = Eval(0)) EvaluateExpression(N, X);
      return;
    case eoEXTRACTYEAR:
    case eoEXTRACTMONTH:
    case eoEXTRACTWEEK:
    case eoEXTRACTDAY:
    case eoEXTRACTDAYOFWEEK:
    case eoEXTRACTDAYOFYEAR:
    case eoEXTRACTHOUR:
    case eoEXTRACTMINUTE:
    case eoEXTRACTSECOND:
    case eoEXTRACTMSECOND:
      if (TExpToken* X = Eval(0)) EvaluateExtract(X, N);
      return;
    case eoCURDATE:
      // The clock is read at each evaluation, so a tree walked once per row can see the value
      // change between rows unless the node was folded to a constant beforehand.
      Put<int32_t>(N, DateTimeToStoredDate(Now()));
      return;
    case eoCURTIME:
      Put<int32_t>(N, DateTimeToStoredTime(Now()));
      return;
    case eoCURTIMESTAMP:
      Put<double>(N, DateTimeToStoredTimeStamp(Now()));
      return;
    case eoCURGUID: {
      const std::string G = OSCreateGUIDString();
      char* Out = TextResult(N, static_cast<int64_t>(G.size()));
      // The extra byte copies the terminator that c_str guarantees.
      std::memcpy(Out, G.c_str(), G.size() + 1);
      return;
    }
    case eoIF:
    case eoIFNULL:
    case eoCOALESCE:
    case eoNULLIF:
    case eoCASE:
      Conditional();
      return;
    case eoCASEOPTION:
    case eoCASERESULT:
      for (int32_t I = 0; I < N->ArgumentCount(); ++I) Eval(I);
      return;
    case eoSUM:
    case eoRUNSUM:
    case eoCOUNT:
    case eoMIN:
    case eoMAX:
    case eoAVG:
    case eoSTDDEV:
    case eoLIST: {
      // Nothing is accumulated here: the row's argument value is only passed up into the node.
      // COUNT without an argument leaves the node as it is. LIST also evaluates its second
      // argument, whose value stays in that argument's own node.
      TExpToken* X = Eval(0);
      if (X) N->CopyValue(*X);
      if (N->FTokenOperator == eoLIST) Eval(1);
      return;
    }
    case eoTEXTSEARCH:
    case eoTEXTOCCURS:
      TextSearch();
      return;
    case eoLASTAUTOINC:
    case eoIDENTCURRENT: {
      auto* Source = dynamic_cast<TExpressionDataSource*>(N->FDataSource);
      Put<int32_t>(N, Source ? Source->GetLastAutoIncID() : 0);
      return;
    }
    case eoCUSTOMFUNC:
      // Passes D unchanged, because EvaluateCustomFunction adds the 1 for the arguments itself.
      EvaluateCustomFunction(N, Rec, Client, Callback, Locale, D);
      return;
    case eoABS:
    case eoROUND:
    case eoMOD:
    case eoACOS:
    case eoASIN:
    case eoATAN:
    case eoATAN2:
    case eoCEILING:
    case eoCOS:
    case eoCOT:
    case eoDEGREES:
    case eoEXP:
    case eoFLOOR:
    case eoLOG:
    case eoLOG10:
    case eoPI:
    case eoPOWER:
    case eoRADIANS:
    case eoRAND:
    case eoSIGN:
    case eoSIN:
    case eoSQRT:
    case eoTAN:
    case eoTRUNCATE:
    case eoMSECSYEARS:
    case eoMSECSDAYS:
    case eoMSECSHOURS:
    case eoMSECSMINS:
    case eoMSECSSECS:
    case eoMSECSMSECS:
      Numeric();
      return;
    default:
      return;
  }
}

}  // namespace

void EvaluateFunction(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData, pEvaluateFieldCallback FieldCallback,
                      uint32_t LocaleID, int32_t Depth) {
  TFunctionWalk(Node, RecordBuffer, ClientData, FieldCallback, LocaleID, Depth).Run();
}

// Converts Source's value into the type, size and decimals Target declares. There are three ways:
// null, anything with a BLOB on either side, which moves raw bytes, and the rest, which goes
// through the work buffer. A value that cannot be converted becomes null and raises no error.
void EvaluateExpression(TExpToken* Target, TExpToken* Source) {
  if (Source->FIsNull) {
    Target->FIsNull = true;
    if (Target->FDataType == QORVEL_BLOB) Target->SetDataSize(1);
    ZeroValue(Target);
    return;
  }
  // A declared size may be larger than the buffer behind it, so the smaller of the two bounds what
  // is read from Source.
  const int32_t SourceSize = Source->FDataSize < Source->FValueBufferSize ? Source->FDataSize : Source->FValueBufferSize;
  if (Source->FDataType == QORVEL_BLOB || Target->FDataType == QORVEL_BLOB) {
    if (Target->FDataType == QORVEL_STRING) {
      const int32_t Size = Target->FDataSize;
      if (Size <= 0) return;
      Target->ResizeValueBuffer(Size);  // the size was only declared
      // The BLOB is cut or padded with zeros to the declared size, and the last byte always ends
      // the text: 10 bytes into a size of 6 keep the first 5.
      const int32_t N = SourceSize < Size ? SourceSize : Size;
      if (N > 0) std::memmove(Target->FValue, Source->FValue, static_cast<size_t>(N));
      if (N < Size) std::memset(Target->FValue + N, 0, static_cast<size_t>(Size - N));
      Target->FValue[Size - 1] = 0;
    } else {
      int64_t Size = SourceSize;
      const bool Memo = Target->FDataType == QORVEL_BLOB && Target->FSubType == QORVEL_MEMO;
      // A memo must end with a zero byte. Text already counts its terminator, but a BLOB of
      // another sub-type does not, so it gets one byte more: 10 bytes become 11 and the last one
      // is set to zero. Without the extra byte the terminator would overwrite data.
      if (Source->FDataType != QORVEL_STRING && Source->FSubType != Target->FSubType && Memo) ++Size;
      if (Size > MaxValueSize) RaiseValueTooLarge(Target);
      Target->SetDataSize(static_cast<int32_t>(Size));
      if (SourceSize > 0) std::memmove(Target->FValue, Source->FValue, static_cast<size_t>(SourceSize));
      if (Memo && Size > 0) Target->FValue[Size - 1] = 0;
    }
  } else {
    // The work buffer holds the larger of both values and any text a
    // conversion writes (a number or a date as text stays far below 513).
    const int32_t TargetSize = Target->FDataSize;
    size_t Room = 514;
    if (static_cast<size_t>(SourceSize) + 1 > Room) Room = static_cast<size_t>(SourceSize) + 1;
    if (TargetSize > 0 && static_cast<size_t>(TargetSize) + 1 > Room) Room = static_cast<size_t>(TargetSize) + 1;
    std::vector<uint8_t>& Work = WorkBuffer(Room);
    // ConvertExpression is given a single buffer that holds the source on entry and the result on
    // return. Working on a copy keeps Source's own value intact.
    if (SourceSize > 0) std::memcpy(Work.data(), Source->FValue, static_cast<size_t>(SourceSize));
    bool Ok = false;
    if (Source->FDataType == QORVEL_STRING && Target->FDataType == QORVEL_STRING) {
      Ok = true;  // text to text: cut to the target's length below
    } else if (SourceSize <= 65535 && TargetSize <= 65535 && TargetSize >= 0) {
      try {
        Ok = ConvertExpression(Source->FDataType, static_cast<uint16_t>(SourceSize), Source->FDataDecimals,
                               Target->FDataType, static_cast<uint16_t>(TargetSize), Target->FDataDecimals,
                               Work.data());
      } catch (const EConvertError&) {
        Ok = false;  // text that does not parse gives null
      } catch (const EOverflow&) {
        Ok = false;
      }
    }
    if (!Ok) {
      MakeNull(Target);
      return;
    }
    if (TargetSize > 0) {
      Target->ResizeValueBuffer(TargetSize);  // the size was only declared
      // Room is larger than TargetSize, so the copy stays within the buffer, and the zeros of
      // WorkBuffer pad a shorter text. A longer one is cut by the final zero: 'hello world' into a
      // size of 6 becomes 'hello'.
      std::memcpy(Target->FValue, Work.data(), static_cast<size_t>(TargetSize));
      if (Target->FDataType == QORVEL_STRING) Target->FValue[TargetSize - 1] = 0;
    }
  }
  if (Target->FDataType == QORVEL_BOOLEAN) Put<uint16_t>(Target, VerifyWordBool(Get<uint16_t>(Target)));
}

// Target's operator chooses the part. A part the source type does not have is 0 and not null: the
// hour of a DATE and the year of a TIME are both 0.
void EvaluateExtract(TExpToken* Source, TExpToken* Target) {
  if (Source->FIsNull) {
    Target->FIsNull = true;
    ZeroValue(Target);
    return;
  }
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
  int32_t Week = 0, DayOfWeek = 0, DayOfYear = 0;
  bool HasDate = false, HasTime = false;
  TDateTime Value = 0;
  switch (Source->FDataType) {
    case QORVEL_DATE:
      Value = StoredDateToDateTime(Get<int32_t>(Source));
      HasDate = true;
      break;
    case QORVEL_TIME:
      Value = StoredTimeToDateTime(Get<int32_t>(Source));
      HasTime = true;
      break;
    case QORVEL_TIMESTAMP: {
      int32_t D = 0, M = 0;
      // A time stamp that cannot be split leaves both flags false, so every part of it is 0.
      if (SplitStoredTimeStamp(GetFloat(Source), D, M)) {
        Value = StoredDateToDateTime(D) + StoredTimeToDateTime(M);
        HasDate = HasTime = true;
      }
      break;
    }
    default:
      break;
  }
  if (HasDate) {
    DecodeDate(Value, Year, Month, Day);
    Week = ISOWeekNumber(Value);
    DayOfWeek = ISODayOfWeek(Value);
    DayOfYear = ISODayOfYear(Value);
  }
  if (HasTime) DecodeTime(Value, Hour, Minute, Second, MSec);
  int32_t Part = 0;
  switch (Target->FTokenOperator) {
    case eoEXTRACTYEAR:
      Part = Year;
      break;
    case eoEXTRACTMONTH:
      Part = Month;
      break;
    case eoEXTRACTWEEK:
      Part = Week;
      break;
    case eoEXTRACTDAY:
      Part = Day;
      break;
    case eoEXTRACTDAYOFWEEK:
      Part = DayOfWeek;
      break;
    case eoEXTRACTDAYOFYEAR:
      Part = DayOfYear;
      break;
    case eoEXTRACTHOUR:
      Part = Hour;
      break;
    case eoEXTRACTMINUTE:
      Part = Minute;
      break;
    case eoEXTRACTSECOND:
      Part = Second;
      break;
    case eoEXTRACTMSECOND:
      Part = MSec;
      break;
    default:
      break;
  }
  Put<int32_t>(Target, Part);
}

// Calls an application function through the engine. The arguments are evaluated, laid out as a
// small record with one field definition each, and the returned buffer is copied into the node.
// Errors while evaluating the arguments reach the caller, since that loop stands before the try
// block; failures after that give null.
void EvaluateCustomFunction(TExpToken* Node, uint8_t* RecordBuffer, void* ClientData,
                            pEvaluateFieldCallback FieldCallback, uint32_t LocaleID, int32_t Depth) {
  // The definition is looked up by name once and then kept in the node, so later rows skip the
  // search. A failed lookup is repeated at the next evaluation.
  if (!Node->FFunctionDefinition)
    Node->FFunctionDefinition = DataEngine()->GetFunctionDefinitionByName(Node->FTokenLiteral);
  const TFunctionDefinition* Definition = Node->FFunctionDefinition;
  // A function unregistered since the tree was verified gives null.
  if (!Definition) {
    MakeNull(Node);
    return;
  }
  // The smaller of the declared and the given number of arguments is passed, and at most 64.
  int32_t Count = Definition->ParamCount;
  if (Count > Node->ArgumentCount()) Count = Node->ArgumentCount();
  if (Count > 64) Count = 64;
  for (int32_t I = 0; I < Count; ++I)
    EvaluateNextToken(Node->GetArgumentExpToken(I), RecordBuffer, ClientData, FieldCallback, LocaleID, Depth + 1);

  std::vector<std::unique_ptr<TFieldDefinition>> Definitions;
  const TFieldDefinition* References[1024] = {};
  std::vector<uint8_t> Record;
  try {
    size_t RecordSize = 0;
    for (int32_t I = 0; I < Count; ++I) {
      const TExpToken* A = Node->GetArgumentExpToken(I);
      // Each parameter takes one flag byte and then its value. An integer of 4 bytes and a text of
      // 21 have their flags at 0 and 5, their values at 1 and 6, and need 27 bytes in all. The
      // loop that fills the record must advance Offset by the same sums.
      RecordSize += static_cast<size_t>(A ? A->GetParamDataSize() : 0) + 1;
    }
    // The zero fill means that a parameter nobody writes reads as null, with flag 0. At least one
    // byte is kept so that a call without parameters still passes a valid pointer.
    Record.assign(RecordSize == 0 ? 1 : RecordSize, 0);
    // Columns are named after their table when the function node has a data
    // source, after their source alias otherwise.
    const bool NodeHasSource = Node->FDataSource != nullptr;
    size_t Offset = 0;
    for (int32_t I = 1; I <= Count; ++I) {
      const TExpToken* A = Node->GetArgumentExpToken(I - 1);
      auto F = std::make_unique<TFieldDefinition>();
      const std::string Number = std::to_string(I);
      std::string Name;
      if (A && A->FTokenType == etFIELD) {
        std::string Table = A->FSourceAlias;
        if (NodeHasSource)
          if (auto* ColumnSource = dynamic_cast<TExpressionDataSource*>(A->FDataSource))
            Table = ColumnSource->DataSourceTableName();
        // The position at the end tells apart the same column passed twice: City of alias C as
        // second parameter is C_City_2. The name is cut to 60 characters below.
        Name = Table + "_" + A->FFieldName + "_" + Number;
      } else {
        Name = "Param_" + Number;
      }
      F->FieldNum = static_cast<uint16_t>(I);
      F->FieldName = std::string_view(Name).substr(0, 60);
      const int32_t Size = A ? A->GetParamDataSize() : 0;
      F->DataType = A ? A->GetParamDataType() : 0;
      F->SubType = A ? A->GetParamSubType() : 0;
      F->DataSize = static_cast<uint16_t>(Size);
      F->DataDecimals = A ? A->FDataDecimals : 0;
      F->Offset = static_cast<uint16_t>(Offset);
      if (A && Size > 0) {
        uint8_t* Value = Record.data() + Offset + 1;
        A->GetParamData(Value);
        bool HasValue = !A->FIsNull;
        // FIXEDCHAR text is left out of the trimming: it keeps its blanks, and even a blank one
        // counts as a value.
        if (HasValue && F->DataType == QORVEL_STRING && F->SubType != QORVEL_FIXEDCHAR) {
          // Trailing blanks go; a text of blanks only, or empty, is null.
          char* Text = reinterpret_cast<char*>(Value);
          size_t L = strnlen(Text, static_cast<size_t>(Size));
          while (L > 0 && Text[L - 1] == ' ') Text[--L] = 0;
          HasValue = L > 0;
        }
        Record[Offset] = HasValue ? 1 : 0;
      }
      // The definitions are held by unique_ptr, so these raw pointers stay valid while the vector
      // grows. They must not be used after this block, where Definitions lives no longer than the
      // call.
      References[I - 1] = F.get();
      Definitions.push_back(std::move(F));
      Offset += static_cast<size_t>(Size) + 1;
    }
    std::string Name = Node->FTokenLiteral;
    // The handler receives the name in capitals, so it can compare without regard to how the
    // expression spelled it. Only the letters a to z are changed.
    for (char& C : Name)
      if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    int32_t ResultSize = 0;
    void* ResultBuffer = nullptr;
    DataEngine()->CustomFunction(Name, static_cast<uint16_t>(Count), References, Record.data(), Node->FDataType,
                                 Node->FSubType, ResultSize, ResultBuffer);
    // The result buffer belongs to this function once the call returns and is released with
    // DeAllocMem on this path as well as after the copy. No buffer, or a negative size, means a
    // null result.
    if (!ResultBuffer || ResultSize < 0) {
      if (ResultBuffer) DeAllocMem(ResultBuffer);
      MakeNull(Node);
      return;
    }
    Node->SetDataSize(ResultSize);
    if (ResultSize > 0) std::memcpy(Node->FValue, ResultBuffer, static_cast<size_t>(ResultSize));
    DeAllocMem(ResultBuffer);
  } catch (...) {
    // A failing custom function, the application's handler included, is null.
    MakeNull(Node);
  }
}

}  // namespace qorvel
