// A compact text form of expression trees for the tests:
//   column  Name, T.Name, *          constant  'abc', 5, 5L, 1.5, true, null
//   unary   (NOT x)                  binary    (= a b)
//   others  (LIKE a 'x%'), (UPPER a), (fn:MyFunc a b), (select:<text>)
#pragma once

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "expr/exptoken.h"
#include "foundation/datatypes.h"

namespace qorvel::test {

// Prints an expression tree as one line of text, so that a test can compare whole trees as
// strings. PrintTree recurses through operands and arguments, looks up operator names here by
// their number and leaves constants to PrintConstant. The names are split once, on first use, and
// then shared, so their order must match the numbering of FTokenOperator: a name added or moved in
// one place alone shifts those after it.
inline const std::vector<std::string>& OperatorNames() {
  static const std::vector<std::string> Names = [] {
    const char* Text =
        "?,ISBLANK,NOTBLANK,=,<>,>,<,>=,<=,NOT,AND,OR,TUPLE,FIELD,CONST,-,+,+,-,*,/,SUM,RUNSUM,COUNT,MIN,MAX,"
        "AVG,STDDEV,LIKE,IN,SUBIN,UPPER,LOWER,BETWEEN,NOTBETWEEN,NOTLIKE,NOTIN,NOTSUBIN,SUBSTRING,REPLACE,POS,"
        "OCCURS,TRIMLEADING,TRIMTRAILING,TRIMBOTH,LENGTH,LEFT,RIGHT,REPEAT,CONCAT,CAST,EXTRACTYEAR,EXTRACTMONTH,"
        "EXTRACTWEEK,EXTRACTDAY,EXTRACTDAYOFWEEK,EXTRACTDAYOFYEAR,EXTRACTHOUR,EXTRACTMINUTE,EXTRACTSECOND,"
        "EXTRACTMSECOND,MSECSYEARS,MSECSDAYS,MSECSHOURS,MSECSMINS,MSECSSECS,MSECSMSECS,IF,COALESCE,IFNULL,ABS,"
        "ROUND,MOD,ACOS,ASIN,ATAN,ATAN2,CEILING,COS,COT,DEGREES,EXP,FLOOR,LOG,LOG10,PI,POWER,RADIANS,RAND,SIGN,"
        "SIN,SQRT,TAN,TRUNCATE,TEXTSEARCH,TEXTOCCURS,LASTAUTOINC,IDENTCURRENT,fn,CURDATE,CURTIME,CURTIMESTAMP,"
        "CURGUID,SUBEXISTS,NOTSUBEXISTS,NULLIF,CASE,OPTIONS,RESULTS,LIST";
    std::vector<std::string> R;
    std::stringstream S(Text);
    std::string Item;
    while (std::getline(S, Item, ',')) R.push_back(Item);
    return R;
  }();
  return Names;
}

inline std::string PrintConstant(const TExpToken& T) {
  // Tested before the type, so the value of a null is not read. Unbound parameters end up here
  // too.
  if (T.FIsNull) return "null";
  switch (T.FDataType) {
    case QORVEL_STRING:
      return "'" + std::string(reinterpret_cast<const char*>(T.FValue)) + "'";
    case QORVEL_BOOLEAN: {
      uint16_t V;
      // The value is stored as raw bytes, so it is copied out and not read through a cast pointer.
      std::memcpy(&V, T.FValue, 2);
      return V ? "true" : "false";
    }
    case QORVEL_INTEGER: {
      int32_t V;
      std::memcpy(&V, T.FValue, 4);
      return std::to_string(V);
    }
    case QORVEL_LARGEINT: {
      int64_t V;
      std::memcpy(&V, T.FValue, 8);
      return std::to_string(V) + "L";
    }
    case QORVEL_FLOAT: {
      double V;
      std::memcpy(&V, T.FValue, 8);
      char B[40];
      std::snprintf(B, sizeof B, "%g", V);
      std::string S = B;
      // Keeps floats apart from integers: 1e3 is formatted as 1000 and becomes 1000.0, while 1e+20
      // already has its "e" and stays as it is.
      if (S.find_first_of(".e") == std::string::npos) S += ".0";
      return S;
    }
    default:
      return "?type" + std::to_string(T.FDataType);
  }
}

inline std::string PrintTree(const TExpToken* T) {
  if (!T) return "nil";
  // The index is not checked, so an operator number needs an entry in the list even if its name is
  // not printed.
  const std::string& Op = OperatorNames()[T->FTokenOperator];
  switch (T->FTokenType) {
    case etFIELD:
      // A field node without a name stands for a sub-select, and its literal holds the statement
      // text.
      if (T->FFieldName.empty()) return "(select:" + T->FTokenLiteral + ")";
      return T->FSourceAlias.empty() ? T->FFieldName : T->FSourceAlias + "." + T->FFieldName;
    case etCONST:
      return PrintConstant(*T);
    case etUNARY:
      return "(" + Op + " " + PrintTree(T->FLeftExpToken) + ")";
    case etBINARY:
    case etCOMPARE:
      return "(" + Op + " " + PrintTree(T->FLeftExpToken) + " " + PrintTree(T->FRightExpToken) + ")";
    default: {
      // Custom functions share one operator, so the name is taken from the literal, spelled as in
      // the text.
      std::string S = "(" + (T->FTokenOperator == eoCUSTOMFUNC ? "fn:" + T->FTokenLiteral : Op);
      for (const TExpToken* A : T->FArgumentExpTokens) S += " " + PrintTree(A);
      return S + ")";
    }
  }
}

}  // namespace qorvel::test
