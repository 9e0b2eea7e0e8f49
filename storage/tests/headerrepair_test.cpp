/*
 * Builds a small table of data, index and BLOB files on disk, damages chosen bytes while the files
 * are closed, and tests how header checking and header repair respond. The fixture does the
 * building, patching and reopening. A table of cases then takes each damage through the check, a
 * verify-only repair that must change nothing, a real repair, a flush and a new open. Data comes
 * first at each stage, because the index and BLOB steps work on the table it describes. Two
 * further tests cover a sound table and the choice of new field names. The expected log lines are
 * compared whole and in order, so a change in message text or in the order of the tests inside a
 * repair shows up here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/errors.h"
#include "foundation/datatypes.h"
#include "storage/page.h"
#include "storage/record.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

// A cursor that keeps the log lines of a header repair.
class TLogCursor : public TCacheClient {
public:
  // The four answers below are constants, so a repair run with this cursor cannot vary with
  // locking or read-ahead settings.
  bool GetStrictChangeDetection() override { return false; }
  bool InternalReadLockTable() override { return false; }
  int32_t GetNumReadAheadRecords(int32_t, uint8_t) override { return 1; }
  int32_t GetNumReadAheadBlocks(int32_t) override { return 1; }
  // Lines are kept in the order they arrive; the tests compare the whole vector, so an extra,
  // missing or swapped line fails.
  void DoLog(const std::string& LogMessage) override { Lines.push_back(LogMessage); }
  std::vector<std::string> Lines;
};

// Byte positions of the stored headers and definitions.
constexpr int64_t FieldAt(int Pos) { return 512 + int64_t{768} * (Pos - 1); }
// Counts from 0, unlike FieldAt, because slot 0 is the primary index: SlotAt(1) is 1280, the same
// distance into the index file as FieldAt(2) is into the data file.
constexpr int64_t SlotAt(int Slot) { return 512 + int64_t{768} * Slot; }
// These are relative to the start of one definition and must be added to FieldAt. The name starts
// with its length byte, so its first character is one byte further on.
constexpr int64_t FieldNameAt = 2, FieldTypeAt = 164, FieldSubTypeAt = 165, FieldLengthAt = 166,
                  FieldDecimalsAt = 168, FieldOffsetAt = 172, FieldMaximumAt = 277, FieldDefaultAt = 378;
// Relative to SlotAt. An index name has no constant because it starts the slot: one length byte
// and up to 60 characters fill the 61 bytes before the key size.
constexpr int64_t KeySizeAt = 61, KeyUniqueAt = 128, KeyFieldCountAt = 130, KeyFieldsAt = 259;

// Every stored byte of the three working headers and definitions, and the
// file sizes: what verify mode must leave as it was.
struct TSnapshot {
  // Holds the records one after another in storage form and then the three file sizes, so two
  // snapshots compare equal only if the number of fields matches too.
  std::vector<uint8_t> Bytes;
  bool operator==(const TSnapshot&) const = default;
};

// Creates the sound table and gives the cases byte-level access to its closed files. FBase must
// name the table before Poke, PokeName or Resize is used, since CreateTable takes its base name as
// an argument and does not set it.
class THeaderRepairTest : public TTableFileTest {
protected:
  // A table with four fields (record length 25 + 5 + 513 + 9 + 35 = 587,
  // rounded to 592), three records, a primary index on ID, a non-unique
  // index on Name, a unique one on Price, a text index on the memo Notes,
  // one index page and two BLOB blocks.
  void CreateTable(const std::string& Base) {
    Data->SetFileName(Dir + Base + ".dat");
    Index->SetFileName(Dir + Base + ".idx");
    Blob->SetFileName(Dir + Base + ".blb");
    Data->CreateFile();
    Data->UpdateHeader(0, 1, 0, false, TMD5Digest{}, "Damaged", 4096, 512, 0);
    // Each offset is the one before it plus the data size plus one byte: 25 + 4 + 1 = 30, 30 + 513
    // + 1 = 544, 544 + 8 + 1 = 553. The field offset case relies on 553.
    TFieldDefinition Fields[4] = {MakeField(1, "ID", QORVEL_INTEGER, 4, 25),
                                  MakeField(2, "Name", QORVEL_STRING, 513, 30),
                                  MakeField(3, "Notes", QORVEL_BLOB, 8, 544),
                                  MakeField(4, "Price", QORVEL_BCD, 34, 553)};
    // The string holds 512 characters in 513 data bytes, so the length must be set apart from the
    // size passed to MakeField. It is the largest length the repair accepts, which is why 600 is
    // cut back to 512.
    Fields[1].Length = 512;
    Fields[2].SubType = QORVEL_MEMO;
    Fields[3].Decimals = 2;
    Fields[3].DataDecimals = 2;
    Fields[3].Default = "1.5";
    Data->AddFields(4, Fields);
    Data->WriteHeader(true);
    Data->WriteFields();
    Data->InitializeBuffers();
    // The free chain is empty, so each number requested lies just past the last record, and the
    // loop appends records 1 to 3.
    for (int I = 0; I < 3; ++I) {
      TRecord* Record = Get<TRecord>(*Data, Data->GetNextFreeRecordNumber());
      Record->SetID(Data->GetNextRecordID());
      Put(*Data, Record);
    }
    Data->FlushBuffers();
    // The header went out before there were records; it is written again so that the stored ending
    // record is 4, one more than the last record.
    Data->WriteHeader(false);

    Index->CreateFile();
    TIndexDefinition Primary;
    Primary.KeyFieldCount = 1;
    Primary.KeyFields[0] = 1;
    // Four bytes of integer plus one. A unique key carries no record number.
    Primary.KeySize = 5;
    Index->AddPrimaryIndex(Primary);
    TIndexDefinition ByName;
    ByName.IndexName = "ByName";
    ByName.KeyFieldCount = 1;
    ByName.KeyFields[0] = 2;
    // 513 data bytes plus one, plus 4 for the record number that a non-unique key carries: 518.
    // One of the cases stores 514 to leave those 4 bytes out.
    ByName.KeySize = 518;
    Index->AddSecondaryIndex(ByName);
    TIndexDefinition ByPrice;
    ByPrice.IndexName = "ByPrice";
    ByPrice.KeyUnique = 1;
    ByPrice.KeyFieldCount = 1;
    ByPrice.KeyFields[0] = 4;
    ByPrice.KeySize = 9;
    Index->AddSecondaryIndex(ByPrice);
    TIndexDefinition Text;
    Text.IndexName = "Sys Text";
    Text.KeySize = 68;
    Text.KeyCompressionType = 3;
    Text.NoKeyStatistics = 1;
    Text.KeyFieldCount = 1;
    Text.KeyFields[0] = 3;
    // The text index has a fixed slot, addressed as 31 by the cases, and is not among the indexes
    // that GetIndexCount counts: removing one of the two secondary indexes leaves a count of 1.
    Index->SetIndexDefinition(TextIndexSlot, Text);
    Index->InitializeBuffers();
    TPage* Page = Get<TPage>(*Index, 1, 0);
    Page->SetPageType(PageTypeRootLeaf);
    Put(*Index, Page);
    Index->FlushBuffers();
    // Only the primary index gets a root. With a single page in the file, a root pointer of 7 lies
    // past the end.
    Index->SetRootPageNumber(0, 1);
    Index->WriteHeader(true);
    Index->WriteIndexes(true);

    Blob->CreateFile();
    Blob->InitializeBuffers();
    for (int32_t Number = 1; Number <= 2; ++Number) {
      TBlock* Block = Get<TBlock>(*Blob, Number);
      Block->SetSignature(Number);
      Put(*Blob, Block);
    }
    Blob->FlushBuffers();
    Blob->WriteHeader(true);
    // The files are closed so that the damage goes into bytes on disk and the next open reads it.
    CloseAll();
  }
  void OpenAll() {
    // The data file has to be open first, because the index file takes its page size from the data
    // file's header.
    Data->OpenFile();
    Index->OpenFile();
    Blob->OpenFile();
  }
  void CloseAll() {
    Blob->CloseFile();
    Index->CloseFile();
    Data->CloseFile();
  }
  // The table open's order.
  uint16_t CheckAll() {
    // The first check that fails ends the sequence, so the result is the error of the earliest
    // damaged file, or 0 when all three pass.
    return ErrorOf([&] {
      Data->CheckHeader();
      Index->CheckHeader();
      Blob->CheckHeader();
    });
  }
  // The three repairs in the table repair's order; true when all found
  // nothing.
  bool RepairAll(TLogCursor& Cursor, bool VerifyOnly) {
    // Each result gets its own variable because && would stop at the first false: a finding in the
    // data file would then keep the index and BLOB repairs from running, and their log lines would
    // be missing.
    const bool DataSound = Data->RepairHeader(&Cursor, VerifyOnly);
    const bool IndexSound = Index->RepairHeader(&Cursor, VerifyOnly);
    const bool BlobSound = Blob->RepairHeader(&Cursor, VerifyOnly);
    return DataSound && IndexSound && BlobSound;
  }
  // What the caller's flush writes after a repair.
  void FlushAll() {
    // The repair corrects the working copies. Without these writes the next open would read the
    // damaged header bytes again.
    Data->WriteHeader(false);
    Data->WriteFields();
    Index->WriteHeader(false);
    Index->WriteIndexes(false);
    Blob->WriteHeader(false);
  }
  // Reads the working copies in memory rather than the files, so the files must be open. A repair
  // that altered a definition without writing it would still be noticed.
  TSnapshot Snapshot() {
    TSnapshot S;
    auto Add = [&](const auto& Record) {
      // The start is kept as an index, not a pointer, because the resize may move the buffer.
      const size_t At = S.Bytes.size();
      S.Bytes.resize(At + sizeof(Record));
      StoreRecord(Record, S.Bytes.data() + At);
    };
    Add(Data->FHeader);
    for (int P = 0; P < Data->GetFieldCount(); ++P) Add(Data->FFieldDefinitions[P]->ToDisk());
    Add(Index->FHeader);
    for (const TIndexDefinition& Slot : Index->FIndexDefinitions) Add(Slot);
    Add(Blob->FHeader);
    for (TEngineFile* File : {static_cast<TEngineFile*>(Data.get()), static_cast<TEngineFile*>(Index.get()),
                              static_cast<TEngineFile*>(Blob.get())}) {
      // The sizes catch a verify run that cuts stray bytes off a file without touching a header.
      const int64_t Size = File->GetSize();
      S.Bytes.insert(S.Bytes.end(), reinterpret_cast<const uint8_t*>(&Size),
                     reinterpret_cast<const uint8_t*>(&Size) + 8);
    }
    return S;
  }

  template <class T>
  void Poke(const char* Extension, int64_t Offset, T Value) {
    // The type of Value decides how many bytes are overwritten. A plain literal writes 4 bytes,
    // which would spill into the next item of a 1- or 2-byte one; hence the explicit uint8_t and
    // uint16_t in the cases.
    Patch(Dir + FBase + Extension, Offset, &Value, sizeof(Value));
  }
  void PokeName(const char* Extension, int64_t Offset, const std::string& Name) {
    // A stored name is a length byte followed by its characters. Bytes of a longer old name stay
    // behind the new one: "id" over "Name" leaves "me", which the length of 2 excludes.
    const std::string Bytes = std::string(1, static_cast<char>(Name.size())) + Name;
    Patch(Dir + FBase + Extension, Offset, Bytes.data(), static_cast<int32_t>(Bytes.size()));
  }
  // Cuts the file when Size is smaller; when it is larger, the added bytes read as zero.
  void Resize(const char* Extension, int64_t Size) { std::filesystem::resize_file(Dir + FBase + Extension, Size); }
  // Pos is 1-based like FieldAt, while the vector of definitions is 0-based. The reference is to
  // the working copy, so it shows what the last open read or a repair changed.
  TFieldDefinition& Field(int Pos) { return *Data->FFieldDefinitions[Pos - 1]; }

  std::string FBase;
};

// Header, four field definitions and three records of 592 bytes: 512 + 3072 + 1776 = 5360.
constexpr int64_t DataFileSize = 512 + 4 * 768 + 3 * 592;
constexpr int64_t BlobFileSize = 512 + 2 * 512;

// One damage and what each stage must make of it. A finding either has an ending that turns its
// verify line into the repair line, or the case lists the repair lines in full.
struct TDamageCase {
  const char* Name;
  // Runs while the files are closed, and must leave them in a state that still opens; only the
  // later check may refuse them.
  std::function<void(THeaderRepairTest&)> Damage;
  // 0 means that the check accepts the damage even though the repair reports it.
  uint16_t CheckError;
  std::vector<std::string> Lines;  // verify mode; repair mode adds the endings
  // Paired with Lines by position, so there may be fewer endings than lines but never more. Fewer
  // means that the first fixes remove the cause of the later findings, which the repair then does
  // not log.
  std::vector<std::string> Endings;
  // May be null when the case has nothing more to look at.
  std::function<void(THeaderRepairTest&)> Repaired;  // after the repair's flush and a new open
  // False where the repair leaves something the check or a second verify run still objects to, so
  // the closing soundness test is skipped.
  bool SoundAfterRepair = true;
  // Repair mode, when its fixes change what the later tests find (else the
  // verify lines with the endings).
  std::vector<std::string> RepairLines = {};
};

const std::string Fixed = ", error fixed";
const std::string NotFixable = ", error cannot be fixed";
const std::string FieldRemoved = ", error fixed and field removed from index";
const std::string IndexRemoved = ", error fixed and index removed";

// Each damage is made in the bytes of a sound table's closed files; the
// check must refuse it at open, verify mode must log it and change nothing,
// repair mode must log it with the repair's ending and leave a header that
// the next open accepts (unless the finding cannot be fixed).
TEST_F(THeaderRepairTest, DamagedHeadersAreFoundAndRepaired) {
  // 4 + 56 = 60 characters, the longest name that is kept. The cases for names that are too long
  // raise only the length byte.
  const std::string LongName = "Name" + std::string(56, 'x');
  // Cases run in this order and in separate tables, so one can be added or dropped without
  // affecting the others. The locale case has no lines: the check refuses it, but the repair
  // neither reports nor changes it.
  const TDamageCase Cases[] = {
      {"uninstalled locale", [&](auto&) { Poke(".dat", 189, int32_t{0x7FFF1234}); }, QORVEL_CANNOTLOADLDDRV,
       {}, {}, nullptr, false},
      {"blank field name", [&](auto&) { PokeName(".dat", FieldAt(2) + FieldNameAt, ""); }, QORVEL_HEADERCORRUPT,
       {"Invalid field name (blank) for field # 2 in table header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Field(2).FieldName.Str(), "Repaired_Fld2"); }},
      {"field name starting with a digit", [&](auto&) { PokeName(".dat", FieldAt(2) + FieldNameAt, "2Name"); },
       QORVEL_HEADERCORRUPT, {"Invalid field name (first character) for field 2Name in table header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Field(2).FieldName.Str(), "_2Name"); }},
      {"field name too long",
       [&](auto&) {
         PokeName(".dat", FieldAt(2) + FieldNameAt, LongName);
         // Must follow PokeName, which writes the true length of 60 into the same byte.
         Poke<uint8_t>(".dat", FieldAt(2) + FieldNameAt, 61);
       },
       QORVEL_HEADERCORRUPT, {"Invalid field name (too long) for field " + LongName + " in table header"}, {Fixed},
       [&](auto&) {
         EXPECT_EQ(Field(2).FieldName.Len, 60);
         EXPECT_EQ(Field(2).FieldName.Str(), LongName);
       }},
      // The first of two names equal but for case gets the number of its
      // field in front, after an underscore so that the name stays valid.
      {"names equal but for case", [&](auto&) { PokeName(".dat", FieldAt(2) + FieldNameAt, "id"); },
       // Verify mode renames nothing, so the second name is a duplicate too.
       QORVEL_HEADERCORRUPT,
       {"Invalid field name (duplicate) for field ID in table header",
        "Invalid field name (duplicate) for field id in table header"},
       {},
       [&](auto&) {
         // Once the first field is called _1ID, "id" is no longer a duplicate, so the repair logs
         // one finding where verify mode logs two.
         EXPECT_EQ(Field(1).FieldName.Str(), "_1ID");
         EXPECT_EQ(Field(2).FieldName.Str(), "id");
       },
       true,
       {"Invalid field name (duplicate) for field ID in table header, error fixed", "Field # 1 renamed to _1ID"}},
      {"renamed duplicate made unique",
       [&](auto&) {
         // The new name _1ID would equal the _1id of field 4 but for case, so the repair has to
         // add a number and arrives at _1ID_2.
         PokeName(".dat", FieldAt(2) + FieldNameAt, "id");
         PokeName(".dat", FieldAt(4) + FieldNameAt, "_1id");
       },
       QORVEL_HEADERCORRUPT,
       {"Invalid field name (duplicate) for field ID in table header",
        "Invalid field name (duplicate) for field id in table header"},
       {}, [&](auto&) { EXPECT_EQ(Field(1).FieldName.Str(), "_1ID_2"); }, true,
       {"Invalid field name (duplicate) for field ID in table header, error fixed", "Field # 1 renamed to _1ID_2"}},
      {"unknown data type with a length",
       [&](auto&) {
         Poke<uint8_t>(".dat", FieldAt(1) + FieldTypeAt, 0);
         Poke<uint16_t>(".dat", FieldAt(1) + FieldLengthAt, 4);
       },
       QORVEL_HEADERCORRUPT,
       // The primary index over it is keyed by the type as read.
       {"Invalid field data type (Unknown) for field ID in table header",
        "Invalid field length for field ID in table header", "Invalid key size of 5 for index "},
       {NotFixable, Fixed, Fixed},
       [&](auto&) {
         // No type can be derived for the field, so it stays 0 and only the length is cleared. The
         // table therefore still fails the check afterwards.
         EXPECT_EQ(Field(1).DataType, 0);
         EXPECT_EQ(Field(1).Length, 0);
       },
       false},
      // Verify mode measures the fields by the length as read, so the
      // fields after it and the record length move too; the repair cuts the
      // length first.
      {"string longer than 512",
       [&](auto&) { Poke<uint16_t>(".dat", FieldAt(2) + FieldLengthAt, 600); }, QORVEL_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (600)",
        "Invalid field offset for field Notes in table header", "Invalid field offset for field Price in table header",
        "Invalid physical record length in table header"},
       {Fixed},
       [&](auto&) {
         // With the length back at 512 the data size is 513 again, and the stored offsets and
         // record length match without a change. That is why only one line has an ending.
         EXPECT_EQ(Field(2).Length, 512);
         EXPECT_EQ(Field(2).DataSize, 513);
       }},
      {"wide string longer than 256",
       [&](auto&) {
         // A wide character takes two bytes: 256 * 2 + 1 = 513, the size the field already had, so
         // cutting 300 to 256 also leaves the later offsets right.
         Poke<uint8_t>(".dat", FieldAt(2) + FieldSubTypeAt, QORVEL_WIDECHAR);
         Poke<uint16_t>(".dat", FieldAt(2) + FieldLengthAt, 300);
       },
       QORVEL_HEADERCORRUPT,
       {"Invalid field length for field Name in table header (300)",
        "Invalid field offset for field Notes in table header", "Invalid field offset for field Price in table header",
        "Invalid physical record length in table header"},
       {Fixed},
       [&](auto&) {
         EXPECT_EQ(Field(2).Length, 256);
         EXPECT_EQ(Field(2).DataSize, 513);
       }},
      {"bad default and maximum",
       [&](auto&) {
         PokeName(".dat", FieldAt(4) + FieldDefaultAt, "abc");
         PokeName(".dat", FieldAt(4) + FieldMaximumAt, "zz");
       },
       QORVEL_HEADERCORRUPT,
       {"Invalid default value for field Price in table header", "Invalid maximum value for field Price in table header"},
       {Fixed, Fixed},
       [&](auto&) {
         // Neither text is a number, so both are cleared rather than converted; the original
         // default of 1.5 is not restored.
         EXPECT_EQ(Field(4).Default.Str(), "");
         EXPECT_EQ(Field(4).Maximum.Str(), "");
       }},
      {"decimals outside BCD", [&](auto&) { Poke<uint8_t>(".dat", FieldAt(1) + FieldDecimalsAt, 2); },
       QORVEL_HEADERCORRUPT, {"Invalid field decimals for field ID in table header"}, {Fixed},
       [&](auto&) {
         EXPECT_EQ(Field(1).Decimals, 0);
         // Decimals are valid on the BCD field, so fixing the integer field must leave these
         // alone.
         EXPECT_EQ(Field(4).Decimals, 2);
       }},
      {"field offset", [&](auto&) { Poke<uint16_t>(".dat", FieldAt(4) + FieldOffsetAt, 554); },
       QORVEL_HEADERCORRUPT, {"Invalid field offset for field Price in table header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Field(4).Offset, 553); }},
      {"field number", [&](auto&) { Poke<uint16_t>(".dat", FieldAt(3), 7); }, QORVEL_HEADERCORRUPT,
       {"Invalid field number for field Notes in table header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Field(3).FieldNum, 3); }},
      // The stored length misplaces every record: verify mode measures by
      // it, the repair by the corrected one.
      {"record length", [&](auto&) { Poke<uint16_t>(".dat", 45, 600); }, QORVEL_HEADERCORRUPT,
       {"Invalid physical record length in table header",
        "Physical records not aligned on even record size boundaries", "Physical record count not correct"},
       {Fixed},
       [&](auto&) {
         // Measured by 600, the 1776 bytes of records hold two records with 576 bytes over, so
         // alignment and count look wrong too. Measured by 592 they are exactly three records, and
         // the file must not be cut.
         EXPECT_EQ(Data->GetRecordLength(), 592);
         EXPECT_EQ(Data->GetSize(), DataFileSize);
       }},
      {"17 stray bytes after the last record", [&](auto&) { Resize(".dat", DataFileSize + 17); },
       QORVEL_HEADERCORRUPT, {"Physical records not aligned on even record size boundaries"}, {Fixed},
       [&](auto&) {
         EXPECT_EQ(Data->GetSize(), DataFileSize);
         EXPECT_EQ(Data->GetNextEndingRecord(), 4);
       }},
      {"record count", [&](auto&) { Poke<int32_t>(".dat", 29, 9); }, QORVEL_HEADERCORRUPT,
       {"Physical record count not correct"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Data->GetNextEndingRecord(), 4); }},
      {"free record past the end", [&](auto&) { Poke<int32_t>(".dat", 25, 4); }, QORVEL_HEADERCORRUPT,
       {"Invalid next free record pointer"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Data->GetNextFreeRecordNumber(), 4); }},
      {"negative free record", [&](auto&) { Poke<int32_t>(".dat", 25, -1); }, QORVEL_HEADERCORRUPT,
       {"Invalid next free record pointer"}, {Fixed}, nullptr},
      // The check leaves the BLOB field count alone; the repair does not.
      {"BLOB field count", [&](auto&) { Poke<uint16_t>(".dat", 49, 2); }, 0,
       {"Invalid BLOB field count in table header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Data->GetBlobFieldCount(), 1); }},

      {"free page past the end", [&](auto&) { Poke<int32_t>(".idx", 25, 2); }, QORVEL_HEADERCORRUPT,
       {"Invalid free index page pointer"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->FHeader.NextFreePage, 2); },  // left to the index rebuild
       false},
      {"index name starting with a digit", [&](auto&) { PokeName(".idx", SlotAt(1), "1ByName"); },
       QORVEL_HEADERCORRUPT, {"Invalid index name for index 1ByName"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "_1ByName"); }},
      {"renamed index made unique",
       [&](auto&) {
         // Prefixing gives _1x, which equals _1X but for case, so the number 2 is added.
         PokeName(".idx", SlotAt(1), "1x");
         PokeName(".idx", SlotAt(2), "_1X");
       },
       QORVEL_HEADERCORRUPT, {"Invalid index name for index 1x"}, {},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "_1x_2"); }, true,
       {"Invalid index name for index 1x, error fixed", "Index 1x renamed to _1x_2"}},
      // The check reads the stored first character, so the repair does too.
      {"index name starting with a blank", [&](auto&) { PokeName(".idx", SlotAt(1), " ByName"); },
       QORVEL_HEADERCORRUPT, {"Invalid index name for index  ByName"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "_ ByName"); }},
      {"index names equal but for case", [&](auto&) { PokeName(".idx", SlotAt(2), "BYNAME"); },
       QORVEL_HEADERCORRUPT, {"Duplicate index name for index ByName", "Duplicate index name for index BYNAME"}, {},
       [&](auto&) {
         // Only the first of the pair is renamed; the second is then unique and keeps its name.
         EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "_ByName");
         EXPECT_EQ(Index->GetIndexDefinition(2).IndexName.Str(), "BYNAME");
       },
       true, {"Duplicate index name for index ByName, error fixed"}},
      {"index name too long",
       [&](auto&) {
         PokeName(".idx", SlotAt(2), LongName);
         Poke<uint8_t>(".idx", SlotAt(2), 70);
       },
       QORVEL_HEADERCORRUPT, {"Invalid index name (too long) for index " + LongName}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(2).IndexName.Len, 60); }},
      // Verify mode still sees a non-unique index and expects 4 key bytes
      // more.
      {"primary index not unique", [&](auto&) { Poke<uint8_t>(".idx", SlotAt(0) + KeyUniqueAt, 0); },
       QORVEL_HEADERCORRUPT, {"Invalid primary index definition", "Invalid key size of 5 for index "}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(0).KeyUnique, 1); }},
      {"primary index without key fields",
       [&](auto&) { Poke<uint16_t>(".idx", SlotAt(0) + KeyFieldsAt, 0); }, QORVEL_HEADERCORRUPT,
       {"Invalid primary index definition", "Invalid key size of 0 for index ", "Invalid key size of 5 for index ",
        "Invalid key field count of 1 for index "},
       {Fixed},
       [&](auto&) {
         // A primary key without fields cannot be mended, so the automatic primary index takes its
         // place.
         EXPECT_TRUE(Index->GetAutoPrimaryIndex());
         EXPECT_EQ(Index->GetIndexDefinition(0).KeySize, 5);
       }},
      {"key fields 1, 0, 4",
       [&](auto&) {
         // Writes positions 0 and 2 and leaves position 1 at 0, so the key has a gap while the
         // count says 3.
         Poke<uint16_t>(".idx", SlotAt(2) + KeyFieldsAt, 1);
         Poke<uint16_t>(".idx", SlotAt(2) + KeyFieldsAt + 4, 4);
         Poke<uint8_t>(".idx", SlotAt(2) + KeyFieldCountAt, 3);
       },
       QORVEL_HEADERCORRUPT, {"Invalid field number 0 in index ByPrice", "Invalid key size of 9 for index ByPrice"},
       {},
       [&](auto&) {
         const TIndexDefinition& Slot = Index->GetIndexDefinition(2);
         EXPECT_EQ(Slot.KeyFields[0], 1);
         // Field 4 moves down into the gap. The key size is then 5 for ID plus 9 for Price, which
         // gives 14.
         EXPECT_EQ(Slot.KeyFields[1], 4);
         EXPECT_EQ(Slot.KeyFields[2], 0);
         EXPECT_EQ(Slot.KeyFieldCount, 2);
         EXPECT_EQ(Slot.KeySize, 14);
       },
       true,
       {"Invalid field number 0 in index ByPrice" + FieldRemoved, "Invalid key size of 9 for index ByPrice" + Fixed,
        "Invalid key field count of 3 for index ByPrice" + Fixed}},
      {"key field naming no field", [&](auto&) { Poke<uint16_t>(".idx", SlotAt(1) + KeyFieldsAt, 9); },
       QORVEL_HEADERCORRUPT,
       {"Invalid field number 9 in index ByName", "Invalid key size of 0 for index ByName",
        "Invalid key size of 518 for index ByName"},
       {},
       [&](auto&) {
         // Taking out the only key field leaves a key of size 0, so the whole index goes and
         // ByPrice moves up from slot 2 to slot 1.
         EXPECT_EQ(Index->GetIndexCount(), 1);
         EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "ByPrice");
       },
       true,
       {"Invalid field number 9 in index ByName" + FieldRemoved, "Invalid key size of 0 for index ByName" + IndexRemoved,
        "Invalid key field count of 1 for index ByName" + Fixed}},
      {"non-unique key size without the record number",
       [&](auto&) { Poke<uint16_t>(".idx", SlotAt(1) + KeySizeAt, 514); }, 0,
       {"Invalid key size of 514 for index ByName"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(1).KeySize, 518); }},
      {"key larger than a third of a page",
       [&](auto&) {
         // Three times Name makes 3 * (513 + 1) = 1542 bytes, more than a third of a 4096-byte
         // page (1365). The index is unique, so no record number is added.
         for (int J = 0; J < 3; ++J) Poke<uint16_t>(".idx", SlotAt(2) + KeyFieldsAt + 2 * J, 2);
         Poke<uint8_t>(".idx", SlotAt(2) + KeyFieldCountAt, 3);
       },
       QORVEL_HEADERCORRUPT, {"Invalid key size of 1542 for index ByPrice", "Invalid key size of 9 for index ByPrice"},
       {IndexRemoved},
       [&](auto&) {
         EXPECT_EQ(Index->GetIndexCount(), 1);
         EXPECT_EQ(Index->GetIndexDefinition(1).IndexName.Str(), "ByName");
       }},
      {"root and data root pointers",
       [&](auto&) {
         // The header holds 32 root pointers of 4 bytes from byte 34 and, right behind them at 34
         // + 128 = 162, the data root pointers. The first poke hits slot 1, the second slot 2.
         Poke<int32_t>(".idx", 34 + 4 * 1, 7);
         Poke<int32_t>(".idx", 162 + 4 * 2, -1);
       },
       QORVEL_HEADERCORRUPT,
       {"Invalid root page pointer for index ByName", "Invalid data root page pointer for index ByPrice"},
       {Fixed, Fixed}, nullptr, false},
      {"text index definition", [&](auto&) { Poke<uint16_t>(".idx", SlotAt(31) + KeySizeAt, 60); },
       QORVEL_HEADERCORRUPT, {"Invalid index definition for index Sys Text"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Index->GetIndexDefinition(31).KeySize, 68); }},
      {"text index over an integer",
       [&](auto&) {
         Poke<uint16_t>(".idx", SlotAt(31) + KeyFieldsAt + 2, 1);
         Poke<uint8_t>(".idx", SlotAt(31) + KeyFieldCountAt, 2);
       },
       QORVEL_HEADERCORRUPT, {"Invalid field type INTEGER in index Sys Text"},
       {},
       [&](auto&) {
         // The integer field is taken out of the key and the memo stays, so the text index
         // survives with one field.
         EXPECT_EQ(Index->GetIndexDefinition(31).KeyFields[1], 0);
         EXPECT_EQ(Index->GetIndexDefinition(31).KeyFieldCount, 1);
       },
       true,
       {"Invalid field type INTEGER in index Sys Text" + FieldRemoved,
        "Invalid key field count of 2 for index Sys Text" + Fixed}},

      {"free block past the end", [&](auto&) { Poke<int32_t>(".blb", 25, 3); }, QORVEL_HEADERCORRUPT,
       {"Invalid free BLOB block pointer in header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Blob->FHeader.NextFreeBlock, 0); }},
      {"stray bytes after the last block", [&](auto&) { Resize(".blb", BlobFileSize + 10); }, 0,
       {"BLOB blocks not aligned on even block size boundaries"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Blob->GetSize(), BlobFileSize); }},
      {"BLOB block count", [&](auto&) { Poke<int32_t>(".blb", 29, 2); }, 0,
       {"Physical BLOB block count not correct"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Blob->GetNextEndingBlock(), 3); }},
      // A BLOB file of its header alone holds no block to be free.
      {"free block in an empty BLOB file",
       [&](auto&) {
         // A file of 512 bytes has a correct ending block of 1, so the count raises no finding and
         // only the free pointer is wrong.
         Resize(".blb", 512);
         Poke<int32_t>(".blb", 29, 1);
         Poke<int32_t>(".blb", 25, 1);
       },
       QORVEL_HEADERCORRUPT, {"Invalid free BLOB block pointer in header"}, {Fixed},
       [&](auto&) { EXPECT_EQ(Blob->FHeader.NextFreeBlock, 0); }},
  };
  int Number = 0;
  for (const TDamageCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    // A base name of its own for each case keeps the files of earlier cases out of the way.
    FBase = "t" + std::to_string(++Number);
    CreateTable(FBase);
    C.Damage(*this);
    OpenAll();
    EXPECT_EQ(CheckAll(), C.CheckError);
    // A failed check closes the table (it may have resized fields).
    CloseAll();
    // Reading the files anew gives the repair the damaged bytes as stored, not what the check left
    // in memory.
    OpenAll();

    TLogCursor Verify;
    const TSnapshot Before = Snapshot();
    // True only for a case without lines; a finding must make the result false even though nothing
    // is changed.
    EXPECT_EQ(RepairAll(Verify, true), C.Lines.empty());
    EXPECT_EQ(Verify.Lines, C.Lines);
    EXPECT_TRUE(Snapshot() == Before) << "verify mode changed the table";

    // An explicit list wins. Otherwise the first lines get their endings, and lines beyond the
    // last ending are not expected at all.
    std::vector<std::string> Expected = C.RepairLines;
    if (Expected.empty())
      for (size_t I = 0; I < C.Endings.size(); ++I) Expected.push_back(C.Lines[I] + C.Endings[I]);
    TLogCursor Repair;
    EXPECT_EQ(RepairAll(Repair, false), Expected.empty());
    EXPECT_EQ(Repair.Lines, Expected);
    // Holds for each case, whether or not the free record pointer was the damage.
    EXPECT_EQ(Data->FHeader.NextFreeRecord, 0);
    FlushAll();
    CloseAll();

    OpenAll();
    if (C.Repaired) C.Repaired(*this);
    if (C.SoundAfterRepair) {
      EXPECT_EQ(CheckAll(), 0);
      TLogCursor Again;
      // A second run in verify mode must find nothing, which shows that no fix left or caused
      // another finding.
      EXPECT_TRUE(RepairAll(Again, true));
      EXPECT_EQ(Again.Lines, std::vector<std::string>{});
    }
    CloseAll();
  }
}

// A sound table passes both guards; the repair still clears the free-record
// chain, which the table repair rebuilds while it walks the records.
TEST_F(THeaderRepairTest, SoundTableRepairClearsTheFreeChain) {
  FBase = "sound";
  CreateTable(FBase);
  // Record 2 exists, so this is a valid start of the free chain and not a finding.
  Poke(".dat", 25, int32_t{2});
  OpenAll();
  EXPECT_EQ(CheckAll(), 0);
  TLogCursor Cursor;
  EXPECT_TRUE(RepairAll(Cursor, true));
  EXPECT_EQ(Data->GetNextFreeRecordNumber(), 2);
  // Clearing the chain is not a finding: the result is true and nothing is logged, yet the header
  // has changed.
  EXPECT_TRUE(RepairAll(Cursor, false));
  EXPECT_EQ(Cursor.Lines, std::vector<std::string>{});
  EXPECT_EQ(Data->FHeader.NextFreeRecord, 0);
  // Fields and indexes are marked as changed even without a finding, so a flush after a repair
  // writes them.
  EXPECT_TRUE(Data->FieldsAreDirty());
  EXPECT_TRUE(Index->IndexesAreDirty());
  // Without a cursor the findings are only counted.
  CloseAll();
  // The table has three records and so a correct value of 4; 9 gives one finding to count.
  Poke(".dat", 29, int32_t{9});
  OpenAll();
  EXPECT_FALSE(Data->RepairHeader(nullptr, true));
}

// The repair renames fields until no two names are equal, and never to a
// name that the check refuses.
TEST_F(THeaderRepairTest, RenamedFieldsPassTheCheck) {
  FBase = "names";
  CreateTable(FBase);
  PokeName(".dat", FieldAt(1) + FieldNameAt, "_1Name");
  // The leading digit calls for an underscore, but _1Name is already field 1, so the result must
  // be _1Name_2. Field 3 differs from both and keeps its name.
  PokeName(".dat", FieldAt(2) + FieldNameAt, "1Name");
  PokeName(".dat", FieldAt(3) + FieldNameAt, "name");
  PokeName(".dat", FieldAt(4) + FieldNameAt, "");
  OpenAll();
  TLogCursor Cursor;
  EXPECT_FALSE(Data->RepairHeader(&Cursor, false));
  EXPECT_EQ(Cursor.Lines, (std::vector<std::string>{
                              "Invalid field name (first character) for field 1Name in table header, error fixed",
                              "Field # 2 renamed to _1Name_2",
                              "Invalid field name (blank) for field # 4 in table header, error fixed",
                          }));
  EXPECT_EQ(Field(2).FieldName.Str(), "_1Name_2");
  EXPECT_EQ(Field(4).FieldName.Str(), "Repaired_Fld4");
  // Only the data file was repaired; the index and BLOB headers are written back as they were
  // read.
  FlushAll();
  CloseAll();
  OpenAll();
  EXPECT_EQ(CheckAll(), 0);
}

}  // namespace
}  // namespace qorvel
