/*
 * Covers query parameters in the forms they can take. Values set through typed setters go out to
 * native slots, described by field definitions, and come back from them; an older binary stream
 * and the form collection are read with their lengths and types checked. Parsing SQL replaces
 * named references by markers, fills the parameter list from them and splits a script one
 * statement at a time, with counters that the caller keeps between calls. Malformed input is built
 * by hand so that each refusal can be tested alone.
 */
#include "components/params.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "host/datetime.h"
#include "host/fmtbcd.h"

using namespace qorvel;

namespace {

// Builds the older binary form item by item.
struct BinaryForm {
  // Holds the form as it grows. The leading item count is not added by Item: a test writes it
  // first with Int, which also allows a count that disagrees with the items.
  std::vector<uint8_t> Bytes;
  // Copied in the machine's own byte order, as Le below does for values.
  void Int(int32_t V) { Raw(&V, 4); }
  void Byte(uint8_t V) { Raw(&V, 1); }
  void Raw(const void* P, size_t N) {
    const auto* B = static_cast<const uint8_t*>(P);
    Bytes.insert(Bytes.end(), B, B + N);
  }
  // One item is the name's length and text, a type byte, the value's size and bytes, then the null
  // and bound flags. "auto" holding a four-byte integer takes 4 + 4 + 1 + 4 + 4 + 1 + 1 = 19
  // bytes. An item of type 0 has neither size nor value, so its flags follow the type directly.
  void Item(const std::string& Name, uint8_t Type, const std::vector<uint8_t>& Value, bool Null, bool Bound) {
    Int(static_cast<int32_t>(Name.size()));
    Raw(Name.data(), Name.size());
    Byte(Type);
    if (Type != 0) {
      Int(static_cast<int32_t>(Value.size()));
      Raw(Value.data(), Value.size());
    }
    Byte(Null);
    Byte(Bound);
  }
  void ReadInto(TQORVELParams& Params) {
    TMemoryStream S;
    S.WriteBuffer(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    // Writing leaves the position at the end, so without this the reader would find nothing to
    // read.
    S.SetPosition(0);
    Params.ReadBinaryData(S);
  }
};

// Gives the bytes of a value as they lie in memory, which is little-endian only on a little-endian
// machine. T must be a type that can be copied byte by byte.
template <typename T>
std::vector<uint8_t> Le(T V) {
  std::vector<uint8_t> B(sizeof(T));
  std::memcpy(B.data(), &V, sizeof(T));
  return B;
}

// Points at a parameter's slot in the record. Its first byte is 1 for a value and 0 for null, and
// the value itself starts one byte later, hence the + 1 wherever a test reads one.
const uint8_t* SlotOf(const TNativeParamBuffer& B, size_t I) {
  return B.RecordBuffer.data() + B.Definitions[I].Offset;
}

}  // namespace

TEST(Params, SameNamedItemsShareOneValue) {
  TQORVELParams Params;
  Params.CreateParam(ftUnknown, "Id");
  Params.CreateParam(ftInteger, "Other");
  Params.CreateParam(ftUnknown, "ID");
  // Names match without regard to case, and setting one item sets every other of that name. The
  // third item, created untyped as "ID", thus takes both the 7 and the integer type.
  Params.ParamByName("id").SetAsInteger(7);
  EXPECT_EQ(Params.Items(2).AsInteger(), 7);
  EXPECT_EQ(Params.Items(2).DataType(), ftInteger);
  EXPECT_TRUE(Params.Items(1).IsNull());
  TNativeParamBuffer B;
  ASSERT_EQ(Params.GetNativeBuffer(B), 3);
  int32_t V = 0;
  // Copied out because the value follows a one-byte marker and need not be aligned for a direct
  // read.
  std::memcpy(&V, SlotOf(B, 2) + 1, 4);
  EXPECT_EQ(SlotOf(B, 2)[0], 1);
  EXPECT_EQ(V, 7);
  EXPECT_EQ(SlotOf(B, 1)[0], 0);  // null
  EXPECT_THROW(Params.ParamByName("missing"), EDatabaseError);
}

TEST(Params, ParamValuesByNameLists) {
  TQORVELParams Params;
  Params.CreateParam(ftInteger, "A");
  Params.CreateParam(ftString, "B");
  Params.SetParamValues("a;B", {Variant::FromInteger(3), Variant::FromString("x")});
  EXPECT_EQ(Params.Items(0).AsInteger(), 3);
  // Values come back in the order of the names asked for, not in the order of the parameters.
  const std::vector<Variant> Both = Params.GetParamValues("B;A");
  ASSERT_EQ(Both.size(), 2u);
  EXPECT_EQ(Both[0].AsString(), "x");
  EXPECT_EQ(Params.GetParamValues("A")[0].AsInt64(), 3);
  // A short list or an unknown name changes nothing.
  EXPECT_THROW(Params.SetParamValues("A;B", {Variant::FromInteger(9)}), EListError);
  // "A" exists and comes first, so its value would be 9 by now if names were looked up while
  // assigning. All of them must be found before the first value is set.
  EXPECT_THROW(Params.SetParamValues("A;C", {Variant::FromInteger(9), Variant::Null()}), EDatabaseError);
  EXPECT_EQ(Params.Items(0).AsInteger(), 3);
  // A trailing semicolon is refused, not ignored.
  EXPECT_THROW(Params.GetParamValues("A;"), EDatabaseError);
}

TEST(Params, ValueBoundNullAndTypeChanges) {
  TQORVELParams Params;
  TQORVELParam& P = Params.Add();
  // An unassigned variant leaves the parameter unbound, whereas an explicit null binds it. The two
  // must stay distinct, because both read as having no value.
  P.SetValue(Variant());
  EXPECT_FALSE(P.Bound());
  P.SetValue(Variant::Null());
  EXPECT_TRUE(P.Bound());
  EXPECT_TRUE(P.IsNull());

  P.SetValue(Variant::FromInteger(12));
  EXPECT_EQ(P.DataType(), ftInteger);  // taken from the value's kind
  P.SetDataType(ftString);             // at run time a type change clears
  EXPECT_TRUE(P.IsNull());

  // In design mode a type change converts the value where it can: the integer 12 turns into the
  // string "12". "abc" has no integer form, so the parameter ends up null without an error.
  Params.Designing = true;
  P.SetAsInteger(12);
  P.SetDataType(ftString);
  EXPECT_EQ(P.Value().Type(), TVarType::varString);
  EXPECT_EQ(P.AsString(), "12");
  P.SetAsString("abc");
  P.SetDataType(ftInteger);  // conversion fails: cleared
  EXPECT_TRUE(P.IsNull());

  P.SetAsBoolean(true);
  EXPECT_EQ(P.AsString(), "True");
}

// Every type with a native form goes out and comes back through the native
// buffers with its type, value and null state.
TEST(Params, NativeBufferRoundTripForEachType) {
  TQORVELParams Params;
  // A leap day, with milliseconds, so that both the calendar arithmetic and the fraction of a
  // second are put to the test.
  const TDateTime Stamp = EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 30, 250);
  Params.CreateParam(ftUnknown, "s").SetAsString("text");
  Params.CreateParam(ftUnknown, "i16").SetAsSmallInt(-5);
  Params.CreateParam(ftUnknown, "i32").SetAsInteger(-70000);
  // Above the signed 16-bit range: read back as signed, it would turn into -536.
  Params.CreateParam(ftUnknown, "w").SetAsWord(65000);
  Params.CreateParam(ftUnknown, "b").SetAsBoolean(true);
  Params.CreateParam(ftUnknown, "f").SetAsFloat(2.5);
  Params.CreateParam(ftUnknown, "c").SetAsCurrency(123456);
  Params.CreateParam(ftUnknown, "bcd").SetAsBCD(-98765);
  Params.CreateParam(ftUnknown, "d").SetAsDate(EncodeDate(2024, 2, 29));
  Params.CreateParam(ftUnknown, "t").SetAsTime(EncodeTime(13, 45, 30, 250));
  Params.CreateParam(ftUnknown, "dt").SetAsDateTime(Stamp);
  // Needs more than 32 bits; cut to its low half, this value would come back as 0.
  Params.CreateParam(ftUnknown, "i64").SetAsLargeInt(-(int64_t(1) << 40));
  Params.CreateParam(ftUnknown, "memo").SetAsMemo("memo text");
  // The length is given because the text holds a zero byte, at which the constructor taking only a
  // literal would stop.
  Params.CreateParam(ftUnknown, "blob").SetAsBlob(std::string("a\0b", 3));
  Params.CreateParam(ftInteger, "null");
  TQORVELParam& Fixed = Params.CreateParam(ftFixedChar, "fixed");
  Fixed.SetValue(Variant::FromString("ab  "));

  TNativeParamBuffer B;
  const uint16_t N = Params.GetNativeBuffer(B);
  ASSERT_EQ(N, Params.Count());
  // One buffer each for the memo and the blob; the other values lie in the record itself.
  EXPECT_EQ(B.BlobBuffers.size(), 2u);
  EXPECT_EQ(B.Definitions[7].DataType, QORVEL_BCD);
  EXPECT_EQ(B.Definitions[7].DataSize, sizeof(TBcd));
  EXPECT_EQ(B.Definitions[7].DataDecimals, 4);
  EXPECT_EQ(B.Definitions[6].SubType, QORVEL_MONEY);
  EXPECT_EQ(B.Definitions[12].SubType, QORVEL_MEMO);
  // A date travels as a 32-bit count of whole days, shifted by DateDelta from the day number that
  // TDateTime uses.
  int32_t Day = 0;
  std::memcpy(&Day, SlotOf(B, 8) + 1, 4);
  EXPECT_EQ(Day, EncodeDate(2024, 2, 29) + DateDelta);

  TQORVELParams Back;
  const auto Defs = B.DefinitionPointers();
  Back.PutNativeBuffer(N, Defs.data(), B.RecordBuffer.data(), B.RecordBuffer.size());
  ASSERT_EQ(Back.Count(), Params.Count());
  // Compares names and null states for all items. The parameter called "null", number 14, is
  // covered only here, as it has no value to check below.
  for (int I = 0; I < Params.Count(); ++I) {
    SCOPED_TRACE(Params.Items(I).Name());
    EXPECT_EQ(Back.Items(I).Name(), Params.Items(I).Name());
    EXPECT_EQ(Back.Items(I).IsNull(), Params.Items(I).IsNull());
  }
  EXPECT_EQ(Back.Items(0).AsString(), "text");
  EXPECT_EQ(Back.Items(1).AsInteger(), -5);
  EXPECT_EQ(Back.Items(2).AsInteger(), -70000);
  EXPECT_EQ(Back.Items(3).AsInteger(), 65000);
  EXPECT_TRUE(Back.Items(4).AsBoolean());
  EXPECT_EQ(Back.Items(5).AsFloat(), 2.5);
  EXPECT_EQ(Back.Items(6).DataType(), ftCurrency);
  EXPECT_EQ(Back.Items(6).AsCurrency(), 123456);
  EXPECT_EQ(Back.Items(7).AsCurrency(), -98765);
  EXPECT_EQ(Back.Items(8).AsDateTime(), EncodeDate(2024, 2, 29));
  // Times pass through another unit on the way, so they are compared within 1e-9 of a day. That is
  // about 86 microseconds, tight enough for a lost millisecond to show.
  EXPECT_NEAR(Back.Items(9).AsDateTime(), EncodeTime(13, 45, 30, 250), 1e-9);
  EXPECT_NEAR(Back.Items(10).AsDateTime(), Stamp, 1e-9);
  EXPECT_EQ(Back.Items(11).AsLargeInt(), -(int64_t(1) << 40));
  EXPECT_EQ(Back.Items(12).AsString(), "memo text");
  EXPECT_EQ(Back.Items(13).AsString(), std::string("a\0b", 3));
  EXPECT_EQ(Back.Items(13).DataType(), ftBlob);
  // Values come back through the typed setters: fixed-length text as text.
  EXPECT_EQ(Back.Items(15).DataType(), ftString);
  EXPECT_EQ(Back.Items(15).AsString(), "ab  ");
}

TEST(Params, StringEdgesInTheNativeForm) {
  TQORVELParams Params;
  Params.CreateParam(ftUnknown, "s512").SetAsString(std::string(512, 'x'));
  Params.CreateParam(ftUnknown, "s513").SetAsString(std::string(513, 'y'));
  Params.CreateParam(ftUnknown, "blank").SetAsString("   ");
  TNativeParamBuffer B;
  ASSERT_EQ(Params.GetNativeBuffer(B), 3);
  EXPECT_EQ(B.Definitions[0].DataType, QORVEL_STRING);
  // The longest text that still goes as a string: 512 characters take 513 bytes. One character
  // more and the parameter travels as a memo blob, with its length in the slot.
  EXPECT_EQ(B.Definitions[0].DataSize, 513);
  EXPECT_EQ(B.Definitions[1].DataType, QORVEL_BLOB);
  EXPECT_EQ(B.Definitions[1].SubType, QORVEL_MEMO);
  int32_t Len = 0;
  std::memcpy(&Len, SlotOf(B, 1) + 1, 4);
  EXPECT_EQ(Len, 513);
  EXPECT_EQ(SlotOf(B, 2)[0], 0);  // blank text travels as null
}

TEST(Params, NativeBufferRefusesWhatOffsetsCannotHold) {
  TQORVELParams Params;
  // 1,024 parameters of 512 characters: 526,336 bytes of slots.
  for (int I = 0; I < 1024; ++I) Params.CreateParam(ftUnknown, "p" + std::to_string(I)).SetAsString(std::string(512, 'z'));
  TNativeParamBuffer B;
  try {
    // Each slot takes 514 bytes, one for the marker and 513 for the text, and 1,024 × 514 gives
    // the 526,336.
    Params.GetNativeBuffer(B);
    FAIL() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_RECTOOBIG);
  }
  // The refusal comes before the record is built, so the caller is not left with a partly filled
  // buffer.
  EXPECT_TRUE(B.RecordBuffer.empty());

  TQORVELParams Untyped;
  // An untyped parameter that was never given a value has no type to send. A cursor, below, has a
  // type but no native form.
  Untyped.CreateParam(ftUnknown, "u");
  EXPECT_THROW(Untyped.GetNativeBuffer(B), EDatabaseError);
  TQORVELParams Cursor;
  Cursor.CreateParam(ftCursor, "c");
  EXPECT_THROW(Cursor.GetNativeBuffer(B), EDatabaseError);
}

TEST(Params, PutNativeBufferRefusesSlotsPastTheRecord) {
  TFieldDefinition D;
  D.DataType = QORVEL_INTEGER;
  D.DataSize = 4;
  // The slot would end at 10 + 1 + 4 = 15, beyond the 12 bytes of the record. It starts inside, so
  // checking the offset alone would not catch it.
  D.Offset = 10;
  const TFieldDefinition* Defs[] = {&D};
  uint8_t Record[12] = {};
  TQORVELParams Params;
  EXPECT_THROW(Params.PutNativeBuffer(1, Defs, Record, sizeof(Record)), EQORVELEngineError);
}

TEST(Params, ReadsTheBinaryForm) {
  BinaryForm F;
  F.Int(5);
  F.Item("auto", ftAutoInc, Le<int32_t>(42), false, true);
  F.Item("memo", ftMemo, {'h', 'i'}, false, true);
  F.Item("none", 0, {}, true, false);
  // The stored string includes its closing zero, which must not become part of the value.
  F.Item("str", ftString, {'a', 'b', 0}, false, true);
  // Carries a value and the null flag together. The flag wins, so 1.5 is dropped, yet the
  // parameter still counts as bound.
  F.Item("nul", ftFloat, Le<double>(1.5), true, true);
  TQORVELParams Params;
  F.ReadInto(Params);
  ASSERT_EQ(Params.Count(), 5);
  EXPECT_EQ(Params.Items(0).DataType(), ftInteger);  // restored through the typed setter
  EXPECT_EQ(Params.Items(0).AsInteger(), 42);
  EXPECT_EQ(Params.Items(1).DataType(), ftBlob);
  EXPECT_EQ(Params.Items(1).AsString(), "hi");
  EXPECT_EQ(Params.Items(2).DataType(), ftUnknown);
  EXPECT_FALSE(Params.Items(2).Bound());
  EXPECT_EQ(Params.Items(3).AsString(), "ab");
  EXPECT_TRUE(Params.Items(4).IsNull());
  EXPECT_TRUE(Params.Items(4).Bound());

  BinaryForm Empty;
  Empty.Int(0);
  // Reading replaces what the list held: a count of zero removes the five items from before.
  Empty.ReadInto(Params);
  EXPECT_EQ(Params.Count(), 0);
}

// Lengths and sizes are checked against the bytes that remain; the items
// read before the fault stay.
TEST(Params, BadBinaryFormRaisesReadError) {
  // Kept is the number of items in the list after the failure. An item joins the list once its
  // name has been read but before its value is, so a bad value still leaves its item behind, while
  // a bad name does not.
  struct Case { const char* What; BinaryForm Form; int Kept; };
  std::vector<Case> Cases;
  {
    BinaryForm F; F.Int(-1); Cases.push_back({"negative count", F, 0});
  }
  {
    // The single item is complete; the error comes on looking for the second one.
    BinaryForm F; F.Int(3); F.Item("a", ftInteger, Le<int32_t>(1), false, true);
    Cases.push_back({"count beyond the items", F, 1});
  }
  {
    // Claims more than two billion characters where two bytes follow, so the length has to be
    // checked before room is made for the name.
    BinaryForm F; F.Int(1); F.Int(0x7FFFFFF0); F.Raw("ab", 2); Cases.push_back({"name too long", F, 0});
  }
  {
    BinaryForm F; F.Int(1); F.Int(1); F.Raw("a", 1); F.Byte(ftString); F.Int(1000); F.Raw("x", 1);
    Cases.push_back({"value too long", F, 1});
  }
  {
    // The size agrees with the bytes present, but an integer needs four of them, so the size must
    // be held against the type as well.
    BinaryForm F; F.Int(1); F.Item("a", ftInteger, {1, 2}, false, true); Cases.push_back({"short value", F, 1});
  }
  {
    BinaryForm F; F.Int(1); F.Int(1); F.Raw("a", 1); F.Byte(ftString); F.Int(-4);
    Cases.push_back({"negative value size", F, 1});
  }
  for (Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TQORVELParams Params;
    EXPECT_THROW(C.Form.ReadInto(Params), EReadError);
    EXPECT_EQ(Params.Count(), C.Kept);
  }
  BinaryForm Bad;
  Bad.Int(1);
  // The bytes are well formed and only the type is unusable, hence a database error and not a read
  // error.
  Bad.Item("c", ftCursor, {0}, false, true);
  TQORVELParams Params;
  EXPECT_THROW(Bad.ReadInto(Params), EDatabaseError);
}

TEST(Params, TheFormCollectionRoundTripsAndRefusesBadItems) {
  TQORVELParams Params;
  Params.CreateParam(ftInteger, "id").SetAsInteger(7);
  Params.CreateParam(ftString, "name");  // typed, null, unbound
  Params.CreateParam(ftMemo, "note").SetAsMemo(std::string(600, 'm'));
  std::vector<TFormProperties> Items;
  Params.WriteCollection(Items);
  TQORVELParams Back;
  Back.ReadCollection(Items);
  ASSERT_EQ(Back.Count(), 3);
  EXPECT_EQ(Back.ParamByName("id").AsInteger(), 7);
  EXPECT_TRUE(Back.ParamByName("id").Bound());
  EXPECT_EQ(Back.ParamByName("name").DataType(), ftString);
  EXPECT_TRUE(Back.ParamByName("name").IsNull());
  EXPECT_FALSE(Back.ParamByName("name").Bound());
  EXPECT_EQ(Back.ParamByName("note").AsString(), std::string(600, 'm'));

  // Makes a one-item collection. A null Value leaves the property out altogether, which differs
  // from storing an empty one.
  const auto Item = [](int64_t Type, const std::string* Value) {
    TFormProperties P;
    P.AddString("Name", "x");
    P.AddInteger("DataType", Type);
    if (Value != nullptr) P.AddBinary("Value", *Value);
    return std::vector<TFormProperties>{P};
  };
  // Lengths are spelled out because the four-byte value contains zero bytes that would end a plain
  // literal.
  const std::string Short("\x01", 1), Four("\x01\x00\x00\x00", 4);
  struct Case { const char* What; std::vector<TFormProperties> Items; };
  // FieldTypeCount is the first number past the valid types. The type has to be checked from both
  // ends before it is used, and the value's size is then judged by that type.
  const Case Cases[] = {{"type past the last", Item(FieldTypeCount, &Four)},
                        {"negative type", Item(-1, &Four)},
                        {"value short of its type", Item(ftInteger, &Short)},
                        {"value without a type", Item(ftUnknown, &Four)}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.What);
    TQORVELParams Read;
    EXPECT_THROW(Read.ReadCollection(C.Items), EReadError);
  }
  TFormProperties WrongKind;
  // The property has the right name but holds an integer where text belongs, which must raise an
  // error and not be converted.
  WrongKind.AddInteger("Name", 3);
  TQORVELParams Read;
  EXPECT_THROW(Read.ReadCollection({WrongKind}), EReadError);
}

TEST(Params, AssignValuesAndIsEqual) {
  TQORVELParams A, B;
  A.CreateParam(ftUnknown, "x").SetAsInteger(1);
  A.CreateParam(ftUnknown, "y").SetAsString("s");
  B.CreateParam(ftUnknown, "Y");
  // Copies values only into parameters that the target already has, matched by name without regard
  // to case. "Y" therefore receives "s", and "x" is not added.
  B.AssignValues(A);
  EXPECT_EQ(B.Count(), 1);
  EXPECT_EQ(B.Items(0).AsString(), "s");
  TQORVELParams C;
  // Assign, unlike AssignValues, takes over the whole list, so the two compare equal until one
  // value is changed.
  C.Assign(A);
  EXPECT_TRUE(C.IsEqual(A));
  C.Items(0).SetAsInteger(2);
  EXPECT_FALSE(C.IsEqual(A));
}

namespace {

// Joins the names in list order, repeats included, so that one string comparison checks count,
// order and spelling.
std::string NamesOf(TQORVELParams& P) {
  std::string S;
  for (int I = 0; I < P.Count(); ++I) S += (I > 0 ? "," : "") + P.Items(I).Name();
  return S;
}

}  // namespace

TEST(ParseSQL, ReferencesBecomeMarkersAndQuotesBracketsCommentsHideColons) {
  struct Case {
    const char* Script;
    const char* Text;
    const char* Names;
  };
  // The second column is the text sent on, in which a reference of any form shrinks to a single
  // question mark. Quoted or bracketed names lose their delimiters, and a doubled quote inside one
  // stands for a single quote. A semicolon outside quotes and comments ends the statement and is
  // itself dropped, as the last row shows.
  const Case Cases[] = {
      {"SELECT * FROM t WHERE a = :a AND b = :b_2", "SELECT * FROM t WHERE a = ? AND b = ?", "a,b_2"},
      {"WHERE a = :x OR b = :x", "WHERE a = ? OR b = ?", "x,x"},  // each use is an entry
      {"WHERE n = :\"first name\" AND m = :[last name]", "WHERE n = ? AND m = ?", "first name,last name"},
      {"WHERE n = :\"say \"\"hi\"\"\"", "WHERE n = ?", "say \"hi\""},
      {"WHERE a = ':no' AND b = \"x:y\" AND [c:d] = 1", "WHERE a = ':no' AND b = \"x:y\" AND [c:d] = 1", ""},
      {"WHERE a = 'it''s :no'", "WHERE a = 'it''s :no'", ""},
      {"SELECT 1 -- :no ; still comment\n/* :no; */ + :p", "SELECT 1 -- :no ; still comment\n/* :no; */ + ?", "p"},
      {"WHERE a = : AND b = 1", "WHERE a = ? AND b = 1", ""},  // a bare colon still becomes a marker
      {"WHERE a = :$x!@y", "WHERE a = ?", "$x!@y"},
      {"SELECT ';' FROM t; DELETE", "SELECT ';' FROM t ", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Script);
    TQORVELParams P;
    // Left over from an earlier statement; with the create flag set it must be gone afterwards.
    P.CreateParam(ftInteger, "old");
    // New for each script, since the counters carry the position where parsing goes on.
    TSQLScriptCounters K;
    EXPECT_EQ(P.ParseSQL(C.Script, K, true), C.Text);
    EXPECT_EQ(NamesOf(P), C.Names);
  }
  // Without the create flag the list stays as it is.
  TQORVELParams P;
  P.CreateParam(ftInteger, "kept");
  TSQLScriptCounters K;
  // The reference still becomes a marker, but "z" is not added and the existing parameter is not
  // removed.
  EXPECT_EQ(P.ParseSQL("a = :z", K, false), "a = ?");
  EXPECT_EQ(NamesOf(P), "kept");
}

TEST(ParseSQL, ScriptSplitsWithCountersAtEachStatementStart) {
  // The blanks and comments after a semicolon stay with the statement before;
  // line ends inside quotes are not counted, those in comments are.
  const std::string Script =
      "SELECT :a FROM t;  -- one\n"
      "/* two\nlines */ UPDATE t SET s = 'x\ny' WHERE k = :b;\r\n"
      "DELETE FROM t; INSERT";
  // LastLine and LastColumn tell where the returned statement began, Line and Column where the
  // next one begins, both counted from 1. Each step's end is therefore the next step's start.
  struct Step {
    const char* Text;
    int32_t LastLine, LastColumn, Line, Column;
  };
  const Step Steps[] = {
      {"SELECT ? FROM t  -- one\n/* two\nlines */ ", 1, 1, 3, 10},
      {"UPDATE t SET s = 'x\ny' WHERE k = ?\r\n", 3, 10, 4, 1},
      {"DELETE FROM t ", 4, 1, 4, 16},
      {"INSERT", 4, 16, 4, 22},
  };
  TQORVELParams P;
  // Kept across the loop on purpose: each call resumes where the one before stopped, and fresh
  // counters would return the first statement every time.
  TSQLScriptCounters K;
  for (const Step& S : Steps) {
    SCOPED_TRACE(S.Text);
    EXPECT_EQ(P.ParseSQL(Script, K, true), S.Text);
    EXPECT_EQ(K.LastLine, S.LastLine);
    EXPECT_EQ(K.LastColumn, S.LastColumn);
    EXPECT_EQ(K.Line, S.Line);
    EXPECT_EQ(K.Column, S.Column);
  }
  // The position counts from 1, so a finished script leaves it one past the last character.
  EXPECT_EQ(size_t(K.Pos), Script.size() + 1);
  EXPECT_EQ(P.ParseSQL(Script, K, true), "");
}
