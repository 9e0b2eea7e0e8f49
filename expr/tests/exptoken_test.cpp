// Expression nodes and the whole-tree operations.
#include "expr/exptoken.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/datatypes.h"
#include "treeprint.h"

namespace qorvel {
namespace {

// The caller owns the returned node. Line and column default to 1, so a test that depends on
// source order has to pass its own positions, as SearchesAndHelpers does with columns 1 and 5.
TExpToken* Field(const char* Name, int32_t Line = 1, int32_t Column = 1) {
  TExpToken* T = new TExpToken;
  T->FTokenType = etFIELD;
  T->FFieldName = Name;
  T->FTokenLiteral = Name;
  T->FLine = Line;
  T->FColumn = Column;
  return T;
}

// The size is set before the four bytes are written because SetDataSize may replace the value
// buffer. The caller owns the node.
TExpToken* IntConst(int32_t V) {
  TExpToken* T = new TExpToken;
  T->FTokenType = etCONST;
  T->FDataType = QORVEL_INTEGER;
  T->SetDataSize(4);
  std::memcpy(T->FValue, &V, 4);
  return T;
}

// Takes over both operands: freeing the returned root with FreeExpressionTokens frees them too.
// Parent links are not set here, so a test that needs FUpperExpToken fills it in itself.
TExpToken* Binary(TExpOperator Op, TExpToken* L, TExpToken* R) {
  TExpToken* T = new TExpToken;
  T->FTokenType = etBINARY;
  T->FTokenOperator = Op;
  T->FLeftExpToken = L;
  T->FRightExpToken = R;
  return T;
}

// Walks one node through the buffer sizes: 1024 at the start, 2000 after growing, still 2000 after
// a smaller ResizeValueBuffer, and back to the floor of 1024 only when SetDataSize asks for 100.
TEST(ExpToken, ValueBufferKeepsItsFloorAndGrowsOnly) {
  TExpToken T;
  EXPECT_EQ(T.FValueBufferSize, 1024);
  EXPECT_EQ(T.FDataType, 0);
  EXPECT_EQ(T.DataSize(), 0);
  EXPECT_EQ(T.ArgumentCount(), 0);
  T.SetDataSize(2000);
  EXPECT_EQ(T.FValueBufferSize, 2000);
  T.FValue[1999] = 7;
  T.ResizeValueBuffer(1500);  // above the floor: never shrinks
  EXPECT_EQ(T.FValueBufferSize, 2000);
  EXPECT_EQ(T.FValue[1999], 7);
  T.SetDataSize(100);
  EXPECT_EQ(T.FValueBufferSize, 1024);
  // Comparing addresses shows that no allocation took place: 100 and 200 bytes both fit in the
  // 1024 already held.
  uint8_t* Before = T.FValue;
  T.SetDataSize(100);  // unchanged size: nothing happens
  T.SetDataSize(200);  // within the floor: no new buffer
  EXPECT_EQ(T.FValue, Before);
  // Zero is the one size that ignores the floor: the buffer goes away and FValue becomes null, so
  // nothing may be written until a size is set again.
  T.SetDataSize(0);
  EXPECT_EQ(T.FValueBufferSize, 0);
  EXPECT_EQ(T.FValue, nullptr);
}

// Storing at index 2 of an empty list makes three entries, with null in the gap. Reading past the
// end or at -1 gives null instead of failing.
TEST(ExpToken, ArgumentsGrowWithEmptyEntries) {
  TExpToken T;
  TExpToken* N = IntConst(1);
  T.SetArgumentExpToken(2, N);
  ASSERT_EQ(T.ArgumentCount(), 3);
  EXPECT_EQ(T.GetArgumentExpToken(0), nullptr);
  EXPECT_EQ(T.GetArgumentExpToken(1), nullptr);
  EXPECT_EQ(T.GetArgumentExpToken(2), N);
  EXPECT_EQ(T.GetArgumentExpToken(3), nullptr);
  EXPECT_EQ(T.GetArgumentExpToken(-1), nullptr);
  // N remains the test's to free, since T is a stack node and is not handed to
  // FreeExpressionTokens.
  delete N;
}

TEST(ExpToken, CompareLooksAtValuesOfConstantsAndNamesWithoutCase) {
  TExpToken* A = IntConst(1);
  TExpToken* B = IntConst(2);
  EXPECT_FALSE(A->Compare(*B));
  // Only the value bytes change between the two checks, so they alone decide the result of
  // Compare.
  std::memcpy(B->FValue, A->FValue, 4);
  EXPECT_TRUE(A->Compare(*B));
  TExpToken* F1 = Field("Name");
  TExpToken* F2 = Field("NAME");
  EXPECT_TRUE(F1->Compare(*F2));
  F2->FSourceAlias = "T";
  EXPECT_FALSE(F1->Compare(*F2));
  for (TExpToken* T : {A, B, F1, F2}) delete T;
}

TEST(ExpToken, CompareTreesMatchesArgumentPositions) {
  TExpToken* A = new TExpToken;
  A->FTokenType = etFUNC;
  A->FTokenOperator = eoCOALESCE;
  A->SetArgumentExpToken(0, Field("a"));
  A->SetArgumentExpToken(1, Field("b"));
  TExpToken* B = CopyExpressionTokens(A);
  EXPECT_TRUE(CompareExpressionTokens(A, B));
  // Taken out of B to leave a null at position 1. B no longer reaches this node, so it is freed
  // separately below.
  TExpToken* Second = B->FArgumentExpTokens[1];
  B->FArgumentExpTokens[1] = nullptr;
  EXPECT_FALSE(CompareExpressionTokens(A, B));  // one absent, one present
  FreeExpressionTokens(Second);
  EXPECT_TRUE(CompareExpressionTokens(nullptr, nullptr));
  EXPECT_FALSE(CompareExpressionTokens(A, nullptr));
  FreeExpressionTokens(A);
  FreeExpressionTokens(B);
}

// The left field gets a parent, an object and a parameter link so that each kind can be checked in
// the copy: the first two keep their old targets, the parameter link becomes null, and nodes and
// value buffers are new.
TEST(ExpToken, DeepCopySharesOnlyParentAndObjectLinks) {
  TObject Source;
  TExpToken* Root = Binary(eoADD, Field("a"), IntConst(5));
  Root->FLeftExpToken->FUpperExpToken = Root;
  Root->FLeftExpToken->FSourceObject = &Source;
  Root->FLeftExpToken->FParamExpToken = Root;
  Root->FLine = 3;
  TExpToken* Copy = CopyExpressionTokens(Root);
  EXPECT_NE(Copy->FLeftExpToken, Root->FLeftExpToken);
  EXPECT_NE(Copy->FRightExpToken, Root->FRightExpToken);
  EXPECT_NE(Copy->FValue, Root->FValue);
  EXPECT_EQ(Copy->FLeftExpToken->FUpperExpToken, Root);  // until verified again
  EXPECT_EQ(Copy->FLeftExpToken->FSourceObject, &Source);
  EXPECT_EQ(Copy->FLeftExpToken->FParamExpToken, nullptr);
  EXPECT_EQ(Copy->FLine, 0);  // positions are not copied
  EXPECT_EQ(test::PrintTree(Copy), "(+ a 5)");
  // Root goes first while the copy's left field still points at it, so freeing a tree must not
  // follow FUpperExpToken.
  FreeExpressionTokens(Root);
  FreeExpressionTokens(Copy);
  EXPECT_EQ(Copy, nullptr);
  FreeExpressionTokens(Copy);  // null: nothing
}

TEST(ExpToken, FreeingAVeryDeepTreeNeedsNoRecursion) {
  TExpToken* Root = Field("a");
  // Builds a chain leaning left, 50000 operators deep and 100001 nodes in all. One stack frame per
  // level could exhaust the stack.
  for (int I = 0; I < 50000; ++I) Root = Binary(eoADD, Root, IntConst(I));
  FreeExpressionTokens(Root);
  EXPECT_EQ(Root, nullptr);
}

TEST(ExpToken, SearchesAndHelpers) {
  TExpToken* Sum = Binary(eoADD, Field("a", 1, 1), Field("b", 1, 5));
  EXPECT_EQ(GetLeftMostToken(Sum), Sum->FRightExpToken);  // the later one
  EXPECT_EQ(GetFieldToken(Sum), Sum->FLeftExpToken);
  EXPECT_EQ(GetAggregateToken(Sum), nullptr);
  TExpToken* Agg = new TExpToken;
  Agg->FTokenType = etFUNC;
  Agg->FTokenOperator = eoLIST;
  Agg->SetArgumentExpToken(0, Field("x"));
  TExpToken* Root = Binary(eoMUL, IntConst(2), Agg);
  EXPECT_EQ(GetAggregateToken(Root), Agg);
  // The only field under Root is an argument of the aggregate, so the search has to enter argument
  // lists as well as left and right operands.
  EXPECT_EQ(GetFieldToken(Root), Agg->FArgumentExpTokens[0]);
  EXPECT_EQ(GetOperatorForAggregate("avg"), eoAVG);
  EXPECT_EQ(GetOperatorForAggregate("List"), eoLIST);
  EXPECT_EQ(GetOperatorForAggregate("MEDIAN"), eoNOTDEFINED);

  TExpToken Upper;
  Upper.FTokenType = etFUNC;
  Upper.FTokenOperator = eoUPPER;
  EXPECT_TRUE(IsCaseInsensitiveToken(&Upper));
  // UPPER without an argument is a case-insensitive token but not a case-insensitive field. The
  // answer changes once a field becomes its argument.
  EXPECT_FALSE(IsCaseInsensitiveField(&Upper));
  TExpToken* Arg = Field("n");
  Upper.SetArgumentExpToken(0, Arg);
  EXPECT_TRUE(IsCaseInsensitiveField(&Upper));
  Upper.FTokenOperator = eoTEXTSEARCH;
  EXPECT_TRUE(IsTextSearchFunc(&Upper));
  delete Arg;
  FreeExpressionTokens(Sum);
  FreeExpressionTokens(Root);
}

// A string of 600 bytes is presented as a memo blob, and its parameter size is that of the
// TBlobParam descriptor, not of the text. At 4 bytes the same node is an ordinary string
// parameter.
TEST(ExpToken, ParameterViewOfLongStrings) {
  TExpToken T;
  T.FDataType = QORVEL_STRING;
  T.SetDataSize(600);
  std::memset(T.FValue, 'x', 599);
  EXPECT_EQ(T.GetParamDataType(), QORVEL_BLOB);
  EXPECT_EQ(T.GetParamSubType(), QORVEL_MEMO);
  EXPECT_EQ(T.GetParamDataSize(), static_cast<int32_t>(sizeof(TBlobParam)));
  TBlobParam P;
  T.GetParamData(&P);
  EXPECT_EQ(P.BlobLength, 600);  // the node's own sub-type is not memo
  // The descriptor points into the node's own buffer, so it is usable only until that buffer is
  // resized or the node is destroyed.
  EXPECT_EQ(P.BlobBuffer, T.FValue);
  T.SetDataSize(4);
  EXPECT_EQ(T.GetParamDataType(), QORVEL_STRING);
  EXPECT_EQ(T.GetParamDataSize(), 4);
}

}  // namespace
}  // namespace qorvel
