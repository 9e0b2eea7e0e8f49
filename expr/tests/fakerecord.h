// A stand-in for a table record behind the verifier's and the evaluator's
// column callbacks: one field of every type (and null ones), each with its
// stored bytes. Shared by the evaluator tests, the fuzz target and the bench.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "expr/evaluator.h"
#include "expr/exptoken.h"
#include "foundation/datatypes.h"
#include "foundation/numbers.h"
#include "foundation/textformats.h"
#include "host/datetime.h"

namespace qorvel::test {

// The Add methods fill this struct by position, so the order of its members must match their
// initializer lists. The null flag is separate from Bytes, which may hold data for a null field
// too.
struct TFakeField {
  std::string Name;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  int32_t Size = 0;
  uint8_t Decimals = 0;
  std::vector<uint8_t> Bytes;  // the stored value, Size bytes
  bool IsNull = false;
};

// The static Verify and Evaluate are the callbacks, and the record itself travels through them as
// ClientData. It must therefore be passed as a TFakeRecord pointer and outlive the evaluation.
class TFakeRecord {
public:
  // Adding a field may move the others, so a pointer from Find or a reference from an Add method
  // is good only until the next addition.
  std::vector<TFakeField> Fields;
  // Counts calls of Evaluate, including those for an unknown name, because the increment comes
  // before the lookup.
  int32_t Fetches = 0;

  // The match is exact, including case. With duplicate names the first one added wins.
  TFakeField* Find(const std::string& Name) {
    for (TFakeField& F : Fields)
      if (F.Name == Name) return &F;
    return nullptr;
  }

  // The stored size comes from T, so callers name the storage type explicitly: uint16_t for a
  // Boolean gives 2 bytes, int32_t for a Date gives 4.
  template <typename T>
  TFakeField& Add(const std::string& Name, uint8_t DataType, uint8_t SubType, T Value, bool IsNull = false,
                  uint8_t Decimals = 0) {
    TFakeField F{Name, DataType, SubType, static_cast<int32_t>(sizeof(T)), Decimals, {}, IsNull};
    F.Bytes.resize(sizeof(T));
    std::memcpy(F.Bytes.data(), &Value, sizeof(T));
    Fields.push_back(F);
    return Fields.back();
  }
  // A string of Length characters (plus terminator) holding Text; a null
  // one keeps the text as stale bytes.
  TFakeField& AddText(const std::string& Name, int32_t Length, const std::string& Text, bool IsNull = false,
                      uint8_t DataType = QORVEL_STRING, uint8_t SubType = 0) {
    TFakeField F{Name, DataType, SubType, Length + 1, 0, std::vector<uint8_t>(static_cast<size_t>(Length) + 1), IsNull};
    // The vector starts zeroed and at most Length characters are copied, which leaves the
    // terminator in place. Code with length 5 and text AB becomes 6 bytes, the last four zero.
    std::memcpy(F.Bytes.data(), Text.data(), std::min<size_t>(Text.size(), static_cast<size_t>(Length)));
    Fields.push_back(F);
    return Fields.back();
  }
  // Currency counts ten-thousandths, so 123400 with two decimals stands for 12.34.
  TFakeField& AddBCD(const std::string& Name, Currency Value, uint8_t Decimals, bool IsNull = false) {
    return Add(Name, QORVEL_BCD, 0, CurrToTBCD(Value, Decimals), IsNull, Decimals);
  }

  // The field must exist. Its size stays the same: old bytes are cleared first so that no tail of
  // a longer text remains, and the new text is cut to leave room for the terminator.
  void SetText(const std::string& Name, const std::string& Text) {
    TFakeField* F = Find(Name);
    std::fill(F->Bytes.begin(), F->Bytes.end(), 0);
    std::memcpy(F->Bytes.data(), Text.data(), std::min(Text.size(), F->Bytes.size() - 1));
  }

  // The record of the tests: one field of every type, and null ones.
  static TFakeRecord Standard() {
    TFakeRecord R;
    R.AddText("Name", 20, "abcdef");
    // The two null names hold different bytes, so code that compares the bytes without looking at
    // the null flag gives a different answer from code that treats them as two nulls.
    R.AddText("NullName", 20, "stale", true);
    R.AddText("NullName2", 20, "older", true);
    R.AddText("Blank", 10, "   ");
    R.AddText("Code", 5, "AB", false, QORVEL_STRING, QORVEL_FIXEDCHAR);
    R.AddText("Notes", 30, "memo text", false, QORVEL_BLOB, QORVEL_MEMO);
    R.AddText("Long", 400, std::string(400, 'x'));
    R.Add<int32_t>("Qty", QORVEL_INTEGER, 0, 7);
    R.Add<int32_t>("NullQty", QORVEL_INTEGER, 0, 3, true);
    R.Add<int32_t>("NullQty2", QORVEL_INTEGER, 0, 4, true);
    R.Add<int32_t>("MinInt", QORVEL_INTEGER, 0, INT32_MIN);
    R.Add<int32_t>("Auto", QORVEL_INTEGER, QORVEL_AUTOINC, 42);
    R.Add<int16_t>("Small", QORVEL_SMALLINT, 0, -1);
    R.Add<uint16_t>("W", QORVEL_WORD, 0, 65535);
    R.Add<int64_t>("Big", QORVEL_LARGEINT, 0, INT64_C(5000000000));
    R.Add<int64_t>("MinBig", QORVEL_LARGEINT, 0, INT64_MIN);
    R.Add<double>("Price", QORVEL_FLOAT, QORVEL_MONEY, 2.5);
    R.Add<double>("Rate", QORVEL_FLOAT, 0, -0.5);
    R.AddBCD("Amount", 123400, 2);
    R.AddBCD("NullAmount", 0, 2, true);
    R.Add<int32_t>("Born", QORVEL_DATE, 0, DateTimeToStoredDate(EncodeDate(2020, 2, 29)));
    R.Add<int32_t>("NullBorn", QORVEL_DATE, 0, 0, true);
    // Milliseconds since midnight: 13:45:30.250 is 49530 seconds and 250 ms, stored as 49530250.
    R.Add<int32_t>("At", QORVEL_TIME, 0, ((13 * 60 + 45) * 60 + 30) * 1000 + 250);
    R.Add<double>("Stamp", QORVEL_TIMESTAMP, 0,
                  DateTimeToStoredTimeStamp(EncodeDate(2020, 2, 29) + EncodeTime(13, 45, 30, 250)));
    R.Add<uint16_t>("Flag", QORVEL_BOOLEAN, 0, 1);
    R.Add<uint16_t>("NullFlag", QORVEL_BOOLEAN, 0, 0, true);
    TFakeField& Raw = R.Add<uint32_t>("Raw", QORVEL_BYTES, 0, 0x04030201u);
    Raw.DataType = QORVEL_BYTES;
    R.Add<uint32_t>("Raw2", QORVEL_BYTES, 0, 0x04030201u);
    return R;
  }

  // Gives the node the column's type, size and decimals. An unknown name returns false and leaves
  // the node untouched.
  static bool Verify(void* ClientData, TExpToken* Field) {
    TFakeField* F = static_cast<TFakeRecord*>(ClientData)->Find(Field->FFieldName);
    if (!F) return false;
    Field->FDataType = F->DataType;
    Field->FSubType = F->SubType;
    Field->SetDataSize(F->Size);
    Field->FDataDecimals = F->Decimals;
    return true;
  }

  static bool Evaluate(void* ClientData, uint8_t*, TExpToken* Field) {
    auto* R = static_cast<TFakeRecord*>(ClientData);
    ++R->Fetches;
    TFakeField* F = R->Find(Field->FFieldName);
    if (!F) return false;
    // Sizing comes before the copy so that the buffer can take all of the field's bytes. They are
    // copied for a null field as well, and only FIsNull tells the two apart.
    Field->SetDataSize(F->Size);
    std::memcpy(Field->FValue, F->Bytes.data(), F->Bytes.size());
    Field->FIsNull = F->IsNull;
    return true;
  }
};

}  // namespace qorvel::test
