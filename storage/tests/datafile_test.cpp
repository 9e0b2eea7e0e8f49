/*
 * Checks table data files at byte level and through the data file object: header and field
 * definition layout, reopening, record length limits, refused headers, encryption, counters, the
 * free record chain and locks. Tests build a table through the fixture, change records between Get
 * and Put, then flush buffers and write the header before reading the raw bytes or opening the
 * file a second time. Layout checks rest on a 512-byte header followed by 768 bytes per field
 * definition, with records after that. The last test needs no file and covers index key building
 * and the check of basic expressions.
 */
#include <gtest/gtest.h>

#include "engine/errors.h"
#include "storage/record.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

// Copies with memcpy because header values sit at unaligned offsets such as 25 and 51. The bytes
// are taken in host order, and the offset is not checked against the vector, so callers must know
// the size first.
int32_t Int32At(const std::vector<uint8_t>& Bytes, size_t Offset) {
  int32_t V;
  std::memcpy(&V, Bytes.data() + Offset, 4);
  return V;
}
uint16_t WordAt(const std::vector<uint8_t>& Bytes, size_t Offset) {
  uint16_t V;
  std::memcpy(&V, Bytes.data() + Offset, 2);
  return V;
}

using TDataFileTest = TTableFileTest;

TEST_F(TDataFileTest, NewFileBytesAndReopen) {
  CreateData();
  // Field 2 starts at 30 and takes 11 bytes, and the BLOB takes 9, which ends the fields at 50.
  // The length is then rounded up to a multiple of 8, giving 56.
  EXPECT_EQ(Data->GetRecordLength(), 56);
  EXPECT_EQ(Data->GetBlobFieldCount(), 1);
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 1);
  EXPECT_EQ(Data->GetHeaderSize(), 512 + 3 * 768);
  std::vector<uint8_t> Bytes = FileBytes(*Data);
  // An ASSERT rather than an EXPECT: the fixed offsets read below would run past the vector if the
  // file were shorter than 2816 bytes.
  ASSERT_EQ(Bytes.size(), 512u + 3 * 768);
  EXPECT_EQ(Int32At(Bytes, 0), 1);  // one header write
  EXPECT_EQ(Bytes[8], 6);
  EXPECT_EQ(Int32At(Bytes, 25), 0);
  EXPECT_EQ(Int32At(Bytes, 29), 1);
  EXPECT_EQ(WordAt(Bytes, 45), 56);
  EXPECT_EQ(WordAt(Bytes, 47), 3);
  EXPECT_EQ(WordAt(Bytes, 49), 1);
  EXPECT_EQ(Int32At(Bytes, 51), 512);
  EXPECT_EQ(Int32At(Bytes, 59), 1024);
  // The description is stored as a length byte followed by its characters, and field names in the
  // definitions use the same form.
  EXPECT_EQ(Bytes[71], 9);  // "Customers"
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&Bytes[72]), 9), "Customers");
  // Field 2 at 512 + 768: number, name, type, data size, offset.
  const size_t F2 = 512 + 768;
  EXPECT_EQ(WordAt(Bytes, F2), 2);
  EXPECT_EQ(Bytes[F2 + 2], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&Bytes[F2 + 3]), 4), "Name");
  EXPECT_EQ(Bytes[F2 + 164], QORVEL_STRING);
  EXPECT_EQ(WordAt(Bytes, F2 + 166), 10);
  EXPECT_EQ(WordAt(Bytes, F2 + 169), 11);
  EXPECT_EQ(WordAt(Bytes, F2 + 172), 30);
  EXPECT_EQ(Bytes[512 + 2 * 768 + 479], 6);  // compression of the BLOB field

  // A record appended lands right after the definitions.
  TRecord* Record = Get<TRecord>(*Data, Data->GetNextFreeRecordNumber());
  Record->SetID(Data->GetNextRecordID());
  Record->Data()[25] = 1;
  Put(*Data, Record);
  EXPECT_TRUE(Data->FlushBuffers());
  Data->WriteHeader(false);
  // Record 1 occupies bytes 2816 to 2871, so the file grows by exactly one record length.
  EXPECT_EQ(Data->GetSize(), 512 + 3 * 768 + 56);
  Bytes = FileBytes(*Data);
  // The record ID lies 5 bytes into the record, just before the record hash field at offset 9.
  EXPECT_EQ(Int32At(Bytes, 512 + 3 * 768 + 5), 1);

  TDateTime Before = Now();
  Data->WriteHeader(true);
  Data->CloseFile();
  Data->OpenFile();
  EXPECT_EQ(Data->GetFieldCount(), 3);
  EXPECT_EQ(Data->GetNextEndingRecord(), 2);
  EXPECT_EQ(Data->GetDescription(), "Customers");
  // TDateTime counts days, so 1.0 / 86400 allows a difference of one second.
  EXPECT_NEAR(Data->GetLastUpdated(), Before, 1.0 / 86400);
  ASSERT_NE(Data->GetFieldDefinitionByName("NAME"), nullptr);
  EXPECT_EQ(Data->GetFieldDefinitionByName("NAME")->FieldPos, 2);
  EXPECT_EQ(Data->GetFieldDefinitionByNumber(3)->Compression, 6);
  // Names are matched without regard to case, and the built-in record ID and hash fields are found
  // by the same lookups as the table's own fields. An unknown name gives number 0.
  EXPECT_EQ(Data->GetFieldDefinitionByName("recordid"), &Data->FRecordIDField);
  EXPECT_EQ(Data->GetFieldNumber("RECORDHASH"), RecordHashFieldNum);
  EXPECT_EQ(Data->GetFieldNumber("Missing"), 0);
  EXPECT_EQ(Data->FRecordHashField.Offset, 9);
  TRecord* Back = Get<TRecord>(*Data, 1);
  EXPECT_EQ(Back->GetID(), 1);
  EXPECT_EQ(Back->Data()[25], 1);
  Put(*Data, Back);
}

TEST_F(TDataFileTest, ChangesSeenByAnotherOpenerAndClearing) {
  CreateData();
  Put(*Data, Get<TRecord>(*Data, 1));
  Data->FlushBuffers();
  Data->WriteHeader(true);
  Data->CloseFile();
  Data->OpenFile();
  TTableFileSettings OtherOwner("customer", "db");
  TDataFile Other(OtherOwner);
  Other.SetFileName(Dir + "customer.dat");
  Other.OpenFile();
  // Nothing has been written since Other opened the file, so there is no change to report. After
  // the header write below, the same call returns true and has also refreshed Other's record count
  // to 1.
  EXPECT_FALSE(Other.CheckForChanges());
  Data->IncRecordCount();
  Data->WriteHeader(false);
  EXPECT_TRUE(Other.CheckForChanges());
  EXPECT_EQ(Other.GetRecordCount(), 1);
  Other.CloseFile();

  // Clearing drops the record appended earlier and cuts the file back to 2816 bytes, but the three
  // field definitions stay.
  Data->ClearHeader();
  EXPECT_EQ(Data->GetSize(), 512 + 3 * 768);
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 1);
  EXPECT_EQ(Data->GetRecordCount(), 0);
  EXPECT_EQ(Data->GetFieldCount(), 3);
  EXPECT_TRUE(Settings->FWrittenTo);
}

// Each field takes its data size plus one byte, fields start at 25, and the sum is rounded up to a
// multiple of 8. The largest multiple that fits the 16-bit length is 65528. For example, 25 + 37 =
// 62 becomes 64. BLOB fields are capped separately at 256.
TEST_F(TDataFileTest, RecordLengthAndBlobFieldLimits) {
  Data->CreateFile();
  struct TCase {
    int Fields;
    uint8_t DataType;
    uint16_t DataSize;
    uint16_t Code;
    uint16_t RecordLength;
  } Cases[] = {
      {1, QORVEL_BYTES, 36, 0, 64},                    // 25 + 37
      {1, QORVEL_BYTES, 65502, 0, 65528},              // 25 + 65503 = 65528
      {1, QORVEL_BYTES, 65510, QORVEL_RECTOOBIG, 0},   // rounds to 65536
      {256, QORVEL_BLOB, 8, 0, 2336},                  // 25 + 256 x 9 = 2329
      {257, QORVEL_BLOB, 8, QORVEL_BLOBLIMIT, 0},
  };
  for (const TCase& C : Cases) {
    std::vector<TFieldDefinition> Fields;
    for (int I = 0; I < C.Fields; ++I) Fields.push_back(MakeField(uint16_t(I + 1), "F", C.DataType, C.DataSize, 0));
    // The same open file takes every case in turn, so the length checked below must come from this
    // call's fields alone, not from those added before. Code 0 means nothing was thrown.
    uint16_t Code = ErrorOf([&] { Data->AddFields(uint16_t(C.Fields), Fields.data()); });
    EXPECT_EQ(Code, C.Code) << C.Fields << " x " << C.DataSize;
    if (Code == 0) {
      EXPECT_EQ(Data->GetRecordLength(), C.RecordLength);
    }
  }
}

TEST_F(TDataFileTest, OpenRefusesForeignHeaders) {
  CreateData();
  Data->CloseFile();
  const std::string Name = Dir + "customer.dat";
  // The patches go straight into the closed file: byte 8 is the version, bytes 9 to 24 the
  // signature digest and byte 47 the field count. Each refused open must leave the object closed
  // so that the next attempt can start afresh.
  uint8_t Version = 5;
  Patch(Name, 8, &Version, 1);
  EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_OLDVERSION);
  Version = 9;
  Patch(Name, 8, &Version, 1);
  EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_BADSIGNATURE);
  Version = 6;
  Patch(Name, 8, &Version, 1);
  uint8_t Foreign[16];
  MD5DigestBytes(MD5String("another engine"), Foreign);
  Patch(Name, 9, Foreign, 16);
  EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_BADSIGNATURE);
  // A file stamped with the default signature opens under any signature.
  uint8_t Default[16];
  MD5DigestBytes(MD5String(DefaultEngineSignature), Default);
  Patch(Name, 9, Default, 16);
  // The engine object outlives this block, so its digest is saved and put back; otherwise later
  // opens would run under the changed signature.
  TMD5Digest Saved = DataEngine()->FSignatureDigest;
  DataEngine()->FSignatureDigest = MD5String("another engine");
  EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), 0);
  Data->CloseFile();
  DataEngine()->FSignatureDigest = Saved;
  uint16_t Fields = 1025;
  Patch(Name, 47, &Fields, 2);
  EXPECT_EQ(ErrorOf([&] { Data->OpenFile(); }), QORVEL_HEADERCORRUPT);
  EXPECT_FALSE(Data->IsOpen());
}

TEST_F(TDataFileTest, EncryptedFieldsAndRecords) {
  CreateData(1024, 512, "secret");
  TRecord* Record = Get<TRecord>(*Data, 1);
  std::memcpy(Record->Data() + 31, "Smith", 5);
  // The text was written through the raw pointer at 31, one past the field's offset of 30, so the
  // record is marked as changed explicitly.
  Record->SetDirty(true);
  Put(*Data, Record);
  Data->FlushBuffers();
  Data->WriteHeader(true);
  // The flush and header write come first, since a search for plain text proves nothing about data
  // that has not reached the file.
  std::vector<uint8_t> Bytes = FileBytes(*Data);
  const std::string Text(Bytes.begin(), Bytes.end());
  EXPECT_EQ(Text.find("Name"), std::string::npos);
  EXPECT_EQ(Text.find("Smith"), std::string::npos);
  EXPECT_NE(Text.find("Customers"), std::string::npos);  // the header stays plain
  Data->CloseFile();

  TTableFileSettings Wrong("customer", "db");
  Wrong.SetPassword("guess");
  TDataFile Other(Wrong);
  Other.SetFileName(Dir + "customer.dat");
  EXPECT_EQ(ErrorOf([&] { Other.OpenFile(); }), QORVEL_NOTSUFFTABLERIGHTS);

  Data->OpenFile();
  EXPECT_EQ(Data->GetFieldDefinitionByPos(2)->FieldName.Str(), "Name");
  TRecord* Back = Get<TRecord>(*Data, 1);
  EXPECT_EQ(std::memcmp(Back->Data() + 31, "Smith", 5), 0);
  Put(*Data, Back);
}

TEST_F(TDataFileTest, CountersWrapAndSettersMarkDirty) {
  CreateData();
  // Both counters stand at the largest 32-bit signed value; the next number wraps to 1, skipping
  // zero and the negatives.
  Data->SetLastRecordID(2147483647);
  EXPECT_EQ(Data->GetNextRecordID(), 1);
  Data->SetLastBlobSignature(2147483647);
  EXPECT_EQ(Data->GetNextBlobSignature(), 1);
  // Writes out the pending changes so that the next two results depend only on the setter called
  // just before each. Storing an equal count leaves the header unchanged, and WriteHeader(false)
  // then returns false.
  Data->WriteHeader(false);
  Data->SetRecordCount(Data->GetRecordCount());
  EXPECT_FALSE(Data->WriteHeader(false));
  Data->IncRecordCount();
  EXPECT_TRUE(Data->WriteHeader(false));
}

TEST_F(TDataFileTest, FreeRecordChain) {
  CreateData();
  std::vector<std::unique_ptr<TRecord>> Records;
  for (int N = 1; N <= 3; ++N) {
    Put(*Data, Get<TRecord>(*Data, N));  // three records in the file
    auto R = std::make_unique<TRecord>(*Data);
    R->Initialize();
    R->SetNumber(N);
    Records.push_back(std::move(R));
  }
  // Freed records are pushed at the head, so the last one freed is the first reused. The chain
  // becomes 1, then 2, and reusing 1 moves the head to its link.
  Data->FreeRecord(*Records[1]);  // record 2
  Data->FreeRecord(*Records[0]);  // record 1, linked to 2
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 1);
  EXPECT_EQ(Records[0]->GetNextFreeNumber(), 2);
  EXPECT_EQ(Records[2]->GetNextFreeNumber(), 0);  // live records have no link
  EXPECT_EQ(Data->ReuseFreeRecord(*Records[0]), 1);
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 2);

  // A head that is live, links to itself or leaves the file is a broken
  // chain; nothing changes.
  Records[1]->SetStatus(RecordLive);
  EXPECT_EQ(ErrorOf([&] { Data->ReuseFreeRecord(*Records[1]); }), QORVEL_FILECORRUPT);
  Records[1]->SetStatus(RecordFree);
  Records[1]->SetNextFreeNumber(2);
  EXPECT_EQ(ErrorOf([&] { Data->ReuseFreeRecord(*Records[1]); }), QORVEL_FILECORRUPT);
  // Only records 1 to 3 exist, so a link to 4 points past the end.
  Records[1]->SetNextFreeNumber(4);
  EXPECT_EQ(ErrorOf([&] { Data->ReuseFreeRecord(*Records[1]); }), QORVEL_FILECORRUPT);
  EXPECT_EQ(ErrorOf([&] { Data->ReuseFreeRecord(*Records[2]); }), QORVEL_FILECORRUPT);
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 2);
  // A link of 0 ends the chain. With no free record left, the next number falls back to the one
  // after the last record, 4.
  Records[1]->SetNextFreeNumber(0);
  EXPECT_EQ(Data->ReuseFreeRecord(*Records[1]), 2);
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 4);
}

TEST_F(TDataFileTest, RecordAndSemaphoreLocks) {
  CreateData();
  Data->CloseFile();
  Data->OpenFile();
  TDataFile Second(*Settings);
  Second.SetFileName(Dir + "customer.dat");
  Second.OpenFile();
  EXPECT_TRUE(Data->LockRecord(7));
  EXPECT_FALSE(Second.LockRecord(7));
  EXPECT_TRUE(Second.LockRecord(8));
  // A table lock conflicts with a record lock held by another opener, here Data's lock on 7. It is
  // granted once both record locks are released.
  EXPECT_FALSE(Second.LockTable());
  EXPECT_TRUE(Data->UnlockRecord(7));
  EXPECT_TRUE(Second.UnlockRecord(8));
  EXPECT_TRUE(Second.LockTable());
  // Semaphores are separate from the table lock: Data gets one while Second still holds the table.
  EXPECT_TRUE(Data->LockSemaphore(1));
  EXPECT_TRUE(Second.UnlockTable());
  EXPECT_FALSE(Second.LockSemaphore(1));
  EXPECT_TRUE(Data->UnlockSemaphore(1));
  // Numbers outside their kind's range would take another lock's byte.
  EXPECT_FALSE(Data->LockRecord(0));
  EXPECT_FALSE(Data->LockRecord(200000001));
  EXPECT_FALSE(Data->LockSemaphore(1025));
  Second.CloseFile();
}

}  // namespace
}  // namespace qorvel

#include "storage/fieldhelpers.h"

namespace qorvel {
namespace {

TEST(FieldHelpers, KeyFormsAndConstants) {
  TFieldDefinition Name = MakeField(1, "Name", QORVEL_STRING, 8, 25);
  // One flag byte plus 8 data bytes. The function fills from Key + 1 and leaves the first byte to
  // the caller; the 0xAA and 9 fillers show which bytes were left alone.
  uint8_t Key[9] = {0xAA, 9, 9, 9, 9, 9, 9, 9, 9};
  PrepareDataForIndex(Name, "abc\0zzzz", Key, true, 0);
  EXPECT_EQ(Key[0], 0xAA);
  EXPECT_EQ(std::memcmp(Key + 1, "ABC\0", 4), 0);
  EXPECT_EQ(Key[5], 9);  // nothing after the terminator
  // Case-insensitive keys upper-case in the table's locale: Turkish maps i to 0xDD.
  PrepareDataForIndex(Name, "ai\0", Key, true, 0x041F);
  EXPECT_EQ(std::memcmp(Key + 1, "A\xDD\0", 3), 0);
  PrepareDataForIndex(Name, "abcdefgh", Key, false, 0);  // no terminator: DataSize bytes
  EXPECT_EQ(std::memcmp(Key + 1, "abcdefgh", 8), 0);
  TFieldDefinition Number = MakeField(2, "N", QORVEL_INTEGER, 4, 34);
  uint8_t Low[5], High[5];
  int32_t A = -5, B = 3;
  PrepareDataForIndex(Number, &A, Low, false, 0);
  PrepareDataForIndex(Number, &B, High, false, 0);
  // Keys are compared as raw bytes, so integers must be converted first. A plain copy of -5 begins
  // with 0xFB or 0xFF, depending on byte order, and would sort after 3.
  EXPECT_LT(std::memcmp(Low + 1, High + 1, 4), 0);

  // Empty text is accepted for a BLOB while other text is not, the current date and time words
  // match in either case, and dates are checked against the calendar, so 29 February passes only
  // in a leap year.
  struct TCase {
    const char* Text;
    uint8_t DataType;
    bool Valid;
  } Cases[] = {
      {"", QORVEL_BLOB, true},         {"x", QORVEL_BLOB, false},          {"12", QORVEL_INTEGER, true},
      {"1.5", QORVEL_INTEGER, false},  {"current_date", QORVEL_DATE, true}, {"CURRENT_TIME", QORVEL_TIMESTAMP, true},
      {"2024-02-29", QORVEL_DATE, true}, {"2023-02-29", QORVEL_DATE, false}, {"anything", QORVEL_STRING, true},
  };
  for (const TCase& C : Cases) EXPECT_EQ(VerifyBasicExpression(C.Text, C.DataType), C.Valid) << C.Text;
}

}  // namespace
}  // namespace qorvel
