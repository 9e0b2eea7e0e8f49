// The lexer: token kinds, values, positions, marks and the lexical errors.
#include <gtest/gtest.h>

#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "expr/parser.h"

namespace qorvel {
namespace {

// Turns source text into tokens and pins what the lexer reports for each: kind, text, line and
// column. This helper renders a whole text as one string such as "1:a@1:1 1:b@2:1", so a table row
// can state the complete result. Other tests drive TExpressionParser directly, where SetExpression
// must come first and NextToken then loads one token at a time. Failures arrive as
// EQORVELEngineError, and Catch turns them into plain values to compare.
std::string Tokens(const std::string& Text, int32_t Line = 1, int32_t Column = 1) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression(Text, Line, Column);
  std::string R;
  // The limit of 100 tokens ends the test even if the lexer stops advancing and never returns
  // tkEnd.
  for (int Guard = 0; Guard < 100; ++Guard) {
    const char K = P.NextToken();
    if (K == tkEnd) break;
    if (!R.empty()) R += ' ';
    // The cast keeps bytes above 127 positive where char is signed, so \xFF prints as 255 and not
    // -1.
    R += std::to_string(static_cast<unsigned char>(K)) + ":" + P.TokenAsString() + "@" +
         std::to_string(P.CurLine()) + ":" + std::to_string(P.CurColumn());
  }
  return R;
}

TEST(Lexer, TokenKindsValuesAndPositions) {
  struct TCase {
    const char* Text;
    const char* Expected;
  };
  // A second dot ends a number, so ".5.6" gives .5 at column 12 and .6 at column 14, yet "1..2"
  // and "1.2.3" stay whole. An exponent takes its sign along, while "1+2" is three tokens. A byte
  // such as \xE9 counts as one column.
  const TCase Cases[] = {
      {"a--x\nb", "1:a@1:1 1:b@2:1"},
      {"\r\n x", "1:x@2:2"},
      {"a\rb\r\nc\nd", "1:a@1:1 1:b@2:1 1:c@3:1 1:d@4:1"},
      {"/* a\n b */ x", "1:x@2:7"},
      {"'it''s'", "3:it's@1:1"},
      {"\"a\"\"b\"", "4:a\"b@1:1"},
      {"[Order Details]", "2:Order Details@1:1"},
      {"[a''b\"\"c]", "2:a'b\"c@1:1"},
      {"# #65", "5:#@1:1 5:#65@1:3"},
      {"1.2.3 1..2 .5.6 12 1e 1+2", "7:1.2.3@1:1 7:1..2@1:7 7:.5@1:12 7:.6@1:14 6:12@1:17 7:1e@1:20 6:1@1:23 "
                                    "43:+@1:24 6:2@1:25"},
      {"1.5E-3 1e+", "7:1.5E-3@1:1 7:1e+@1:8"},
      {"x!y@z$ $x", "1:x!y@z$@1:1 36:$@1:8 1:x@1:9"},
      {"_a\xE9 \xFF", "1:_a\xE9@1:1 255:\xFF@1:5"},
      {"a <> b", "1:a@1:1 60:<@1:3 62:>@1:4 1:b@1:6"},
  };
  for (const TCase& C : Cases) EXPECT_EQ(Tokens(C.Text), C.Expected) << C.Text;
  // The caller's offsets hold on the first line only.
  EXPECT_EQ(Tokens("a\n b", 5, 10), "1:a@5:10 1:b@6:2");
}

TEST(Lexer, EndOfTextStaysPut) {
  TExpressionParser P(nullptr);
  // The explicit length of 5 carries the zero byte into the string; a bare literal would end at
  // "ab" before the lexer saw it.
  P.SetExpression(std::string("ab\0cd", 5), 1, 1);
  EXPECT_EQ(P.GetExpression(), "ab");
  EXPECT_EQ(P.NextToken(), tkIdentifier);
  EXPECT_EQ(P.NextToken(), tkEnd);
  EXPECT_EQ(P.NextToken(), tkEnd);
  EXPECT_EQ(P.TokenLiteralString(), "");
}

TEST(Lexer, SymbolsAndStrings) {
  TExpressionParser P(nullptr);
  P.SetExpression("[Select] select 'Select'", 1, 1);
  P.NextToken();
  EXPECT_TRUE(P.TokenIsSymbol());
  EXPECT_FALSE(P.CheckTokenSymbol("SELECT"));  // bracketed names are never keywords
  P.NextToken();
  EXPECT_TRUE(P.CheckTokenSymbol("SELECT"));
  P.NextToken();
  EXPECT_TRUE(P.TokenIsString());
  EXPECT_FALSE(P.CheckTokenSymbol("SELECT"));
  // The text is 'Select', so the comparison with "SELECT" ignores case.
  EXPECT_TRUE(P.CheckTokenString("SELECT"));
}

TEST(Lexer, MarksCutTheTextBeforeTheCurrentToken) {
  TExpressionParser P(nullptr);
  // The text needs its ';' because the loop below stops at nothing else, and at the end of the
  // text NextToken keeps returning tkEnd.
  P.SetExpression("SELECT a\r\nFROM t ;", 1, 1);
  P.NextToken();
  P.MarkStatement();
  P.MarkExpression();
  while (!P.CheckToken(';')) P.NextToken();
  EXPECT_EQ(P.StatementAsString(), "SELECT a\r\nFROM t");
  // The expression form drops the line break without putting a space in its place, so "a" and
  // "FROM" touch. The statement form keeps it.
  EXPECT_EQ(P.ExpressionAsString(), "SELECT aFROM t");
}

struct TError {
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
};

template <typename F>
TError Catch(F&& Body) {
  try {
    Body();
  } catch (const EQORVELEngineError& E) {
    return {E.ErrorMessage, E.ErrorLine, E.ErrorColumn};
  }
  // Line and column 0 cannot match a real position, as the tests count from 1.
  return {"no error", 0, 0};
}

TEST(Lexer, LexicalErrors) {
  struct TCase {
    const char* Text;
    const char* Message;
    int32_t Line, Column;
  };
  // A line break ends a quoted or bracketed token just as the end of the text does, so both raise
  // the error at the token's opening character.
  const TCase Cases[] = {
      {"'abc", "Expected ' but instead found 'ab in filter expression", 1, 1},
      {"'", "Expected ' but instead found  in filter expression", 1, 1},
      {"x = 'ab\ncd'", "Expected ' but instead found 'a in filter expression", 1, 5},
      {"\"ab", "Expected \" but instead found \"a in filter expression", 1, 1},
      {"[ab\r]", "Expected ] but instead found [a in filter expression", 1, 1},
      // An open comment leaves the token before it current: the message
      // quotes the text from that token on, at its position.
      {"/* x", "Expected / but instead found /* x in filter expression", 1, 1},
      {"a\n  /* x\n y", "Expected / but instead found a\n  /* x\n y in filter expression", 1, 1},
      {"a\n +  /* x", "Expected / but instead found +  /* x in filter expression", 2, 2},
  };
  for (const TCase& C : Cases) {
    TError E = Catch([&] {
      TExpressionParser P(nullptr);
      P.FErrorCode = QORVEL_INVALIDFILTER;
      P.FErrorContext = "filter expression";
      P.SetExpression(C.Text, 1, 1);
      // Ten calls reach the error in all these cases; the string in "x = 'ab" is the third token.
      for (int I = 0; I < 10; ++I) P.NextToken();
    });
    EXPECT_EQ(E.Message, C.Message) << C.Text;
    EXPECT_EQ(E.Line, C.Line) << C.Text;
    EXPECT_EQ(E.Column, C.Column) << C.Text;
  }
}

TEST(Lexer, AnOpenCommentKeepsTheTokenBeforeItCurrent) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_INVALIDFILTER;
  P.FErrorContext = "filter expression";
  P.SetExpression("a\n  + /* x\n y", 1, 1);
  P.NextToken();
  P.NextToken();
  ASSERT_TRUE(P.CheckToken('+'));
  // The third call fails inside the comment, before a new token is stored, so '+' and its column 3
  // must survive.
  TError E = Catch([&] { P.NextToken(); });
  EXPECT_EQ(E.Line, 2);
  EXPECT_EQ(E.Column, 3);
  EXPECT_TRUE(P.CheckToken('+'));
  EXPECT_EQ(P.CurColumn(), 3);
}

TEST(Lexer, MissingFormAtTheEndAndTheEngineFrame) {
  TExpressionParser P(nullptr);
  P.FErrorCode = QORVEL_SQLPARSE;
  P.FErrorContext = "SQL statement";
  P.SetExpression("SELECT (a", 1, 1);
  // Four calls pass SELECT, the bracket and a, then land on the end of the text at column 10.
  // There the error reads "Missing )", as no token is left to quote.
  P.NextToken();
  P.NextToken();
  P.NextToken();
  P.NextToken();
  try {
    P.ErrorIfNotSkipToken(')');
    // Without this, a call that throws nothing would let the test pass.
    FAIL();
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_SQLPARSE);
    EXPECT_EQ(E.ErrorMessage, "Missing ) in SQL statement");
    EXPECT_EQ(E.ErrorColumn, 10);
    EXPECT_STREQ(E.what(), "QORVEL Engine Error # 11949 SQL parsing error - Missing ) in SQL statement at line 1, column 10");
  }
}

}  // namespace
}  // namespace qorvel
