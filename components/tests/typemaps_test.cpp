/*
 * Checks how field and index descriptions are turned into the engine's definition records and
 * back, which field sizes are accepted, and which index is chosen for a field list. Most tests
 * walk a table of cases: a description goes through the encoder, the native codes in the record
 * are compared, and the decoded result is held against the expected one. Some tests fill a record
 * by hand instead, to give the decoders values the round trips here do not produce. The tests work
 * on plain structs in memory and open no database.
 */
#include "components/typemaps.h"
#include "components/indexlookup.h"

#include <gtest/gtest.h>

#include "host/sysutils.h"

using namespace qorvel;

namespace {

// Apart from the type and size passed in, each member gets a value other than its default, so one
// that is lost on the way shows up in the comparison.
TFieldDescription Field(TFieldType T, uint16_t Size) {
  TFieldDescription F;
  F.FieldNo = 3;
  F.Name = "F";
  F.DataType = T;
  F.Size = Size;
  F.Required = true;
  F.DefaultValue = "d";
  F.MinValue = "a";
  F.MaxValue = "z";
  F.Description = "desc";
  F.CharCase = TFieldCharCase::fcUpperCase;
  F.Compression = 6;
  return F;
}

}  // namespace

// Every platform type with a native form comes back as itself, except the
// kinds that share a native form with another (noted per row).
TEST(TypeMaps, FieldDefinitionRoundTripForEveryType) {
  // In and Size go into the encoder, Native and Sub are the codes expected in the record, Out and
  // OutSize what decoding gives. The GUID row goes in with size 5 and comes out with 38, because
  // the encoder writes a fixed length for that type.
  struct Case { TFieldType In; uint16_t Size; TFieldType Out; uint16_t OutSize; uint8_t Native; uint8_t Sub; };
  const Case Cases[] = {
      {ftString, 40, ftString, 40, 1, 0},       {ftSmallint, 0, ftSmallint, 0, 5, 0},
      {ftInteger, 0, ftInteger, 0, 6, 0},       {ftWord, 0, ftWord, 0, 12, 0},
      {ftBoolean, 0, ftBoolean, 0, 4, 0},       {ftFloat, 0, ftFloat, 0, 7, 0},
      {ftCurrency, 0, ftCurrency, 0, 7, 21},    {ftBCD, 32, ftBCD, 32, 8, 0},
      {ftDate, 0, ftDate, 0, 2, 0},             {ftTime, 0, ftTime, 0, 10, 0},
      {ftDateTime, 0, ftDateTime, 0, 11, 0},    {ftBytes, 16, ftBytes, 16, 9, 0},
      {ftVarBytes, 16, ftVarBytes, 16, 15, 0},  {ftAutoInc, 0, ftAutoInc, 0, 6, 29},
      {ftBlob, 0, ftBlob, 0, 3, 0},             {ftMemo, 0, ftMemo, 0, 3, 22},
      {ftGraphic, 0, ftGraphic, 0, 3, 26},      {ftFmtMemo, 0, ftMemo, 0, 3, 22},
      {ftTypedBinary, 0, ftBlob, 0, 3, 0},      {ftFixedChar, 20, ftFixedChar, 20, 1, 31},
      {ftWideString, 20, ftString, 20, 1, 0},   {ftLargeint, 0, ftLargeint, 0, 18, 0},
      {ftGuid, 5, ftGuid, 38, 1, 50},           {ftVariant, 0, ftUnknown, 0, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(int(C.In));
    TFieldDefinition D;
    EncodeFieldDefinition(D, Field(C.In, C.Size));
    EXPECT_EQ(D.DataType, C.Native);
    EXPECT_EQ(D.SubType, C.Sub);
    EXPECT_EQ(D.DataSize, 0);  // left for the engine
    // The decoder has just the record to go by, so ftCurrency and ftFloat, both native 7, are told
    // apart by the sub-type (21 against 0).
    const TFieldDescription F = DecodeFieldDefinition(D);
    EXPECT_EQ(F.DataType, C.Out);
    EXPECT_EQ(F.Size, C.OutSize);
    EXPECT_EQ(F.FieldNo, 3);
    EXPECT_TRUE(F.Required);
    // Joining the four texts also catches a mix-up: with minimum and maximum swapped the result
    // would be "dzadesc".
    EXPECT_EQ(F.DefaultValue + F.MinValue + F.MaxValue + F.Description, "dazdesc");
    EXPECT_EQ(F.CharCase, TFieldCharCase::fcUpperCase);
    EXPECT_EQ(F.Compression, 6);
  }
}

// Code 200 lies past the 24 entries of the native table, so the decoder must answer ftUnknown
// without indexing it.
TEST(TypeMaps, DecodeToleratesUnknownNativeCodes) {
  TFieldDefinition D;
  D.DataType = 200;
  EXPECT_EQ(DecodeFieldDefinition(D).DataType, ftUnknown);
  D.DataType = 1;
  D.SubType = 32;  // a native wide string reads back as a string
  D.Length = 10;
  EXPECT_EQ(DecodeFieldDefinition(D).DataType, ftString);
  D.DataType = 3;
  // Sub-type 33 is entry 33 - 22 = 11 of the BLOB table, which holds the memo type.
  D.SubType = 33;
  EXPECT_EQ(DecodeFieldDefinition(D).DataType, ftMemo);
}

// The record's texts have fixed room: a name of 70 characters comes back with 60 and a description
// of 150 with 100, and nothing is raised.
TEST(TypeMaps, LongNamesAndTextsAreCut) {
  TFieldDescription F = Field(ftInteger, 0);
  F.Name = std::string(70, 'n');
  F.Description = std::string(150, 'x');
  TFieldDefinition D;
  EncodeFieldDefinition(D, F);
  EXPECT_EQ(DecodeFieldDefinition(D).Name.size(), 60u);
  EXPECT_EQ(DecodeFieldDefinition(D).Description.size(), 100u);
}

// The sizes sit on both sides of each limit: 0, 1, 512 and 513 for strings, 32 and 33 for BCD. A
// type without a size of its own takes 0 only, so ftInteger with 4 is refused.
TEST(TypeMaps, CheckFieldSize) {
  struct Case { TFieldType T; uint16_t Size; bool Ok; };
  const Case Cases[] = {{ftString, 0, false}, {ftString, 1, true},   {ftString, 512, true},
                        {ftString, 513, false}, {ftGuid, 38, true},  {ftBCD, 32, true},
                        {ftBCD, 33, false},   {ftBCD, 0, true},      {ftInteger, 0, true},
                        {ftInteger, 4, false}, {ftBytes, 512, true}, {ftWideString, 513, false}};
  for (const Case& C : Cases) {
    // Packs type and size into one number for the failure message; ftString (1) with size 513
    // shows as 1513.
    SCOPED_TRACE(int(C.T) * 1000 + C.Size);
    if (C.Ok) EXPECT_NO_THROW(CheckFieldSize(C.T, C.Size));
    else EXPECT_THROW(CheckFieldSize(C.T, C.Size), EDatabaseError);
  }
}

TEST(TypeMaps, IndexDefinitionRoundTrip) {
  const std::vector<std::string> Names = {"ID", "Name", "City"};
  // Stands in for a table's field lookup: numbers start at 1, so "City" is 3, and the comparison
  // is case-sensitive.
  auto NoOf = [&](const std::string& N) -> uint16_t {
    for (size_t I = 0; I < Names.size(); ++I)
      if (Names[I] == N) return static_cast<uint16_t>(I + 1);
    throw EDatabaseError("Field '" + N + "' not found");
  };
  TIndexDescription In;
  In.Name = "ByCity";
  In.Fields = "City;Name";
  In.DescFields = "Name;ID";  // ID is no key field: changes nothing
  In.Options = ixUnique | ixCaseInsensitive | ixDescending | ixPrimary;
  In.Compression = 3;
  In.NoKeyStatistics = true;
  TIndexDefinition D;
  EncodeIndexDefinition(D, In, NoOf);
  EXPECT_EQ(D.KeyFieldCount, 2);
  EXPECT_EQ(D.KeyFields[0], 3);
  // City takes key position 0 and Name position 1. The descending list names Name, so position 1
  // alone is marked.
  EXPECT_EQ(D.KeyDescendingFields[0], 0);
  EXPECT_EQ(D.KeyDescendingFields[1], 1);
  TIndexDescription Out = DecodeIndexDefinition(D, 1, Names);
  EXPECT_EQ(Out.Name, "ByCity");
  EXPECT_EQ(Out.Fields, "City;Name");
  EXPECT_EQ(Out.DescFields, "Name");
  EXPECT_EQ(Out.Options, ixUnique | ixCaseInsensitive | ixDescending);  // primary only by slot 0
  EXPECT_EQ(Out.Compression, 3);
  EXPECT_TRUE(Out.NoKeyStatistics);

  // The reserved name matches in any case and is answered before NoOf, which would raise for it.
  // Decoding gives it back in its fixed spelling.
  In.Fields = "recordid";
  EncodeIndexDefinition(D, In, NoOf);
  EXPECT_EQ(D.KeyFields[0], RecordIDFieldNo);
  Out = DecodeIndexDefinition(D, 0, Names);
  EXPECT_EQ(Out.Fields, "RecordID");
  EXPECT_TRUE(Out.Options & ixPrimary);

  In.Fields = "Nope";
  EXPECT_THROW(EncodeIndexDefinition(D, In, NoOf), EDatabaseError);
}

// With two known names, number 2 gives "B", number 9 is beyond the list and is dropped without
// leaving an empty entry, and the reserved number gives "RecordHash".
TEST(TypeMaps, DecodeIndexLeavesOutUnknownFieldNumbers) {
  TIndexDefinition D;
  D.KeyFieldCount = 3;
  D.KeyFields[0] = 2;
  D.KeyFields[1] = 9;
  D.KeyFields[2] = RecordHashFieldNo;
  EXPECT_EQ(DecodeIndexDefinition(D, 1, {"A", "B"}).Fields, "B;RecordHash");
}

TEST(TypeMaps, IndexKeepsAtMost128KeyFields) {
  std::string Fields;
  for (int I = 0; I < 130; ++I) Fields += (I ? ";" : "") + std::string("RecordID");
  TIndexDescription In;
  In.Fields = Fields;
  TIndexDefinition D;
  // The callback is not called here, since "RecordID" is resolved before it would be asked.
  EncodeIndexDefinition(D, In, [](const std::string&) -> uint16_t { return 1; });
  EXPECT_EQ(D.KeyFieldCount, 128);
}

TEST(TypeMaps, GetIndexForFieldsPrefersTheExactIndex) {
  auto Index = [](const char* Name, const char* Fields, uint8_t Options = 0) {
    TIndexDescription I;
    I.Name = Name;
    I.Fields = Fields;
    I.Options = Options;
    return I;
  };
  const std::vector<TIndexDescription> Indexes = {
      Index("Expr", "name", ixExpression), Index("NameLong", "NameLong"), Index("NameCity", "Name;City"),
      Index("Name", "NAME"), Index("CiCity", "City", ixCaseInsensitive)};
  struct Case { const char* Fields; bool Ci; const char* Expected; };
  // "name" must skip the expression index, though that comes first and lists the same field. A
  // case-sensitive request may get a case-insensitive index, as "City" does, but not the reverse:
  // "Name" with Ci set finds nothing.
  const Case Cases[] = {{"name", false, "Name"},          {"Name;city", false, "NameCity"},
                        {"City", false, "CiCity"},        {"City", true, "CiCity"},
                        {"Name", true, nullptr},          {"Nam", false, nullptr},
                        {"Name;City;Zip", false, nullptr}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Fields);
    const TIndexDescription* Found = GetIndexForFields(Indexes, C.Fields, C.Ci);
    if (!C.Expected) EXPECT_EQ(Found, nullptr);
    else {
      ASSERT_NE(Found, nullptr);
      EXPECT_EQ(Found->Name, C.Expected);
    }
  }
  // Without the exact one, a one-field request takes the index that starts with it.
  const std::vector<TIndexDescription> Prefixed = {Index("NameLong", "NameLong"), Index("NameCity", "Name;City")};
  // The match goes by whole fields, not letters: "NameLong" comes first and begins with "name",
  // yet "Name;City" is the index that starts with that field.
  ASSERT_NE(GetIndexForFields(Prefixed, "name", false), nullptr);
  EXPECT_EQ(GetIndexForFields(Prefixed, "name", false)->Name, "NameCity");
}
