// The packed token form: exact bytes of small trees, round trips of every
// node kind, the old numbering of node kinds, and the reader's refusal of
// damaged or unfit buffers.
#include "expr/packedtokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/parser.h"
#include "foundation/datatypes.h"
#include "treeprint.h"

namespace qorvel {
namespace {

using test::PrintTree;

// Checks that an expression tree survives being packed into bytes and read back, and that unfit
// bytes are refused. ParseText builds a tree, PackTree turns it into a buffer, and an unpack
// function rebuilds it for SameTree to compare. TRecord writes the same format independently,
// which lets tests compare exact bytes or spoil a single item. UnpackError runs the checked reader
// and gives back "accepted" or the error text. Filter and SQL are the two option sets that decide
// which constructs the checked reader lets through.
const TParseOptions Filter{pmAllowExtPredicates};
// The wide set is the default of ParseText, so tests can build trees, such as SUM(a), that the
// Filter set then refuses.
const TParseOptions SQL{pmAllowAggregates,  pmAllowAllFields,  pmAllowExtPredicates,
                        pmAllowParameters, pmAllowSubSelects, pmAllowTableQualifier};

TExpToken* ParseText(const std::string& Text, TParseOptions O = SQL) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Text, 1, 1);
  // ParseExpression1 starts from the current token, so the first one must be loaded before the
  // call.
  P.NextToken();
  return P.ParseExpression1(O);
}

// Owns one tree and frees all of it when the scope ends, also when an ASSERT returns early. Do not
// copy a TTree, since both copies would free the same nodes.
struct TTree {
  TExpToken* Root = nullptr;
  explicit TTree(TExpToken* R = nullptr) : Root(R) {}
  ~TTree() { FreeExpressionTokens(Root); }
};

std::vector<uint8_t> PackTree(TExpToken* Root) {
  std::vector<uint8_t> B;
  const int32_t Size = PackExpressionTokens(Root, B);
  EXPECT_EQ(Size, static_cast<int32_t>(B.size()));
  return B;
}

// Literals, field numbers and the optimise level are not looked at by the
// tree comparison; this compares them too.
bool SameTree(const TExpToken* A, const TExpToken* B) {
  // Two absent children match; one absent child against a present one does not.
  if (!A || !B) return A == B;
  // The order of the parameters matters: B is the unpacked tree, and its nodes must have no parent
  // link. A is the original, whose links are not looked at.
  if (A->FTokenLiteral != B->FTokenLiteral || A->FFieldNumber != B->FFieldNumber ||
      A->FOptimizeLevel != B->FOptimizeLevel || A->FFieldName != B->FFieldName || B->FUpperExpToken)
    return false;
  if (!SameTree(A->FLeftExpToken, B->FLeftExpToken) || !SameTree(A->FRightExpToken, B->FRightExpToken)) return false;
  // The counts must agree before the loop, which uses A's count to index B's arguments as well.
  if (A->ArgumentCount() != B->ArgumentCount()) return false;
  for (int32_t I = 0; I < A->ArgumentCount(); ++I)
    if (!SameTree(A->GetArgumentExpToken(I), B->GetArgumentExpToken(I))) return false;
  return A->Compare(*B);
}

// Appends one item: a 4-byte length in the machine's own byte order, then N bytes of data. A
// one-byte flag therefore takes five bytes.
void Put(std::vector<uint8_t>& B, const void* Data, int32_t N) {
  const size_t At = B.size();
  B.resize(At + 4 + static_cast<size_t>(N));
  std::memcpy(B.data() + At, &N, 4);
  // An empty vector may hand over a null pointer, and memcpy must not get one even for zero bytes.
  if (N) std::memcpy(B.data() + At + 4, Data, static_cast<size_t>(N));
}

// One record written item by item, the way the format lays it out.
struct TRecord {
  std::string Literal, FieldName;
  uint8_t Type = 0, Operator = 0, Level = 0, IsNull = 0, CaseInsensitive = 0, Descending = 0;
  uint16_t FieldNumber = 0;
  std::vector<uint8_t> Value;
  int32_t PartialLength = 0, Left = 0, Right = 0, Count = 0, Arguments = 0;
  uint8_t DataType = 0, SubType = 0, Decimals = 0;
  // The order of these calls is the format itself, so moving one changes the expected bytes of the
  // whole suite. The 19 lengths take 76 bytes and the fixed-width data 35, so a record is 111
  // bytes plus its literal, field name and value.
  void AppendTo(std::vector<uint8_t>& B) const {
    const int32_t Size = static_cast<int32_t>(Value.size());
    Put(B, Literal.data(), static_cast<int32_t>(Literal.size()));
    Put(B, &Type, 1);
    Put(B, &Operator, 1);
    Put(B, &Level, 1);
    Put(B, FieldName.data(), static_cast<int32_t>(FieldName.size()));
    Put(B, &FieldNumber, 2);
    // The size of the value goes out twice: here as an item of its own, and again as the length in
    // front of the value bytes.
    Put(B, &Size, 4);
    Put(B, Value.data(), Size);
    Put(B, &IsNull, 1);
    Put(B, &PartialLength, 4);
    Put(B, &CaseInsensitive, 1);
    Put(B, &Descending, 1);
    Put(B, &DataType, 1);
    Put(B, &SubType, 1);
    Put(B, &Decimals, 1);
    Put(B, &Left, 4);
    Put(B, &Right, 4);
    Put(B, &Count, 4);
    Put(B, &Arguments, 4);
  }
};

TEST(PackedTokens, LoneConstantExactBytes) {
  TTree T(ParseText("5"));
  const std::vector<uint8_t> B = PackTree(T.Root);
  // 111 fixed bytes, one for the literal "5" and four for the integer value make 116.
  ASSERT_EQ(B.size(), 116u);
  TRecord R;
  R.Literal = "5";
  R.Type = etCONST;
  // The integer 5 as 32 bits with the low byte first.
  R.Value = {5, 0, 0, 0};
  R.DataType = QORVEL_INTEGER;
  std::vector<uint8_t> Expected;
  R.AppendTo(Expected);
  EXPECT_EQ(B, Expected);
}

TEST(PackedTokens, BinaryNodeExactBytesAndOffsets) {
  TTree T(ParseText("a + b"));
  // Set by hand so that the field number, level and descending items carry something other than
  // zero and a swapped or skipped item shows up.
  T.Root->FLeftExpToken->FFieldNumber = 3;
  T.Root->FRightExpToken->FOptimizeLevel = olPartial;
  T.Root->FRightExpToken->FDescending = true;
  const std::vector<uint8_t> B = PackTree(T.Root);
  TRecord Root, A, Bn;
  Root.Literal = "+";
  Root.Type = etBINARY;
  Root.Operator = eoADD;
  A.Literal = A.FieldName = "a";
  A.Type = etFIELD;
  A.FieldNumber = 3;
  Bn.Literal = Bn.FieldName = "b";
  Bn.Type = etFIELD;
  Bn.Level = olPartial;
  Bn.Descending = 1;
  // Offsets count from the start of the buffer. The root takes 111 + 1 bytes for "+", so the left
  // record starts at 112. That one takes 111 + 2, for the literal and the field name "a", so the
  // right record starts at 225.
  Root.Left = PackedRecordFixedSize + 1;
  Root.Right = Root.Left + PackedRecordFixedSize + 2;
  std::vector<uint8_t> Expected;
  Root.AppendTo(Expected);
  A.AppendTo(Expected);
  Bn.AppendTo(Expected);
  EXPECT_EQ(B, Expected);

  TTree U;
  // The return value is the number of bytes read, which must be the whole buffer.
  EXPECT_EQ(UnpackExpressionTokens(B.data(), static_cast<int32_t>(B.size()), U.Root), static_cast<int32_t>(B.size()));
  EXPECT_TRUE(SameTree(T.Root, U.Root)) << PrintTree(U.Root);
  // Unpacking leaves parent links empty; code that walks upwards cannot rely on them after this
  // call.
  EXPECT_EQ(U.Root->FLeftExpToken->FUpperExpToken, nullptr);
}

TEST(PackedTokens, FunctionArgumentsFollowWholeSubtrees) {
  TTree T(ParseText("LEFT(UPPER(Name), 3)"));
  const std::vector<uint8_t> B = PackTree(T.Root);
  const int32_t RootSize = T.Root->GetTotalPackSize();
  // Packing also stores the offset of the first argument in the node. It equals the root's own
  // size because the first argument follows the root directly.
  EXPECT_EQ(T.Root->FArgumentsPackOffset, RootSize);
  TExpToken* Upper = T.Root->GetArgumentExpToken(0);
  EXPECT_EQ(Upper->FArgumentsPackOffset, RootSize + Upper->GetTotalPackSize());
  // A node stores just one offset for its arguments, so a later argument is found by passing over
  // the full subtrees before it. Here that means the root, UPPER and the Name below it.
  const int32_t Second = RootSize + Upper->GetTotalPackSize() + Upper->GetArgumentExpToken(0)->GetTotalPackSize();
  // The second argument's record starts right after the first's subtree.
  int32_t Literal;
  std::memcpy(&Literal, B.data() + Second, 4);
  EXPECT_EQ(Literal, 1);
  EXPECT_EQ(B[static_cast<size_t>(Second) + 4], '3');
  // The constant 3 is the last record, so the buffer ends where it does.
  EXPECT_EQ(B.size(), static_cast<size_t>(Second + T.Root->GetArgumentExpToken(1)->GetTotalPackSize()));
}

TEST(PackedTokens, RoundTripsOfEveryNodeKind) {
  const char* Texts[] = {
      "NOT (a = 1)",
      "-a < +b",
      "a <> 'x' AND b >= 2.5 OR c <= 3 OR d > 4",
      "a * 2 - b / 3 + c MOD 2",
      "Name LIKE 'ab\\%%' ESCAPE '\\'",
      "Name NOT LIKE 'a%'",
      "a IN (1, 2, 3) AND b NOT IN ('x')",
      "a BETWEEN 1 AND 5 OR a NOT BETWEEN 7 AND 9",
      "x IS NULL OR y IS NOT NULL OR z = TRUE",
      "SUBSTRING(Name FROM 2 FOR 3) = TRIM(BOTH ' ' FROM Name)",
      "CAST(a AS VARCHAR(20)) = EXTRACT(YEAR FROM d)",
      "CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE 'many' END = 'one'",
      "COALESCE(a, b, 3) + ROUND(c, 2) + CURRENT_DATE",
      "SUM(Amount) + COUNT(*)",
  };
  for (const char* Text : Texts) {
    TTree T(ParseText(Text));
    const std::vector<uint8_t> B = PackTree(T.Root);
    TTree U;
    ASSERT_EQ(UnpackExpressionTokens(B.data(), static_cast<int32_t>(B.size()), U.Root),
              static_cast<int32_t>(B.size()))
        << Text;
    EXPECT_TRUE(SameTree(T.Root, U.Root)) << Text << ": " << PrintTree(U.Root);
  }
  // The kinds no parser makes travel too (a prepared filter holds compare
  // nodes), with every flag and a large value.
  TTree C(new TExpToken);
  C.Root->FTokenType = etCOMPARE;
  C.Root->FTokenOperator = eoEQ;
  C.Root->FPartialLength = 3;
  C.Root->FCaseInsensitive = true;
  C.Root->FLeftExpToken = new TExpToken;
  C.Root->FLeftExpToken->FTokenType = etTUPLE;
  C.Root->FRightExpToken = new TExpToken;
  TExpToken* Big = C.Root->FRightExpToken;
  Big->FTokenType = etNULL;
  Big->FDataType = QORVEL_STRING;
  // The size must be set before the bytes are written, as it makes room for them: 2000 letters and
  // the closing zero at index 2000.
  Big->SetDataSize(2001);
  for (int32_t I = 0; I < 2000; ++I) Big->FValue[I] = static_cast<uint8_t>('a' + I % 26);
  Big->FValue[2000] = 0;
  // The null flag and a filled value are set together, to show that the reader keeps the bytes of
  // a null node as well.
  Big->FIsNull = true;
  Big->FSubType = QORVEL_FIXEDCHAR;
  Big->FDataDecimals = 4;
  const std::vector<uint8_t> B = PackTree(C.Root);
  TTree U;
  // The plain reader takes this tree with its empty tuple. UnpackCheckedExpressionTokens, used
  // further down, refuses a tuple that stands alone.
  ASSERT_EQ(UnpackExpressionTokens(B.data(), static_cast<int32_t>(B.size()), U.Root), static_cast<int32_t>(B.size()));
  EXPECT_TRUE(SameTree(C.Root, U.Root));
  EXPECT_EQ(std::memcmp(U.Root->FRightExpToken->FValue, Big->FValue, 2001), 0);
  // The capacity may exceed the data size but must cover it.
  EXPECT_GE(U.Root->FRightExpToken->FValueBufferSize, 2001);
}

TEST(PackedTokens, OldPeerNumbering) {
  TTree T(ParseText("UPPER(Name) LIKE 'A%' AND a IN (1, 2)"));
  // Translation changes the nodes in place, so it works on a copy and T keeps the current numbers
  // for the comparison below.
  TTree Copy(CopyExpressionTokens(T.Root));
  TranslateExpressionTokens(Copy.Root);
  const std::vector<uint8_t> B = PackTree(Copy.Root);
  // The kind byte of each record: root AND (2), LIKE (4 -> 12), UPPER
  // (8 -> 10), Name (5 -> 4), 'A%' (6 -> 5), IN (12), a (4), 1 (5), 2 (5).
  std::vector<int> Kinds;
  size_t Pos = 0;
  while (Pos < B.size()) {
    TExpToken Probe;
    // A throwaway node reads one record and returns the offset where it ends, which is where the
    // next one starts. The walk needs no tree, as the records lie back to back.
    const int32_t End = Probe.CopyFromBuffer(B.data(), static_cast<int32_t>(B.size()), static_cast<int32_t>(Pos));
    ASSERT_GT(End, 0);
    // The kind byte lies behind the literal's length, the literal and the kind's own length. For
    // the root, with the literal "AND", that is 4 + 3 + 4, or byte 11.
    Kinds.push_back(B[Pos + 4 + Probe.FTokenLiteral.size() + 4]);
    Pos = static_cast<size_t>(End);
  }
  EXPECT_EQ(Kinds, (std::vector<int>{2, 12, 10, 4, 5, 12, 4, 5, 5}));

  // Version 40500 makes the reader turn the old numbers back, so the result must match the
  // untranslated tree.
  TTree U(UnpackFilterExpression(B.data(), static_cast<int32_t>(B.size()), 40500, nullptr));
  EXPECT_TRUE(SameTree(T.Root, U.Root)) << PrintTree(U.Root);
  // From 4.06 on the numbers are taken as they stand: kind 12 is refused.
  EXPECT_THROW(UnpackFilterExpression(B.data(), static_cast<int32_t>(B.size()), 40600, nullptr), EQORVELEngineError);

  for (int K = 0; K < 256; ++K) {
    const auto Type = static_cast<TExpTokenType>(K);
    // Translating there and back must give the same kind for the values up to etFUNC. Above it the
    // loop claims nothing, and the two checks below pin values that pass through unchanged.
    if (K <= etFUNC) {
      EXPECT_EQ(UntranslateTokenType(TranslateTokenType(Type)), Type) << K;
    }
  }
  EXPECT_EQ(TranslateTokenType(etCOMPARE), etCOMPARE);
  EXPECT_EQ(UntranslateTokenType(static_cast<TExpTokenType>(9)), static_cast<TExpTokenType>(9));
}

TEST(PackedTokens, NullTreeAndNullBuffer) {
  std::vector<uint8_t> B{1, 2, 3};
  // A null tree packs to 0 bytes and leaves the three bytes already in the vector alone.
  EXPECT_EQ(PackExpressionTokens(nullptr, B), 0);
  EXPECT_EQ(B.size(), 3u);
  // The address of the vector serves as a recognisable non-null marker that is never followed. It
  // shows that a null buffer leaves the caller's root pointer untouched, even with a size of 10.
  TExpToken* Root = reinterpret_cast<TExpToken*>(&B);
  EXPECT_EQ(UnpackExpressionTokens(nullptr, 10, Root), 0);
  EXPECT_EQ(Root, reinterpret_cast<TExpToken*>(&B));
  TranslateExpressionTokens(nullptr);
  UntranslateExpressionTokens(nullptr);
}

// Returns "accepted" or the error text, and checks along the way that a refusal carries
// QORVEL_INVALIDFILTER. An accepted tree is freed before the function returns. Version 44300 lies
// after the renumbering, so kinds are read as they stand.
std::string UnpackError(const std::vector<uint8_t>& B, TParseOptions Options = Filter,
                        const TVerifyExpressionHook& Verify = nullptr) {
  try {
    TTree U(UnpackCheckedExpressionTokens(B.data(), static_cast<int32_t>(B.size()), 44300, Options, Verify));
    return "accepted";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_INVALIDFILTER);
    return E.ErrorMessage;
  }
}

TEST(PackedTokens, EveryTruncationAndByteDamageIsRefusedCleanly) {
  TTree T(ParseText("UPPER(Name) LIKE 'A%' AND a IN (1, 2) OR NOT (b BETWEEN 1 AND 2)"));
  const std::vector<uint8_t> B = PackTree(T.Root);
  // The intact buffer has to pass first, or the refusals below would prove nothing.
  ASSERT_EQ(UnpackError(B), "accepted");
  // Covers each length from one byte up to one short of the whole, including cuts that fall
  // exactly between two records.
  for (size_t N = 1; N < B.size(); ++N) {
    std::vector<uint8_t> Cut(B.begin(), B.begin() + static_cast<std::ptrdiff_t>(N));
    EXPECT_NE(UnpackError(Cut), "accepted") << N;
  }
  // Every byte set to values that break lengths, flags and counts: refused
  // or accepted, never a fault (the sanitizers watch).
  for (size_t I = 0; I < B.size(); ++I)
    for (uint8_t V : {0x00, 0x02, 0x7F, 0xFF}) {
      // A fresh copy for each value keeps the damage to one byte at a time.
      std::vector<uint8_t> D = B;
      D[I] = V;
      UnpackError(D);
    }
}

TEST(PackedTokens, ReaderRefusals) {
  // Starts from a valid constant 5 and lets Edit change it, so a refusal can be traced to the item
  // the case touched.
  auto Record = [](auto Edit) {
    TRecord R;
    R.Literal = "5";
    R.Type = etCONST;
    R.Value = {5, 0, 0, 0};
    R.DataType = QORVEL_INTEGER;
    Edit(R);
    std::vector<uint8_t> B;
    R.AppendTo(B);
    return B;
  };
  EXPECT_EQ(UnpackError(Record([](TRecord&) {})), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.IsNull = 2; })), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.CaseInsensitive = 9; })), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Level = 3; })), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Operator = 110; })), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.PartialLength = -1; })), "accepted");
  // Claims one argument although the buffer ends after this record.
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Count = 1; })), "accepted");
  // Offset 116 is exactly where the next record would start, so the offset looks right and the
  // huge count has to be caught by itself.
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Count = 0x7FFFFFFF, R.Arguments = 116; })), "accepted");
  // The offset is in the right place, but no bytes follow for a left operand.
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Left = 116; })), "accepted");
  EXPECT_NE(UnpackError(Record([](TRecord& R) { R.Type = 9; })), "accepted");
  // A text that does not end inside its buffer.
  EXPECT_NE(UnpackError(Record([](TRecord& R) {
              R.DataType = QORVEL_STRING;
              R.Value.assign(1500, 'a');
            })),
            "accepted");
  EXPECT_EQ(UnpackError(Record([](TRecord& R) {
              R.DataType = QORVEL_STRING;
              R.Value.assign(1500, 'a');
              // The same 1500 bytes pass once the last one is zero, so the size alone is not the
              // reason for the refusal above.
              R.Value.back() = 0;
            })),
            "accepted");
  // A wrong width of a fixed item.
  std::vector<uint8_t> B = Record([](TRecord&) {});
  // The literal "5" fills bytes 0 to 4, so byte 5 is the low byte of the next length, which turns
  // from 1 into 2.
  B[5] = 2;  // the token type item's length
  EXPECT_NE(UnpackError(B), "accepted");
  // Bytes after the last record.
  B = Record([](TRecord&) {});
  B.push_back(0);
  EXPECT_EQ(UnpackError(B), "Invalid packed expression tokens: 1 bytes after the last record");
  // The offsets must name where the reader is.
  TTree T(ParseText("NOT a"));
  B = PackTree(T.Root);
  // NOT packs to 111 + 3 = 114 bytes. Going back 32 reaches the length of the left item at 82, and
  // 4 more reach its value at 86.
  const int32_t LeftOffsetValue = T.Root->GetTotalPackSize() - 32 + 4;  // the last four items are 8 bytes each
  int32_t Elsewhere = 7;
  std::memcpy(B.data() + LeftOffsetValue, &Elsewhere, 4);
  // The offset in the message is that of the record holding the wrong value, here the root at 0,
  // not the place the value points to.
  EXPECT_EQ(UnpackError(B), "Invalid packed expression tokens: left operand offset out of place at offset 0");
}

TEST(PackedTokens, DepthIsBoundedLikeTheParser) {
  // Builds a tree of exactly Height levels: one constant at the bottom and Height - 1 NOT nodes
  // above it, which is why the loop starts at 1.
  auto Chain = [](int32_t Height) {
    TExpToken* Root = new TExpToken;
    Root->FTokenType = etCONST;
    Root->FTokenLiteral = "TRUE";
    Root->FDataType = QORVEL_BOOLEAN;
    // Room for the value has to exist before its first byte is set.
    Root->SetDataSize(2);
    Root->FValue[0] = 1;
    for (int32_t I = 1; I < Height; ++I) {
      TExpToken* Not = new TExpToken;
      Not->FTokenType = etUNARY;
      Not->FTokenOperator = eoNOT;
      Not->FTokenLiteral = "NOT";
      Not->FLeftExpToken = Root;
      Root = Not;
    }
    return Root;
  };
  TTree Deepest(Chain(MaxExpressionDepth));
  EXPECT_EQ(UnpackError(PackTree(Deepest.Root)), "accepted");
  TTree TooDeep(Chain(MaxExpressionDepth + 1));
  // The node one level too deep is the constant, behind 1000 NOT records of 111 + 3 bytes, so the
  // error names offset 114000.
  EXPECT_EQ(UnpackError(PackTree(TooDeep.Root)),
            "Invalid packed expression tokens: tree deeper than 1000 at offset " +
                std::to_string(MaxExpressionDepth * (PackedRecordFixedSize + 3)));
}

TEST(PackedTokens, TreesAFilterCannotHold) {
  struct TCase {
    const char* Text;
    bool Filter;  // accepted as a filter
    bool WithAggregates;
  };
  // The parser builds all of these with the SQL options, so a refusal comes from the reader.
  // Aggregates depend on the options given, whereas LASTAUTOINC is refused under both sets.
  const TCase Cases[] = {
      {"a = 1", true, true},
      {"SUM(a) > 1", false, true},
      {"COUNT(*) > 1", false, true},
      {"LASTAUTOINC(t) > 1", false, false},
      {"CASE WHEN a = 1 THEN 2 END = 2", true, true},
  };
  for (const TCase& C : Cases) {
    TTree T(ParseText(C.Text));
    const std::vector<uint8_t> B = PackTree(T.Root);
    EXPECT_EQ(UnpackError(B) == "accepted", C.Filter) << C.Text << ": " << UnpackError(B);
    EXPECT_EQ(UnpackError(B, SQL) == "accepted", C.WithAggregates) << C.Text;
  }
}

TEST(PackedTokens, ShapesTheOperatorsDoNotTake) {
  // These trees are put together by hand, node by node, to get shapes that are well packed but do
  // not fit their operator.
  auto Node = [](TExpTokenType Type, TExpOperator Op, const char* Literal) {
    TExpToken* N = new TExpToken;
    N->FTokenType = Type;
    N->FTokenOperator = Op;
    N->FTokenLiteral = Literal;
    return N;
  };
  auto Field = [&](const char* Name) {
    TExpToken* F = Node(etFIELD, eoNOTDEFINED, Name);
    F->FFieldName = Name;
    return F;
  };
  // The list owns its trees through plain pointers until the loop below frees them.
  std::vector<TExpToken*> Bad;
  TExpToken* Like = Node(etEXTBINARY, eoLIKE, "LIKE");  // four arguments
  for (int I = 0; I < 4; ++I) Like->SetArgumentExpToken(I, Field("a"));
  Bad.push_back(Like);
  TExpToken* Upper = Node(etFUNC, eoUPPER, "UPPER");  // two arguments
  Upper->SetArgumentExpToken(0, Field("a"));
  Upper->SetArgumentExpToken(1, Field("b"));
  Bad.push_back(Upper);
  TExpToken* Add = Node(etUNARY, eoADD, "+");  // a binary operator as unary
  Add->FLeftExpToken = Field("a");
  Bad.push_back(Add);
  // AND joins conditions and does not compare values, so a compare node may not carry it even with
  // both operands present.
  TExpToken* Cmp = Node(etCOMPARE, eoAND, "AND");
  Cmp->FLeftExpToken = Field("a");
  Cmp->FRightExpToken = Field("b");
  Bad.push_back(Cmp);
  TExpToken* Tuple = Node(etTUPLE, eoNOTDEFINED, "");
  Bad.push_back(Tuple);
  TExpToken* Sub = Node(etEXTBINARY, eoSUBIN, "IN");
  Sub->SetArgumentExpToken(0, Field("a"));
  Sub->SetArgumentExpToken(1, Field(""));
  Bad.push_back(Sub);
  TExpToken* Part = Node(etFUNC, eoCASERESULT, "");  // a CASE part on its own
  Part->SetArgumentExpToken(0, Field("a"));
  Bad.push_back(Part);
  for (TExpToken*& T : Bad) {
    const std::vector<uint8_t> B = PackTree(T);
    // The SQL set is the widest one here, so the refusal is due to the shape and not to a missing
    // option. The literal is read for the message before the tree is freed.
    EXPECT_NE(UnpackError(B, SQL), "accepted") << T->FTokenLiteral;
    FreeExpressionTokens(T);
  }
}

TEST(PackedTokens, ReverifiedAgainstTheReceivingTable) {
  TTree T(ParseText("Amount > 5 AND Name = 'x'"));
  const std::vector<uint8_t> B = PackTree(T.Root);
  // A fake verifier: knows the table's columns and types them.
  std::vector<std::string> Seen;
  // Walks the tree with its own stack and writes the field numbers straight into the nodes. It
  // follows left and right operands but not arguments, which is enough for the plain comparisons
  // used here.
  auto Verify = [&](TExpToken* Root) {
    std::vector<TExpToken*> Stack{Root};
    while (!Stack.empty()) {
      TExpToken* N = Stack.back();
      Stack.pop_back();
      if (N->FTokenType == etFIELD) {
        Seen.push_back(N->FFieldName);
        if (N->FFieldName != "Amount" && N->FFieldName != "Name")
          DataEngine()->RaiseError(QORVEL_INVALIDFILTER, TErrorContext{.Message = "Unknown column " + N->FFieldName});
        N->FFieldNumber = N->FFieldName == "Amount" ? 1 : 2;
      }
      if (N->FLeftExpToken) Stack.push_back(N->FLeftExpToken);
      if (N->FRightExpToken) Stack.push_back(N->FRightExpToken);
    }
  };
  TTree U(UnpackFilterExpression(B.data(), static_cast<int32_t>(B.size()), 44300, Verify));
  // Both fields were visited once. The count is checked now because the later call with Price adds
  // to the same list.
  EXPECT_EQ(Seen.size(), 2u);
  // The left side of AND is the comparison, whose left side is Amount. Its number 1 shows that
  // what the verifier wrote stays in the returned tree.
  EXPECT_EQ(U.Root->FLeftExpToken->FLeftExpToken->FFieldNumber, 1);

  TTree Other(ParseText("Price > 5"));
  const std::vector<uint8_t> C = PackTree(Other.Root);
  // The verifier's error reaches the caller and the tree is freed (the
  // leak checker watches).
  EXPECT_EQ(UnpackError(C, Filter, Verify), "Unknown column Price");
  // An empty filter buffer is an error here, whereas UnpackExpressionTokens answers a null buffer
  // with 0.
  EXPECT_THROW(UnpackFilterExpression(nullptr, 0, 44300, Verify), EQORVELEngineError);
}

}  // namespace
}  // namespace qorvel
