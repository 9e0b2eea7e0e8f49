// The binary table stream: its exact bytes, save and load in each mode
// across tables whose fields differ, and streams cut short or altered.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "foundation/md5.h"
#include "foundation/platform.h"
#include "maintenance/tests/maintenancefixture.h"

namespace qorvel {
namespace {

// Turns tables into byte strings and back, so that a test can compare a saved stream with bytes
// written by hand, or feed a hand-made or shortened stream to a load. The helpers open a cursor,
// use it and close it again, so a table's state passes between steps through the database and not
// through a shared cursor. Rows are compared by content where a load gives new record IDs, and by
// ID and hash where the mode keeps them. A target table must exist before a load, because the
// stream's field entries are matched against the fields the table already has.
class TableStreamTest : public TMaintenanceTest {
protected:
  // The stream a save gives, as bytes.
  static std::string Save(TDataCursor& C, uint8_t Mode) {
    void* Buffer = nullptr;
    int32_t Size = 0;
    C.SaveToStream(Buffer, Size, Mode, false);
    // The length is passed because the stream holds zero bytes. The copy must be made before the
    // buffer is given up on the next line.
    std::string Bytes(static_cast<const char*>(Buffer), size_t(Size));
    // SaveToStream leaves the buffer to its caller; resizing it to 0 releases it.
    ResizeBuffer(0, Buffer, Size, true);
    return Bytes;
  }
  std::string SaveTable(const std::string& Name, uint8_t Mode) {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Name, false));
    std::string Bytes = Save(*C, Mode);
    C->CloseCursor(false);
    return Bytes;
  }
  static void Load(TDataCursor& C, const std::string& Bytes, uint8_t Mode) {
    C.LoadFromStream(Bytes.data(), int32_t(Bytes.size()), Mode, false, false);
  }
  // The engine error of loading Bytes into table Name, with its message.
  std::pair<uint16_t, std::string> LoadError(const std::string& Name, const std::string& Bytes, uint8_t Mode = 0) {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Name, true));
    // Code 0 with no text stands for a load that raised nothing. Only engine errors are turned
    // into a result; another exception leaves this method and fails the test.
    std::pair<uint16_t, std::string> Result{0, ""};
    try {
      Load(*C, Bytes, Mode);
    } catch (const EQORVELEngineError& E) {
      Result = {E.ErrorCode, E.what()};
    }
    // Reached after success and after a caught error alike, so a refused load does not leave the
    // table open for the next cursor.
    C->CloseCursor(false);
    return Result;
  }
  // A table of these fields (offsets laid out in order) with only the
  // automatic primary index.
  void CreateFieldsTable(const std::string& Name, std::vector<TFieldDefinition> Fields) {
    // The first field starts at byte 25 of the record. Each field takes one null flag byte and
    // then its data, 8 bytes for a BLOB. For ID (4 bytes) and Name (11 bytes) the offsets are 25
    // and 25 + 1 + 4 = 30. Tests that read a record by fixed offsets depend on this layout.
    uint16_t Offset = 25;
    for (size_t I = 0; I < Fields.size(); ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].Offset = Offset;
      // A string's data size counts one byte more than its characters, so 11 bytes hold a text of
      // 10.
      if (Fields[I].DataType == QORVEL_STRING) Fields[I].Length = uint16_t(Fields[I].DataSize - 1);
      Offset = uint16_t(Offset + 1 + (Fields[I].DataType == QORVEL_BLOB ? 8 : int(Fields[I].DataSize)));
    }
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Close(Db, Db->CreateDataTable(Name, 0, 1, 0, false, "", "", 1024, BlockSize, 0, uint16_t(Fields.size()),
                                  Fields.data(), 0, Definitions, false, false, false));
  }
  void CreateSmallTable(const std::string& Name) { CreateFieldsTable(Name, {IntField(), TextField()}); }
  static std::string Digest(const TMD5Digest& D) {
    // The digest is 16 raw bytes, any of which may be zero, hence the explicit length below.
    uint8_t Bytes[16];
    MD5DigestBytes(D, Bytes);
    return std::string(reinterpret_cast<const char*>(Bytes), 16);
  }
  template <typename T>
  static std::string LE(T Value) {
    // Copies the value as it lies in memory, so the bytes are little-endian on a little-endian
    // host: LE<uint16_t>(2) gives 02 00.
    return std::string(reinterpret_cast<const char*>(&Value), sizeof(T));
  }
  // Keys the rows by their integer value and drops the record ID, which differs after a load that
  // numbers records anew. Rows that share a value keep the order in which ByID gave them, and that
  // order counts when two results are compared.
  static std::multimap<int32_t, std::pair<std::string, std::vector<uint8_t>>> Values(const TContents& C) {
    std::multimap<int32_t, std::pair<std::string, std::vector<uint8_t>>> Out;
    for (const auto& [ID, Seen] : C.ByID) Out.emplace(Seen.Value, std::pair(Seen.Text, Seen.Blob));
    return Out;
  }
};

TEST_F(TableStreamTest, TheExactBytesOfASmallStream) {
  CreateSmallTable("s");
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "s", true));
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C), 0);
    WriteRow(Rec.data(), {false, 7, "ab"});
    C->AppendRecord(Rec.data(), false, true, false, false, false);
    C->CloseCursor(false);
  }
  // The header is the 16-byte signature digest, the version as 8 bytes, the field count as 2, then
  // an entry per field: type byte, 2-byte data size, one more byte, name length and name. The
  // literals need their lengths, 5 + 2 = 7 and 5 + 4 = 9, because a plain conversion would stop at
  // the first zero byte.
  const std::string Header = Digest(DataEngine()->FSignatureDigest) + LE<int64_t>(44300) + LE<uint16_t>(2) +
                             std::string("\x06\x04\x00\x00\x02ID", 7) + std::string("\x01\x0B\x00\x00\x04Name", 9);
  // Each value follows a flag byte of 1. The text is stored at its full data size, 2 letters and 9
  // zeros making 11 bytes. The literal is split before "ab" because a and b are hex digits and
  // would be read as part of the escape.
  const std::string Values = std::string("\x01", 1) + LE<int32_t>(7) + std::string("\x01" "ab", 3) +
                             std::string(9, '\0');
  EXPECT_EQ(SaveTable("s", 0), Header + Values);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "s", false));
  std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(Rec.data()), 0);
  // The expected hash is taken from the stored record itself, since mode 1 must carry that one
  // unchanged.
  const std::string Hash = Digest(TDataCursor::GetRecordHash(Rec.data()));
  // Mode 1 keeps the header and the values of mode 0 and puts 4 + 4 + 16 + 1 = 25 bytes before
  // each record's values: two numbers, the hash and one more byte.
  EXPECT_EQ(Save(*C, 1), Header + LE<int32_t>(1) + LE<int32_t>(1) + Hash + std::string(1, '\0') + Values);
  C->CloseCursor(false);
}

TEST_F(TableStreamTest, AnEmptyTableIsTheHeaderAloneAndLoadsNothing) {
  CreateSmallTable("s");
  const std::string Bytes = SaveTable("s", 0);
  // Signature, version, count and the two entries add up to 42 bytes, so no end mark or record
  // count follows them.
  EXPECT_EQ(Bytes.size(), size_t(16 + 8 + 2 + 7 + 9));
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "s", true));
  std::vector<uint16_t> Progress;
  C->SetProgressCallback(&Progress, [](void* Data, uint16_t Percent) {
    static_cast<std::vector<uint16_t>*>(Data)->push_back(Percent);
  });
  // The load's progress flag is off here, yet the callback of this local cursor is still called.
  Load(*C, Bytes, 0);
  EXPECT_EQ(C->GetTotalRecordCount(), 0);
  // Must stop the test when nothing was reported, as back() on an empty vector is undefined.
  ASSERT_FALSE(Progress.empty());
  EXPECT_EQ(Progress.back(), 100);
  // Nothing at all only reports the end.
  Progress.clear();
  C->LoadFromStream(nullptr, 0, 0, false, false);
  EXPECT_EQ(Progress, std::vector<uint16_t>{100});
  C->CloseCursor(false);
}

TEST_F(TableStreamTest, SaveThenLoadInModesZeroAndOne) {
  CreateWornTable("t", 40);
  const TContents Source = Contents(Db, "t");
  for (const uint8_t Mode : {uint8_t(0), uint8_t(1)}) {
    SCOPED_TRACE(int(Mode));
    const std::string Bytes = SaveTable("t", Mode);
    const std::string Target = "m" + std::to_string(Mode);
    // Each mode loads into its own empty table, so that IDs kept by mode 1 cannot meet records
    // from the mode 0 load.
    CreateEmptyTortureTable(Db, Target);
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Target, true));
    Load(*C, Bytes, Mode);
    C->CloseCursor(false);
    const TContents Loaded = Contents(Db, Target);
    // Content must agree in both modes; the IDs are compared separately below.
    EXPECT_EQ(Values(Loaded), Values(Source));
    // Mode 1 keeps each record's ID and hash; mode 0 gives new ones.
    if (Mode == 1)
      EXPECT_EQ(Loaded.ByID, Source.ByID);
    else
      EXPECT_EQ(Loaded.ByID.begin()->first, 1);
    EXPECT_EQ(CheckTable(Db, Target), "");
  }
}

TEST_F(TableStreamTest, FieldsAreMatchedByNameAndConverted) {
  CreateWornTable("t", 12);
  const TContents Source = Contents(Db, "t");
  // Other order, other case, a wider text and a 64-bit integer.
  TFieldDefinition Wide = MakeTableField(0, "NAME", QORVEL_STRING, 21, 0);
  Wide.Length = 20;
  // CreateFieldsTable puts Notes at 25, NAME at 25 + 1 + 8 = 34 and id at 34 + 1 + 21 = 56. The
  // reads below use these offsets, so a change of order or size here must be carried over to them.
  CreateFieldsTable("c", {MakeTableField(0, "Notes", QORVEL_BLOB, 8, 0), Wide,
                          MakeTableField(0, "id", QORVEL_LARGEINT, 8, 0)});
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "c", true));
    Load(*C, SaveTable("t", 0), 0);
    C->CloseCursor(false);
  }
  std::multimap<int32_t, std::pair<std::string, std::vector<uint8_t>>> Loaded;
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "c", false));
  std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
  C->SetToBegin();
  while (C->GetNextRecord(Rec.data()) == 0) {
    int64_t ID = 0;
    // The value starts one byte after the field's offset, behind the null flag. That address need
    // not be aligned for a 64-bit integer, so it is copied out.
    std::memcpy(&ID, Rec.data() + 56 + 1, 8);
    int32_t Size = 0, Actual = 0;
    C->OpenBlob(1, Rec.data(), 1, false, false, Size, false);
    // One byte more than the BLOB's size keeps the buffer non-empty for an empty BLOB; Actual then
    // gives the length really read.
    std::vector<uint8_t> Blob(size_t(Size) + 1);
    C->GetBlob(1, Rec.data(), 0, Blob.data(), int32_t(Blob.size()), Actual, false);
    Blob.resize(size_t(Actual));
    C->FreeBlob(1, Rec.data(), false, false);
    // The text starts at 34 + 1 = 35 and is read up to its terminating zero. The ID is narrowed to
    // 32 bits to match the type of the source's values.
    Loaded.emplace(int32_t(ID), std::pair(std::string(reinterpret_cast<const char*>(Rec.data()) + 35), Blob));
  }
  C->CloseCursor(false);
  EXPECT_EQ(Loaded, Values(Source));
}

TEST_F(TableStreamTest, ValuesThatDoNotFitTheTableAreRefused) {
  CreateSmallTable("s");
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "s", true));
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C), 0);
    WriteRow(Rec.data(), {false, 7, "seven"});
    C->AppendRecord(Rec.data(), false, true, false, false, false);
    C->CloseCursor(false);
  }
  const std::string Bytes = SaveTable("s", 0);
  struct TCase {
    const char* Why;
    std::vector<TFieldDefinition> Fields;
    uint16_t Code;
    const char* Message;
  };
  // Every case reads the same stream, an integer ID of 7 and the text "seven". In the first, ID
  // itself fits and only "seven" fails to convert. A field name the table does not have gives a
  // different code from a value that does not fit, and its message names the field.
  const TCase Cases[] = {
      {"text into an integer", {MakeTableField(0, "ID", QORVEL_INTEGER, 4, 0), MakeTableField(0, "Name", QORVEL_INTEGER, 4, 0)},
       QORVEL_LOADSTREAMERROR, "Invalid data value in stream data"},
      {"a value into a BLOB", {MakeTableField(0, "ID", QORVEL_BLOB, 8, 0), MakeTableField(0, "Name", QORVEL_STRING, 11, 0)},
       QORVEL_LOADSTREAMERROR, "Invalid data value in stream data"},
      {"a field the table lacks", {MakeTableField(0, "ID", QORVEL_INTEGER, 4, 0)}, QORVEL_OUTOFRANGE, "Name"},
  };
  int Made = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    const std::string Name = "c" + std::to_string(++Made);
    CreateFieldsTable(Name, Case.Fields);
    const auto [Code, Message] = LoadError(Name, Bytes);
    EXPECT_EQ(Code, Case.Code);
    EXPECT_NE(Message.find(Case.Message), std::string::npos) << Message;
  }
}

TEST_F(TableStreamTest, OtherSignaturesAndOlderVersions) {
  const std::string Own = Digest(DataEngine()->FSignatureDigest);
  // These streams carry ID alone, while the table also has Name: a stream may leave out fields of
  // the table.
  const std::string Entries = std::string("\x06\x04\x00\x00\x02ID", 7);
  const std::string Value = std::string("\x01", 1) + LE<int32_t>(9);
  // The older entry has one byte for the data size instead of two, which makes it 6 bytes long and
  // not 7.
  const std::string Old = std::string("\x06\x04\x00\x02ID", 6);
  struct TCase {
    const char* Why;
    std::string Bytes;
    uint8_t Mode;
    bool Loads;
  };
  // The version number is the version times 10000, so 4.01 is 40100 and 4.17 is 41700. The 4.17
  // stream is read in mode 1 and has only 4 + 4 + 1 = 9 bytes before the values, because the
  // 16-byte hash is absent.
  const TCase Cases[] = {
      {"the default signature", Digest(MD5String(DefaultEngineSignature)) + LE<int64_t>(44300) + LE<uint16_t>(1) +
                                    Entries + Value,
       0, true},
      {"another signature", Digest(MD5String("OTHER")) + LE<int64_t>(44300) + LE<uint16_t>(1) + Entries + Value, 0,
       false},
      {"4.01, one-byte sizes", Own + LE<int64_t>(40100) + LE<uint16_t>(1) + Old + Value, 0, true},
      {"4.17, no record hashes", Own + LE<int64_t>(41700) + LE<uint16_t>(1) + Entries + LE<int32_t>(1) +
                                     LE<int32_t>(1) + std::string(1, '\0') + Value,
       1, true},
  };
  int Made = 0;
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    const std::string Name = "s" + std::to_string(++Made);
    CreateSmallTable(Name);
    const auto [Code, Message] = LoadError(Name, Case.Bytes, Case.Mode);
    EXPECT_EQ(Code, Case.Loads ? 0 : QORVEL_LOADSTREAMERROR) << Message;
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Name, false));
    // A refused signature must leave the table without records, not merely raise the error.
    EXPECT_EQ(C->GetTotalRecordCount(), Case.Loads ? 1 : 0);
    if (Case.Loads && Case.Mode == 1) {
      // The reader computes the hash an older stream lacks.
      std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
      C->SetToBegin();
      ASSERT_EQ(C->GetNextRecord(Rec.data()), 0);
      EXPECT_TRUE(MD5DigestCompare(TDataCursor::GetRecordHash(Rec.data()), C->CalcRecordHash(Rec.data())));
    }
    C->CloseCursor(false);
    if (!Case.Loads) {
      EXPECT_NE(Message.find("Invalid signature in stream data"), std::string::npos);
    }
  }
}

// Every prefix of a stream, and streams whose counts and lengths lie: the
// reader raises 11312 without reading past the buffer (the sanitizers
// watch), and stores no record that was cut short.
TEST_F(TableStreamTest, TruncatedOrAlteredStreamsRaiseTheLoadError) {
  CreateWornTable("t", 3);
  const std::string Bytes = SaveTable("t", 1);
  CreateEmptyTortureTable(Db, "c");
  // The signature, version, count and the entries of ID, Name and Notes: 26 + 7 + 9 + 10 = 52
  // bytes. It must follow the fields of the torture table, as the checks below tell header cuts
  // from record cuts by it.
  const size_t HeaderEnd = 16 + 8 + 2 + (5 + 2) + (5 + 4) + (5 + 5);
  for (size_t Cut = 0; Cut < Bytes.size(); ++Cut) {
    SCOPED_TRACE(Cut);
    // Each exact heap copy lets the sanitizer see a read past its end.
    const std::vector<char> Heap(Bytes.begin(), Bytes.begin() + std::ptrdiff_t(Cut));
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "c", true));
    uint16_t Code = 0;
    try {
      C->LoadFromStream(Heap.data(), int32_t(Cut), 1, false, false);
    } catch (const EQORVELEngineError& E) {
      Code = E.ErrorCode;
    }
    // A cut between records loads the records before it.
    if (Cut > HeaderEnd && Code == 0) {
      EXPECT_GT(C->GetTotalRecordCount(), 0);
    }
    // Cuts of 1 to 51 bytes break the header and must fail; one of exactly 52 is the stream of an
    // empty table and loads. A cut of 0 is left out, as an empty stream is no error.
    if (Cut <= HeaderEnd && Cut > 0) {
      EXPECT_EQ(Code, Cut == HeaderEnd ? 0 : QORVEL_LOADSTREAMERROR);
    }
    if (Code != 0) {
      EXPECT_EQ(Code, QORVEL_LOADSTREAMERROR);
    }
    // Records loaded before the cut stay in the table. Without this they would satisfy the count
    // check of the next cut, meet the same IDs again in mode 1, and spoil the final count of 0.
    C->EmptyTable();
    C->CloseCursor(false);
  }
  // Altered at one place each.
  const std::string Own = Digest(DataEngine()->FSignatureDigest);
  // A BLOB's entry gives a data size of 8, but its value in the stream is a flag byte, a 4-byte
  // length and that many bytes.
  const std::string Entries = std::string("\x03\x08\x00\x00\x05Notes", 10);
  struct TCase {
    const char* Why;
    std::string Bytes;
    const char* Message;
  };
  // Each stream is well formed up to its one defect, so that the message shows which check refused
  // it. Examples are 15 of 16 signature bytes, 7 of 8 version bytes, a data size of FF 7F, which
  // is 32767, and a BLOB that claims 5 bytes where 4 follow.
  const TCase Cases[] = {
      {"short signature", Own.substr(0, 15), "Invalid signature in stream data"},
      {"short version", Own + "1234567", "Invalid engine version number in stream data"},
      {"too many fields", Own + LE<int64_t>(44300) + LE<uint16_t>(1025), "Invalid field count in stream data"},
      {"entry cut short", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + Entries.substr(0, 8),
       "Invalid field definitions in stream data"},
      {"no fields but bytes", Own + LE<int64_t>(44300) + LE<uint16_t>(0) + "x", "Invalid field count in stream data"},
      {"value wider than any field", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + std::string("\x06\xFF\x7F\x00\x02ID", 7),
       "Invalid field definitions in stream data"},
      {"BLOB length cut short", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + Entries + "\x01\x01", "Invalid BLOB field size in stream data"},
      {"BLOB length beyond the end", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + Entries + "\x01" + LE<int32_t>(5) + "abcd",
       "Invalid BLOB data value in stream data"},
      {"negative BLOB length", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + Entries + "\x01" + LE<int32_t>(-1),
       "Invalid BLOB data value in stream data"},
      {"a number that does not convert", Own + LE<int64_t>(44300) + LE<uint16_t>(1) +
                                             std::string("\x08\x22\x00\x02\x04Name", 9) + "\x01" + std::string(34, '\xFF'),
       "Invalid data value in stream data"},
      {"value cut short", Own + LE<int64_t>(44300) + LE<uint16_t>(1) + std::string("\x06\x04\x00\x00\x02ID", 7) + "\x01\x01",
       "Invalid data value in stream data"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    // Loaded in mode 0, so a record's values come straight after the header, with no ID or hash
    // before them.
    const auto [Code, Message] = LoadError("c", Case.Bytes);
    EXPECT_EQ(Code, QORVEL_LOADSTREAMERROR);
    EXPECT_NE(Message.find(Case.Message), std::string::npos) << Message;
    // The message must also name the table being loaded.
    EXPECT_NE(Message.find("'c'"), std::string::npos) << Message;
  }
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "c", false));
  // All the altered streams went into this one table, so a count of 0 shows that none of them
  // stored a partly read record.
  EXPECT_EQ(C->GetTotalRecordCount(), 0);
  C->CloseCursor(false);
}

}  // namespace
}  // namespace qorvel
