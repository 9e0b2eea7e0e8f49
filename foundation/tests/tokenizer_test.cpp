/*
 * Checks the import tokenizer by feeding it text and comparing token kinds, values, positions and
 * error messages. A caller sets the delimiter and the expression, then calls NextToken until it
 * returns 0, and reports each line feed with IncLine so that positions stay right. Errors arrive
 * as EImportParserError unless a handler is installed that throws something else.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tokenizer.h"

namespace qorvel {
namespace {

struct TTok {
  char Kind;
  std::string Value;
};

// Collects the tokens of a text, the closing 0 included. The guard ends the loop after 100 tokens,
// so a parser that never reports the end gives a wrong list rather than a hang.
std::vector<TTok> Tokens(const char* Text, char Delimiter = ',') {
  TImportParser P(nullptr);
  P.SetFieldDelimiter(Delimiter);
  P.SetExpression(Text);
  std::vector<TTok> R;
  for (int Guard = 0; Guard < 100; ++Guard) {
    char K = P.NextToken();
    R.push_back({K, P.TokenAsString()});
    if (K == 0) break;
    if (K == '\n') P.IncLine();
  }
  return R;
}

TEST(ImportParser, TokensAndValues) {
  // Kind 1 is unquoted text, 3 single-quoted and 4 double-quoted; delimiters and line ends use
  // their own character code. Blanks before a value are skipped but those behind unquoted text are
  // kept. An empty field yields no token, only the next delimiter.
  const struct { const char* Text; std::vector<TTok> Expected; } Cases[] = {
      {"'a''b', \"c\"\"d\",e",
       {{3, "a'b"}, {',', ","}, {4, "c\"d"}, {',', ","}, {1, "e"}, {0, ""}}},
      {"", {{0, ""}}},
      {"x\r\ny", {{1, "x"}, {13, "\r"}, {10, "\n"}, {1, "y"}, {0, ""}}},
      {"  a b  ,c", {{1, "a b  "}, {',', ","}, {1, "c"}, {0, ""}}},
      {"a''b,,", {{1, "a'b"}, {',', ","}, {',', ","}, {0, ""}}},
  };
  for (const auto& C : Cases) {
    auto Got = Tokens(C.Text);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(Got.size(), C.Expected.size()) << C.Text;
    for (size_t I = 0; I < Got.size(); ++I) {
      EXPECT_EQ(Got[I].Kind, C.Expected[I].Kind) << C.Text << " #" << I;
      EXPECT_EQ(Got[I].Value, C.Expected[I].Value) << C.Text << " #" << I;
    }
  }
}

TEST(ImportParser, EndOfTextRepeatsAndLinesCount) {
  TImportParser P(nullptr);
  P.SetFieldDelimiter(';');
  P.SetExpression("a\n  b");
  EXPECT_EQ(P.NextToken(), 1);
  EXPECT_EQ(P.CurLine(), 1);
  EXPECT_EQ(P.NextToken(), '\n');
  P.IncLine();
  EXPECT_EQ(P.NextToken(), 1);
  EXPECT_EQ(P.CurLine(), 2);
  // Columns count from 1 within the line, so b after two blanks is at 3.
  EXPECT_EQ(P.CurColumn(), 3);
  // The symbol check ignores case.
  EXPECT_TRUE(P.CheckTokenSymbol("B"));
  EXPECT_FALSE(P.CheckTokenString("b"));
  EXPECT_EQ(P.NextToken(), 0);
  EXPECT_EQ(P.NextToken(), 0);
  EXPECT_TRUE(P.CheckToken(0));
}

TEST(ImportParser, UnterminatedQuoteRaisesWithPosition) {
  TImportParser P(nullptr);
  P.SetFieldDelimiter(',');
  P.SetErrorCode(10051);
  P.SetErrorDBName("db");
  P.SetErrorTableName("tbl");
  P.SetErrorContext("import");
  P.SetExpression("x\n  'abc\nmore");
  P.NextToken();
  P.NextToken();
  P.IncLine();
  try {
    P.NextToken();
    FAIL() << "no error";
  } catch (const EImportParserError& E) {
    EXPECT_EQ(E.ErrorCode, 10051);
    EXPECT_EQ(E.DatabaseName, "db");
    EXPECT_EQ(E.TableName, "tbl");
    // The position is that of the opening quote, not of the end of the text.
    EXPECT_EQ(E.ErrorLine, 2);
    EXPECT_EQ(E.ErrorColumn, 3);
    EXPECT_EQ(E.Message(), "Expected ' but instead found 'ab in import");
  }
}

TEST(ImportParser, ErrorMessages) {
  TImportParser P(nullptr);
  P.SetFieldDelimiter(',');
  P.SetErrorContext("ctx");
  P.SetExpression("value");
  P.NextToken();
  // Returns the message of the error raised by the given call, or "none" if it returns normally.
  auto Msg = [&](auto Raise) {
    try {
      Raise();
    } catch (const EImportParserError& E) {
      return E.Message();
    }
    return std::string("none");
  };
  EXPECT_EQ(Msg([&] { P.ExpectedTokenError(','); }), "Expected , but instead found value in ctx");
  EXPECT_EQ(Msg([&] { P.ExpectedExpressionError("a field"); }), "Expected a field but instead found value in ctx");
  EXPECT_EQ(Msg([&] { P.InvalidExpressionError(); }), "Invalid expression value found  in ctx");
  EXPECT_EQ(Msg([&] { P.InvalidError("Bad thing"); }), "Bad thing in ctx");
  // Moves to the end of the text, where there is nothing to quote and the wording changes to
  // "Missing".
  P.NextToken();
  EXPECT_EQ(Msg([&] { P.ExpectedTokenError(','); }), "Missing , in ctx");
  EXPECT_EQ(Msg([&] { P.ExpectedExpressionError("a field"); }), "Missing a field in ctx");
}

// Unrelated to EImportParserError, so catching it proves that the installed handler raised the
// error.
struct TRaised {
  uint16_t Code;
  std::string Message;
};

void ThrowingHandler(uint16_t Code, const std::string&, const std::string&, const std::string& Message, int32_t,
                     int32_t) {
  throw TRaised{Code, Message};
}

TEST(ImportParser, InstalledHandlerRaises) {
  SetParserErrorHandler(ThrowingHandler);
  TImportParser P(nullptr);
  P.SetErrorCode(7);
  P.SetExpression("");
  P.NextToken();
  try {
    P.InvalidError("x");
    FAIL();
  } catch (const TRaised& R) {
    EXPECT_EQ(R.Code, 7);
    EXPECT_EQ(R.Message, "x in ");
  }
  // Puts the default back, since the handler is set outside the parser object and would outlive
  // it.
  SetParserErrorHandler(nullptr);
}

}  // namespace
}  // namespace qorvel
