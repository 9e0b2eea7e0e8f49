// The upgrade of tables in the older formats: each format's small table
// (written here from the old layouts) converts, verifies and reads back the
// values it was written with; damaged old files raise the error of the file
// and leave the table as it was; the texts of old defaults and ranges come
// out in their locale-neutral forms.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/engineerror.h"
#include "engine/locales.h"
#include "foundation/localestringlist.h"
#include "foundation/numbers.h"
#include "storage/indexfile.h"
#include "maintenance/tests/maintenancefixture.h"
#include "maintenance/tests/oldtablewriter.h"

namespace qorvel {
namespace {

// Each test builds an old table in memory with TOldTableWriter, puts its three files in the
// fixture's directory as table "old", runs UpgradeTable through a closed cursor and then looks at
// the log, the files and the rows. Upgrade lets engine errors through, and UpgradeError turns them
// into a code for the tests that expect a refusal. VerifiesSound and ReadBack open the table again
// afterwards, so what they see comes from the upgraded files. The log and step callbacks share one
// TUpgradeLog, which must outlive the call that fills it. The last test needs no table and checks
// the text conversion alone.
struct TUpgradeLog {
  std::vector<std::string> Lines;
  std::vector<std::string> Steps;
};
void OnLog(void* Data, const std::string& Line) { static_cast<TUpgradeLog*>(Data)->Lines.push_back(Line); }
// Joins step and percent into one string, so a test can look for "Upgrading records for old 100"
// with a plain find.
void OnStep(void* Data, const std::string& Step, uint16_t Percent) {
  static_cast<TUpgradeLog*>(Data)->Steps.push_back(Step + " " + std::to_string(Percent));
}
// Data is the session itself here, not a log: the callback adds the password to the session that
// asked for it.
bool GivePassword(void* Data) {
  static_cast<TDataSession*>(Data)->AddPassword(OldTablePassword);
  return true;
}

class UpgradeTest : public TMaintenanceTest {
protected:
  std::string PathOf(const std::string& Extension) const { return Dir + "old" + Extension; }

  // Truncates first, so a shorter image leaves no tail of an earlier file behind.
  static void Put(const std::string& Path, const std::vector<uint8_t>& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), std::streamsize(Bytes.size()));
  }
  // A file that can't be opened reads as an empty vector, so comparing it with a non-empty image
  // fails rather than throws.
  static std::vector<uint8_t> Get(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), {});
  }

  // The extensions come from the engine, so the files carry the names the cursor will look for.
  // Bytes go out unchanged, damage included.
  void PutTable(const TOldTable& T) {
    TDataEngine* E = DataEngine();
    Put(PathOf(E->FDataExtension), T.Data);
    Put(PathOf(E->FIndexExtension), T.Index);
    Put(PathOf(E->FBlobExtension), T.Blob);
  }

  // Upgrades table "old"; the log and steps in Log.
  void Upgrade(TUpgradeLog& Log) {
    std::unique_ptr<TDataCursor> C = ClosedCursor(Db, "old");
    C->SetLogCallback(&Log, OnLog);
    C->SetSteppedProgressCallback(&Log, OnStep);
    C->UpgradeTable(false, false);
  }
  // Returns 0 when the upgrade raises nothing. Only engine errors are caught; another exception
  // type still fails the test. The log is dropped.
  uint16_t UpgradeError() {
    TUpgradeLog Log;
    try {
      Upgrade(Log);
    } catch (const EQORVELEngineError& E) {
      return E.ErrorCode;
    }
    return 0;
  }
  // Stricter than the returned flag: a log line that has neither "started" nor "completed" in it
  // is reported as a failure with its text, so a repair that returns true but complains still
  // fails the test.
  bool VerifiesSound() {
    std::unique_ptr<TDataCursor> C = ClosedCursor(Db, "old");
    TUpgradeLog Log;
    C->SetLogCallback(&Log, OnLog);
    const bool Sound = C->RepairTable(true, false, false, true, false, false);
    for (const std::string& L : Log.Lines)
      if (L.find("started") == std::string::npos && L.find("completed") == std::string::npos)
        ADD_FAILURE() << L;
    return Sound;
  }

  // One record as read back. Row has the writer's own row type, so its fields compare directly
  // with OldTableRows(); the record ID and the two signatures are kept beside it because the
  // writer's rows are matched by slot.
  struct TRead {
    int32_t RecordID;
    TOldRow Row;
    int32_t NotesSignature, PhotoSignature;
  };
  // The byte at Offset is the null flag and the zero-terminated text starts one byte later. A null
  // field and an empty string both give "".
  static std::string Text(const uint8_t* Rec, const TFieldDefinition* D) {
    if (Rec[D->Offset] == 0) return "";
    return std::string(reinterpret_cast<const char*>(Rec + D->Offset + 1));
  }
  // Open, size, read and free go in this order on the same record buffer, which must be the one
  // holding the current record. Size is clamped at 0 before it sizes the string, no read is made
  // for an empty BLOB, and the result is cut to the bytes really delivered.
  static std::string Blob(TDataCursor& C, std::vector<uint8_t>& Rec, const TFieldDefinition* D) {
    int32_t Size = 0;
    C.OpenBlob(D->FieldNum, Rec.data(), 1, false, false, Size, false);
    C.GetBlobSize(D->FieldNum, Rec.data(), Size, false);
    std::string Out(size_t(std::max(Size, 0)), '\0');
    int32_t Actual = 0;
    if (Size > 0) C.GetBlob(D->FieldNum, Rec.data(), 0, Out.data(), Size, Actual, false);
    C.FreeBlob(D->FieldNum, Rec.data(), false, false);
    return Out.substr(0, size_t(std::max(Actual, 0)));
  }
  // The live records of "old" in physical order.
  std::vector<TRead> ReadBack() {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "old", true));
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
    // The order fixes the indexes into D used below: D[3] is Notes, D[7] is Photo. The tag field
    // is looked up as "_recordhash", its name after the upgrade.
    const char* Names[] = {"ID", "Name", "Amount", "Notes", "Counter", "Stamp", "_recordhash", "Photo"};
    const TFieldDefinition* D[8];
    for (int I = 0; I < 8; ++I) {
      D[I] = C->GetFieldDefinitionByName(Names[I]);
      if (D[I] == nullptr) {
        // A fatal gtest assertion can't be used in a function that returns a value, so the failure
        // is recorded and an empty list returned; the callers' check on the row count then stops
        // them.
        ADD_FAILURE() << "no field " << Names[I];
        return {};
      }
    }
    std::vector<TRead> Out;
    // Physical order makes the result follow the slots, so callers can take Rows[0] as slot 1 and
    // Rows[1] as slot 3.
    C->SetIndexPos(PhysicalIndexPos);
    C->SetToBegin();
    while (C->GetNextRecord(Rec.data()) == 0) {
      TRead R{};
      const uint8_t* P = Rec.data();
      R.RecordID = TDataCursor::GetRecordID(P);
      // The + 1 steps over the null flag in front of the value.
      std::memcpy(&R.Row.ID, P + D[0]->Offset + 1, 4);
      R.Row.Name = Text(P, D[1]);
      // The upgraded table holds the amount as a TBcd; it is turned into currency to compare with
      // the written row.
      TBcd Bcd;
      std::memcpy(&Bcd, P + D[2]->Offset + 1, sizeof(Bcd));
      R.Row.Amount = TBCDToCurr(Bcd);
      std::memcpy(&R.Row.Counter, P + D[4]->Offset + 1, 4);
      EXPECT_EQ(P[D[4]->Offset], 1);
      // A null stamp leaves the value R started with, since the bytes behind a cleared flag are
      // not to be compared.
      if (P[D[5]->Offset] != 0) std::memcpy(&R.Row.Stamp, P + D[5]->Offset + 1, 8);
      R.Row.Tag = Text(P, D[6]);
      // The signature lies behind the flag byte and four further bytes, hence + 5.
      std::memcpy(&R.NotesSignature, P + D[3]->Offset + 5, 4);
      std::memcpy(&R.PhotoSignature, P + D[7]->Offset + 5, 4);
      R.Row.Notes = Blob(*C, Rec, D[3]);
      R.Row.Photo = Blob(*C, Rec, D[7]);
      Out.push_back(R);
    }
    C->CloseCursor(false);
    return Out;
  }
};

// One run of the format test. Cases that give no block size take the writer's default.
struct TFormatCase {
  uint8_t Version;
  bool Encrypted;
  int32_t BlockSize = OldTableBlockSize;
};

class UpgradeFormatTest : public UpgradeTest, public ::testing::WithParamInterface<TFormatCase> {};

// Runs the whole road for one format: write, upgrade, check log and kept files, verify, read back,
// then check the new header and definitions. The reading comes after VerifiesSound, so a fault in
// the structure is reported before differences in values.
TEST_P(UpgradeFormatTest, OldTableConvertsVerifiesAndReadsBack) {
  const TFormatCase Case = GetParam();
  const TOldTable Old = TOldTableWriter(Case.Version, Case.Encrypted, false, Case.BlockSize).Write();
  PutTable(Old);
  // Must be set before Upgrade: without the password an encrypted table is refused, as
  // EncryptedTableWithoutItsPasswordIsRefused shows.
  if (Case.Encrypted) Session->SetPasswordCallback(Session, GivePassword);
  TUpgradeLog Log;
  Upgrade(Log);
  ASSERT_FALSE(Log.Lines.empty());
  // rfind from position 0 compared with 0 is a prefix test; the rest of the line is a time that
  // changes with each run.
  EXPECT_EQ(Log.Lines.front().rfind("Upgrade of table old to version 4.00 started at ", 0), 0u);
  EXPECT_EQ(Log.Lines.back().rfind("Upgrade of table old to version 4.00 completed at ", 0), 0u);
  // Three records are counted although two are live: the count goes by slots, and the emptied slot
  // 2 is carried over too. The lines may come in any order between the first and the last.
  const std::vector<std::string> Expected = {
      "Field name 'recordhash' is a reserved field name and has been changed to '_recordhash'",
      "Field definitions of old upgraded to latest table version 4.00",
      "3 records of old upgraded to latest table version 4.00",
      "Index definitions of old upgraded to latest table version 4.00",
      "BLOB header of old upgraded to latest table version 4.00",
      "5 BLOB blocks of old upgraded to latest table version 4.00"};
  for (const std::string& Line : Expected)
    EXPECT_NE(std::find(Log.Lines.begin(), Log.Lines.end(), Line), Log.Lines.end()) << Line;
  EXPECT_NE(std::find(Log.Steps.begin(), Log.Steps.end(), "Upgrading records for old 100"), Log.Steps.end());

  // The old files stay as they were under the upgrade extensions.
  TDataEngine* E = DataEngine();
  EXPECT_EQ(Get(PathOf(E->FDataUpgradeExtension)), Old.Data);
  EXPECT_EQ(Get(PathOf(E->FIndexUpgradeExtension)), Old.Index);
  EXPECT_EQ(Get(PathOf(E->FBlobUpgradeExtension)), Old.Blob);

  EXPECT_TRUE(VerifiesSound());
  const std::vector<TRead> Rows = ReadBack();
  ASSERT_EQ(Rows.size(), 2u);
  for (const TRead& R : Rows) {
    // Record IDs count from 1, so IDs 1 and 3 give rows 0 and 2 of OldTableRows(). ID 2 belongs to
    // the slot that is not live, and its appearance, or a renumbering of record 3 to 2, fails here
    // before the table is indexed.
    const size_t Slot = size_t(R.RecordID - 1);
    ASSERT_TRUE(Slot == 0 || Slot == 2) << R.RecordID;
    const TOldRow& W = OldTableRows()[Slot];
    EXPECT_EQ(R.Row.ID, W.ID);
    EXPECT_EQ(R.Row.Name, W.Name);
    EXPECT_EQ(R.Row.Amount, W.Amount);
    EXPECT_EQ(R.Row.Notes, W.Notes);
    EXPECT_EQ(R.Row.Counter, W.Counter);
    EXPECT_EQ(R.Row.Stamp, W.Stamp);
    EXPECT_EQ(R.Row.Tag, W.Tag);
    EXPECT_EQ(R.Row.Photo, W.Photo);
  }
  // Formats that kept no BLOB signatures get (slot - 1) x BLOB fields + k.
  if (Case.Version <= 3) {
    // With two BLOB fields, Notes as k = 1 and Photo as k = 2, slot 1 gets 1 and 2, and the photo
    // of slot 3 gets (3 - 1) x 2 + 2 = 6.
    EXPECT_EQ(Rows[0].NotesSignature, 1);
    EXPECT_EQ(Rows[0].PhotoSignature, 2);
    EXPECT_EQ(Rows[1].PhotoSignature, 6);
  } else {
    // Later formats stored signatures, and the written one must survive instead of being numbered
    // anew.
    EXPECT_EQ(Rows[1].PhotoSignature, 3);
  }

  std::unique_ptr<TDataCursor> C(NewCursor(Db, "old", true));
  TDataHeader H;
  std::string Password;
  C->GetDataHeader(H, Password);
  // The stored format number is 6, while the log calls the same format 4.00.
  EXPECT_EQ(H.VersionNum, 6);
  // The last signature must match the highest one handed out: 3 slots x 2 BLOB fields = 6 for
  // formats without signatures, otherwise the 3 that was kept.
  EXPECT_EQ(int32_t(H.LastBlobSignature), Case.Version <= 3 ? 6 : 3);
  // One past the last slot: three slots, live or not, give 4, while the record count below takes
  // only the two live ones.
  EXPECT_EQ(int32_t(H.NextEndingRecord), 4);
  EXPECT_EQ(int32_t(H.RecordCount), 2);
  EXPECT_EQ(H.Description.Str(), "old table");
  EXPECT_EQ(H.Encrypted, Case.Encrypted ? 1 : 0);
  EXPECT_EQ(C->GetFieldDefinitionByName("Stamp")->Default.Str(), "CURRENT_TIMESTAMP");
  // Formats before 4 yield no character case, so the field comes out with 0.
  EXPECT_EQ(C->GetFieldDefinitionByName("Name")->CharCase, Case.Version >= 4 ? 2 : 0);
  // The count covers ByName alone; the primary index in slot 0 and the text index in its own slot
  // are not part of it.
  EXPECT_EQ(C->GetIndexCount(), 1);
  EXPECT_EQ(C->GetIndexDefinition(1).IndexName.Str(), "ByName");
  // Formats without a full-text slot get it from the repair.
  EXPECT_EQ(C->GetIndexDefinition(TextIndexSlot).IndexName.Str(), "Sys Text");
  C->CloseCursor(false);
}

// Formats 0 to 5 each run unencrypted, and formats 2 to 5 also encrypted. Format 6 is absent
// because it is the current one, which CurrentTableIsOnlyLogged covers.
INSTANTIATE_TEST_SUITE_P(EveryOldFormat, UpgradeFormatTest,
                         ::testing::Values(TFormatCase{0, false}, TFormatCase{1, false}, TFormatCase{2, false},
                                           TFormatCase{3, false}, TFormatCase{4, false}, TFormatCase{5, false},
                                           TFormatCase{2, true}, TFormatCase{3, true}, TFormatCase{5, true},
                                           // Old block sizes that grow: the chains are packed anew.
                                           TFormatCase{1, false, 100}, TFormatCase{4, true, 100},
                                           TFormatCase{5, false, 94}));

TEST_F(UpgradeTest, CurrentTableIsOnlyLogged) {
  CreateWornTable("old", 6);
  TDataEngine* E = DataEngine();
  const std::vector<uint8_t> Before = Get(PathOf(E->FDataExtension));
  // Taken after the table is created, so a file left under an upgrade extension shows up as a
  // difference in the list.
  const std::vector<std::string> FilesBefore = FilesIn(Dir);
  TUpgradeLog Log;
  Upgrade(Log);
  // The whole log is compared, so a "started" line before the refusal would fail as well.
  EXPECT_EQ(Log.Lines,
            (std::vector<std::string>{"old is already at the highest table version of 4.00, upgrade aborted"}));
  EXPECT_EQ(Get(PathOf(E->FDataExtension)), Before);
  EXPECT_EQ(FilesIn(Dir), FilesBefore);
}

TEST_F(UpgradeTest, NewerTableIsOnlyLogged) {
  TOldTable T = TOldTableWriter(3, false).Write();
  // Byte 8 of the data file is the format number; 9 lies above the current 6. The rest stays a
  // valid format 3 table, so the number alone must cause the refusal.
  T.Data[8] = 9;
  PutTable(T);
  const std::vector<std::string> FilesBefore = FilesIn(Dir);
  TUpgradeLog Log;
  Upgrade(Log);
  EXPECT_EQ(Log.Lines, (std::vector<std::string>{"old is already at a higher table version then the current "
                                                 "engine version, upgrade aborted"}));
  EXPECT_EQ(Get(PathOf(DataEngine()->FDataExtension)), T.Data);
  EXPECT_EQ(FilesIn(Dir), FilesBefore);
}

TEST_F(UpgradeTest, OldTableWithoutPrimaryIndexGetsTheRecordIDIndex) {
  // The third writer argument leaves out the primary index. Slot 0 must then hold an unnamed
  // unique index over one field, the record ID.
  PutTable(TOldTableWriter(4, false, true).Write());
  TUpgradeLog Log;
  Upgrade(Log);
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "old", true));
  const TIndexDefinition& P = C->GetIndexDefinition(0);
  EXPECT_EQ(P.IndexName.Str(), "");
  EXPECT_EQ(P.KeyUnique, 1);
  EXPECT_EQ(P.KeyFieldCount, 1);
  EXPECT_EQ(uint16_t(P.KeyFields[0]), RecordIDFieldNum);
  C->CloseCursor(false);
  EXPECT_TRUE(VerifiesSound());
}

// No password callback is set here, so the session has nothing to open the table with. The error
// must come before the data file is touched.
TEST_F(UpgradeTest, EncryptedTableWithoutItsPasswordIsRefused) {
  const TOldTable Old = TOldTableWriter(3, true).Write();
  PutTable(Old);
  EXPECT_EQ(UpgradeError(), QORVEL_NOTSUFFTABLERIGHTS);
  EXPECT_EQ(Get(PathOf(DataEngine()->FDataExtension)), Old.Data);
}

// Damage of every kind the old files can carry: the error of the file it
// is in, and the table exactly as it was (no new or renamed files).
struct TDamage {
  // Also becomes the test's name suffix through the lambda below, so it must be unique and hold
  // only letters, digits and underscores.
  const char* Name;
  uint8_t Version;
  int File;  // 0 data, 1 index, 2 BLOB
  // Counted from the start of the file. The bytes overwrite what is there and don't extend the
  // file, so Offset plus their number must stay within the written image.
  size_t Offset;
  std::vector<uint8_t> Bytes;  // written at Offset; empty: the file is cut at Offset
  uint16_t Error;
};

class UpgradeDamageTest : public UpgradeTest, public ::testing::WithParamInterface<TDamage> {};

// Damages one of the three images and expects the code of that file. Only unencrypted tables are
// used, so the bytes land on plain fields.
TEST_P(UpgradeDamageTest, RaisesAndLeavesTheTable) {
  const TDamage& D = GetParam();
  TOldTable T = TOldTableWriter(D.Version, false).Write();
  // A reference into T, so the damage becomes part of the image that is written and later
  // compared: the table must keep its damaged bytes, not be partly mended.
  std::vector<uint8_t>& F = D.File == 0 ? T.Data : D.File == 1 ? T.Index : T.Blob;
  if (D.Bytes.empty())
    F.resize(D.Offset);
  else
    std::copy(D.Bytes.begin(), D.Bytes.end(), F.begin() + std::ptrdiff_t(D.Offset));
  PutTable(T);
  const std::vector<std::string> Before = FilesIn(Dir);
  EXPECT_EQ(UpgradeError(), D.Error);
  EXPECT_EQ(FilesIn(Dir), Before);
  TDataEngine* E = DataEngine();
  EXPECT_EQ(Get(PathOf(E->FDataExtension)), T.Data);
  EXPECT_EQ(Get(PathOf(E->FIndexExtension)), T.Index);
  EXPECT_EQ(Get(PathOf(E->FBlobExtension)), T.Blob);
}

// Negative values keep their two's complement bytes; on a little-endian machine -5 becomes FB FF
// FF FF.
std::vector<uint8_t> Le32(int32_t V) {
  std::vector<uint8_t> B(4);
  std::memcpy(B.data(), &V, 4);
  return B;
}
// Low byte first: 900, which is 0x0384, becomes 84 03.
std::vector<uint8_t> Le16(uint16_t V) { return {uint8_t(V), uint8_t(V >> 8)}; }

// Field 2 of the old definitions (0-based 1) begins at 127 + 265 (formats
// 0-2) or 127 + 768; its offset at 88 or 90 within.
INSTANTIATE_TEST_SUITE_P(
    OldFiles, UpgradeDamageTest,
    ::testing::Values(
        TDamage{"HeaderCut", 3, 0, 100, {}, QORVEL_BADSIGNATURE},
        TDamage{"FieldCountPastFile", 3, 0, 23, Le16(900), QORVEL_HEADERCORRUPT},
        TDamage{"NoFields", 1, 0, 23, Le16(0), QORVEL_HEADERCORRUPT},
        TDamage{"RecordsPastFile", 4, 0, 13, Le32(1000000), QORVEL_HEADERCORRUPT},
        TDamage{"NegativeRecordCount", 4, 0, 13, Le32(-5), QORVEL_HEADERCORRUPT},
        TDamage{"RecordLengthTooShort", 2, 0, 21, Le16(4), QORVEL_HEADERCORRUPT},
        TDamage{"FreeRecordPastEnd", 5, 0, 9, Le32(9), QORVEL_HEADERCORRUPT},
        TDamage{"FieldOffsetPastRecord", 1, 0, 127 + 265 + 88, Le16(200), QORVEL_HEADERCORRUPT},
        TDamage{"FieldOffsetInRecordHeader", 4, 0, 127 + 768 + 90, Le16(3), QORVEL_HEADERCORRUPT},
        TDamage{"UnknownFieldType", 3, 0, 127 + 768 + 84, {200}, QORVEL_HEADERCORRUPT},
        TDamage{"BlobCountWrong", 3, 0, 25, Le16(1), QORVEL_HEADERCORRUPT},
        TDamage{"BlockSizeTooSmall", 2, 0, 4, Le32(8), QORVEL_HEADERCORRUPT},
        TDamage{"IndexHeaderCut", 3, 1, 3000, {}, QORVEL_INDEXCORRUPT},
        TDamage{"TooManyIndexes", 0, 1, 13, {31}, QORVEL_INDEXCORRUPT},
        TDamage{"KeyFieldPastFields", 4, 1, 14 + 120 + 54, Le16(9), QORVEL_INDEXCORRUPT},
        TDamage{"TooManyKeyFields", 1, 1, 14 + 76 + 35, {17}, QORVEL_INDEXCORRUPT},
        TDamage{"TextPageChainBroken", 5, 1, 14 + 32 * 120 + 96, Le32(1), QORVEL_INDEXCORRUPT},
        TDamage{"BlobHeaderCut", 3, 2, 200, {}, QORVEL_MEMOCORRUPT},
        TDamage{"BlobEndPastFile", 4, 2, 13, Le32(512 + 9 * 96), QORVEL_MEMOCORRUPT},
        TDamage{"FreeBlockPastEnd", 5, 2, 9, Le32(6), QORVEL_MEMOCORRUPT},
        TDamage{"BlockLinkOutsideFile", 2, 2, 512 + 4, Le32(100000), QORVEL_MEMOCORRUPT},
        TDamage{"BlockLinkIntoHeader", 4, 2, 512, Le32(300), QORVEL_MEMOCORRUPT}),
    [](const ::testing::TestParamInfo<TDamage>& I) { return std::string(I.param.Name); });

TEST_F(UpgradeTest, RecordBlobReferenceOutsideTheBlobFileIsDamage) {
  // The writer is kept as an object because its field list is needed to find the reference within
  // the record.
  TOldTableWriter W(3, false);
  TOldTable T = W.Write();
  // Slot 1's memo at a position past the old BLOB file.
  const size_t At = 127 + W.Fields.size() * 768 + size_t(W.Fields[3].Offset) + 1;
  // A multiple of the block size behind the 512-byte header, so the position is well aligned and
  // wrong only by lying past the end.
  const int32_t Past = 512 + 40 * OldTableBlockSize;
  std::memcpy(T.Data.data() + At, &Past, 4);
  PutTable(T);
  // The bad reference sits in a record, so the code differs from the QORVEL_HEADERCORRUPT and
  // QORVEL_MEMOCORRUPT that damaged headers and block links raise.
  EXPECT_EQ(UpgradeError(), QORVEL_FILECORRUPT);
  EXPECT_EQ(Get(PathOf(DataEngine()->FDataExtension)), T.Data);
}

// Format 5 kept the full-text parameters in a chain of pages of the old
// index file; they move to the first pages of the new one. The pages here
// are those a current table of the same page size writes.
TEST_F(UpgradeTest, FullTextParametersMoveToTheNewIndexFile) {
  TFieldDefinition Fields[2] = {IntField(), TextField()};
  // One definition for each of the 32 slots. Only slot 0 and the text slot are filled in; the
  // others stay default.
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Definitions[TextIndexSlot].KeyCompressionType = 3;
  Definitions[TextIndexSlot].NoKeyStatistics = 1;
  Close(Db, Db->CreateDataTable("donor", 0, 1, 0, false, "", "", 4096, 512, 0, 2, Fields, 0, Definitions, false,
                                false, false));
  {
    std::unique_ptr<TDataCursor> C(NewCursor(Db, "donor", true));
    // Two unusual words mark the parameters, so finding them after the upgrade shows that these
    // pages were carried over. The space and include characters are passed back unchanged.
    TLocaleStringList Words;
    Words.Add("zebra");
    Words.Add("quagga");
    C->SetTextIndexParams(&Words, C->GetTextSpaceChars(), C->GetTextIncludeChars());
    C->CloseCursor(false);
  }
  const std::vector<uint8_t> Donor = Get(Dir + "donor" + DataEngine()->FIndexExtension);
  TIndexHeader H;
  LoadRecord(H, Donor.data());
  std::vector<std::vector<uint8_t>> Pages;
  // Follows the chain from the root page: the next page number stands at byte 7 of a page and 0
  // ends it. The limit of 8 pages stops a chain that runs in a circle.
  for (int32_t N = H.DataRootPages[TextIndexSlot]; N != 0 && Pages.size() < 8;) {
    // Pages of the current format count from 1 behind the file header, so page 1 starts right at
    // IndexFileHeaderSize.
    const size_t At = IndexFileHeaderSize + size_t(N - 1) * 4096;
    ASSERT_LE(At + 4096, Donor.size());
    Pages.emplace_back(Donor.begin() + std::ptrdiff_t(At), Donor.begin() + std::ptrdiff_t(At + 4096));
    std::memcpy(&N, Pages.back().data() + 7, 4);
  }
  ASSERT_FALSE(Pages.empty());

  // Old pages 2, 3, ... (page 1 is left as filler), linked by their old numbers.
  TOldTable T = TOldTableWriter(5, false).Write();
  const int32_t Root = 2;
  // The root page number of the text chain, at 14 + 32 x 120 + 96 = 3950, inside the first 4096
  // bytes. TextPageChainBroken damages the same place.
  std::memcpy(T.Index.data() + 14 + 32 * 120 + 96, &Root, 4);
  // In the old file page P begins at P x 4096. Room is needed for the header, the filler page and
  // the copied pages: two copied pages make 4 x 4096 bytes.
  T.Index.resize(4096 * (2 + Pages.size()));
  for (size_t K = 0; K < Pages.size(); ++K) {
    // Page K of the list gets old number K + 2, so its successor is K + 3. With two pages the
    // first links to 3 and the last to 0. The donor's own links must be replaced, since they
    // follow the new file's numbering.
    const int32_t Next = K + 1 < Pages.size() ? int32_t(K) + 3 : 0;
    std::memcpy(Pages[K].data() + 7, &Next, 4);
    std::copy(Pages[K].begin(), Pages[K].end(), T.Index.begin() + std::ptrdiff_t(4096 * (2 + K)));
  }
  PutTable(T);
  TUpgradeLog Log;
  Upgrade(Log);
  EXPECT_TRUE(VerifiesSound());
  std::unique_ptr<TDataCursor> C(NewCursor(Db, "old", true));
  // A reference obtained from the cursor, so it is searched before the cursor is closed.
  TLocaleStringList& Words = C->GetTextStopWords();
  EXPECT_GE(Words.IndexOf("zebra"), 0);
  EXPECT_GE(Words.IndexOf("quagga"), 0);
  C->CloseCursor(false);
}

// Old formats signed no BLOB chains: the repair after the upgrade signs
// them. A record whose reference leads into another record's chain loses
// it, and the chain keeps its own signature.
TEST_F(UpgradeTest, ReferenceIntoAnotherChainIsDroppedAndTheChainStaysWhole) {
  TOldTableWriter W(0, false);
  TOldTable T = W.Write();
  // Two record lengths lead to slot 3, the second live record; field 7 is its photo. Format 0 has
  // definitions of 265 bytes.
  const size_t At = 127 + W.Fields.size() * 265 + 2 * size_t(W.RecordLength) + size_t(W.Fields[7].Offset) + 1;
  // The first block right behind the 512-byte BLOB header, where the notes of slot 1 begin. Unlike
  // a position past the file, this one is valid, so the upgrade itself must not raise an error.
  const int32_t FirstNotesBlock = 512;
  std::memcpy(T.Data.data() + At, &FirstNotesBlock, 4);
  PutTable(T);
  TUpgradeLog Log;
  Upgrade(Log);
  EXPECT_TRUE(VerifiesSound());
  const std::vector<TRead> Rows = ReadBack();
  // Losing the reference must not cost the record: both rows remain, and only the photo of the
  // second is empty.
  ASSERT_EQ(Rows.size(), 2u);
  EXPECT_EQ(Rows[0].Row.Notes, OldTableRows()[0].Notes);
  EXPECT_EQ(Rows[1].Row.Photo, "");
}

// The old texts were written in the table's locale.
TEST(UpgradeExpressionTest, OldTextsBecomeLocaleNeutral) {
  TFormatSettings Saved, Comma;
  // The settings outlast this test, so they are saved here and put back at the end. The loop uses
  // EXPECT, not ASSERT, so a failing case still reaches the restore.
  TDataLocaleList::GetLocaleSettings(Saved);
  Comma = Saved;
  Comma.DecimalSeparator = ',';
  Comma.DateSeparator = '.';
  Comma.ShortDateFormat = "dd.mm.yyyy";
  TDataLocaleList::SetLocaleSettings(Comma);
  // Conversion depends on text and type together: NOW changes for a timestamp but stays for a
  // date, and "1,5" becomes "1.5" for a float but stays for a string or an integer. "07.03.2024"
  // is read by dd.mm.yyyy and gives 2024-03-07, not July. Text that can't be read as its type, and
  // empty text, come back unchanged.
  struct TCase {
    const char* Text;
    uint8_t Type;
    const char* Expected;
  } Cases[] = {
      {"NOW", QORVEL_TIMESTAMP, "CURRENT_TIMESTAMP"},
      {"now", QORVEL_TIMESTAMP, "CURRENT_TIMESTAMP"},
      {"Date", QORVEL_TIMESTAMP, "CURRENT_DATE"},
      {"TIME", QORVEL_TIMESTAMP, "CURRENT_TIME"},
      {"date", QORVEL_DATE, "CURRENT_DATE"},
      {"TIME", QORVEL_TIME, "CURRENT_TIME"},
      {"NOW", QORVEL_DATE, "NOW"},
      {"1,5", QORVEL_FLOAT, "1.5"},
      {"-12,25", QORVEL_BCD, "-12.25"},
      {"07.03.2024", QORVEL_DATE, "2024-03-07"},
      {"not a date", QORVEL_DATE, "not a date"},
      {"1,5", QORVEL_STRING, "1,5"},
      {"1,5", QORVEL_INTEGER, "1,5"},
      {"", QORVEL_FLOAT, ""},
  };
  for (const TCase& C : Cases)
    EXPECT_EQ(TDataCursor::ConvertExpressionToAnsi(C.Text, C.Type), C.Expected) << C.Text << " " << int(C.Type);
  TDataLocaleList::SetLocaleSettings(Saved);
}

}  // namespace
}  // namespace qorvel
