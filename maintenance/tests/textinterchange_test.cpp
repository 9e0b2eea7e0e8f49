// Delimited text export and import: round trips over every field type and
// both header forms, the import's reading rules and errors (also across the
// 64 KB pieces it reads), the export's replacement of an existing file, and
// the confinement of file names that reach a server's engine session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cursor/tests/torturetable.h"
#include "cursor/tests/typedtable.h"
#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/errors.h"
#include "foundation/faultinjection.h"
#include "foundation/rights.h"
#include "foundation/numbers.h"
#include "foundation/platform.h"

namespace qorvel {
namespace {

namespace fs = std::filesystem;

// The error's code and message of F (0 and "" when it succeeds).
std::pair<uint16_t, std::string> Failure(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return {E.ErrorCode, E.what()};
  }
  return {0, ""};
}

class TextInterchangeTest : public TTypedTableTest {
protected:
  void TearDown() override {
    DataEngine()->FIsServer = false;
    Session->SetGetRightsCallback(nullptr, nullptr);
    Session->SetCheckRightsCallback(nullptr, nullptr);
    TTypedTableTest::TearDown();
  }

  // One field of each kind a file carries.
  void CreateMixed(const std::string& Name) {
    TFieldDefinition Price = Field("Price", QORVEL_BCD, 34);
    Price.Decimals = Price.DataDecimals = 2;
    CreateTyped(Name, {Field("Name", QORVEL_STRING, 31), Field("Born", QORVEL_DATE, 4), Field("At", QORVEL_TIME, 4),
                       Field("Stamp", QORVEL_TIMESTAMP, 8), Field("Amount", QORVEL_FLOAT, 8), Price,
                       Field("Qty", QORVEL_INTEGER, 4), Field("Small", QORVEL_SMALLINT, 2),
                       Field("Flag", QORVEL_BOOLEAN, 2), Field("Big", QORVEL_LARGEINT, 8),
                       Field("Notes", QORVEL_BLOB, 8)});
  }

  struct TMixedRow {
    std::optional<std::string> Name;
    std::optional<int32_t> Day, MSecs;
    std::optional<double> Stamp, Amount;
    std::optional<Currency> Price;
    std::optional<int32_t> Qty;
    std::optional<int16_t> Small;
    std::optional<bool> Flag;
    std::optional<int64_t> Big;
  };
  template <typename T>
  static void Put(TDataCursor& C, uint16_t Field, uint8_t* Rec, const std::optional<T>& V) {
    if (V) C.PutField(Field, Rec, &*V, false, false);
  }
  void AppendMixed(TDataCursor& C, const TMixedRow& R) {
    std::vector<uint8_t> Rec(C.RecordSize());
    C.InitRecord(Rec.data());
    if (R.Name) C.PutField(1, Rec.data(), R.Name->c_str(), false, false);
    Put(C, 2, Rec.data(), R.Day);
    Put(C, 3, Rec.data(), R.MSecs);
    Put(C, 4, Rec.data(), R.Stamp);
    Put(C, 5, Rec.data(), R.Amount);
    if (R.Price) {
      TBcd B = CurrToTBCD(*R.Price, 2);
      C.PutField(6, Rec.data(), &B, false, false);
    }
    Put(C, 7, Rec.data(), R.Qty);
    if (R.Small) C.PutField(8, Rec.data(), &*R.Small, false, false);
    if (R.Flag) {
      const uint16_t B = *R.Flag ? 1 : 0;
      C.PutField(9, Rec.data(), &B, false, false);
    }
    Put(C, 10, Rec.data(), R.Big);
    // A BLOB value, which the file never carries.
    int32_t Size = 0;
    C.OpenBlob(11, Rec.data(), 2, false, false, Size, false);
    C.PutBlob(11, Rec.data(), 0, "blob", 4, false);
    C.AppendRecord(Rec.data(), true, true, false, false, false);
    C.FreeAllBlobs(true, false);
  }

  // Per record, per field: the null flag and the value bytes; BLOB fields
  // by their null flag alone.
  static std::vector<std::vector<std::vector<uint8_t>>> Values(TDataCursor& C) {
    std::vector<std::vector<std::vector<uint8_t>>> All;
    std::vector<uint8_t> Rec(C.RecordSize());
    C.SetToBegin();
    while (C.GetNextRecord(Rec.data()) == 0) {
      std::vector<std::vector<uint8_t>> Row;
      for (uint16_t F = 1; F <= C.FieldCount(); ++F) {
        const TFieldDefinition* D = C.GetFieldDefinition(F);
        const uint8_t* At = Rec.data() + D->Offset;
        if (D->DataType == QORVEL_BLOB)
          Row.push_back({At[0]});
        else
          Row.emplace_back(At, At + 1 + D->DataSize);
      }
      All.push_back(Row);
    }
    return All;
  }

  static std::vector<TFieldDefinition*> AllFields(TDataCursor& C) {
    std::vector<TFieldDefinition*> Fields;
    for (uint16_t F = 1; F <= C.FieldCount(); ++F) Fields.push_back(C.GetFieldDefinition(F));
    return Fields;
  }

  int32_t Export(TDataCursor& C, const std::string& File, char Delimiter = ',', const std::string& Df = "dd/mm/yyyy",
                 const std::string& Tf = "hh:mm:ss.zzz", char Separator = '.', bool Header = false) {
    std::vector<TFieldDefinition*> Fields = AllFields(C);
    return C.ExportTable(File, Delimiter, uint16_t(Fields.size()), Fields.data(), Df, Tf, Separator, Header, false);
  }
  int32_t Import(TDataCursor& C, const std::string& File, char Delimiter = ',', const std::string& Df = "dd/mm/yyyy",
                 const std::string& Tf = "hh:mm:ss.zzz", char Separator = '.') {
    std::vector<TFieldDefinition*> Fields = AllFields(C);
    uint16_t Count = uint16_t(Fields.size());
    return C.ImportTable(File, Delimiter, Count, Fields.data(), Df, Tf, Separator, false, false);
  }

  static std::vector<std::string> FilesIn(const std::string& Folder) {
    std::vector<std::string> Names;
    for (const auto& E : fs::directory_iterator(Folder)) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  // The two-field table (ID integer, Name string of 10) with a unique ID.
  std::unique_ptr<TDataCursor> SmallTable(const std::string& Name) {
    const TIndexDefinition Primary = MakeIndex("", {{1}}, true);
    CreateTable(Db, Name, {}, &Primary);
    return std::unique_ptr<TDataCursor>(NewCursor(Db, Name));
  }
  static std::vector<std::pair<int32_t, std::string>> Rows(TDataCursor& C) {
    std::vector<std::pair<int32_t, std::string>> Out;
    std::vector<uint8_t> Rec(C.RecordSize());
    C.SetToBegin();
    while (C.GetNextRecord(Rec.data()) == 0) {
      int32_t ID = 0;
      std::memcpy(&ID, Rec.data() + IntOffset + 1, 4);
      Out.emplace_back(Rec[IntOffset] != 0 ? ID : -1, reinterpret_cast<const char*>(Rec.data() + TextOffset + 1));
    }
    return Out;
  }
  int32_t ImportSmall(TDataCursor& C, const std::string& Text) {
    WriteWholeFile(Dir + "in.txt", Text);
    return Import(C, Dir + "in.txt");
  }

  const std::vector<TMixedRow> MixedRows = {
      {"plain", 738000, 3723004, 738000 * 86400000.0 + 45296789, 1.5, 123400, 42, -7, true, 1234567890123LL},
      {"say \"hi\", ok", 1, 0, 1 * 86400000.0, -0.25, -5000, -1, 32767, false, -9},
      {"it's; a \"\"test\"\"", 693594, 86399999, 693594 * 86400000.0, 1e10, 0, 0, 0, false, 0},
      {},  // every field null
      {std::nullopt, std::nullopt, 1000, std::nullopt, std::nullopt, 10000, 7, std::nullopt, std::nullopt, std::nullopt},
  };
};

TEST_F(TextInterchangeTest, ExportThenImportGivesTheSameRecordsForEveryType) {
  struct TCase {
    char Delimiter;
    const char* DateFormat;
    const char* TimeFormat;
    char Separator;
    bool Header;
  } Cases[] = {
      {',', "dd/mm/yyyy", "hh:mm:ss.zzz", '.', false},
      {';', "yyyy-mm-dd", "hh:mm:ss.zzz", ',', true},
      {'\t', "mm/dd/yyyy", "hh:mm:ss.zzz am/pm", '.', true},
  };
  CreateMixed("source");
  std::unique_ptr<TDataCursor> Source(NewCursor(Db, "source"));
  for (const TMixedRow& R : MixedRows) AppendMixed(*Source, R);
  const auto Expected = Values(*Source);
  int N = 0;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.DateFormat);
    const std::string Table = "target" + std::to_string(N++);
    CreateMixed(Table);
    std::unique_ptr<TDataCursor> Target(NewCursor(Db, Table));
    const std::string File = Dir + Table + ".txt";
    EXPECT_EQ(Export(*Source, File, C.Delimiter, C.DateFormat, C.TimeFormat, C.Separator, C.Header), 5);
    uint16_t Count = 0;
    std::vector<TFieldDefinition*> Fields(MaxCursorFields, nullptr);
    if (C.Header) {
      EXPECT_EQ(Target->ImportTable(File, C.Delimiter, Count, Fields.data(), C.DateFormat, C.TimeFormat, C.Separator,
                                    true, false),
                5);
      EXPECT_EQ(Count, 11);
      EXPECT_EQ(Fields[0], nullptr);  // the header's definitions are gone again
    } else {
      EXPECT_EQ(Import(*Target, File, C.Delimiter, C.DateFormat, C.TimeFormat, C.Separator), 5);
    }
    auto Got = Values(*Target);
    // BLOB fields come back null.
    auto Want = Expected;
    for (auto& Row : Want) Row[10] = {0};
    EXPECT_EQ(Got, Want);
  }
}

TEST_F(TextInterchangeTest, ExportWritesQuotedStringsAndEmptyNulls) {
  std::unique_ptr<TDataCursor> C = SmallTable("small");
  EXPECT_EQ(ImportSmall(*C, "1,\"say \"\"hi\"\", ok\"\r\n2\r\n"), 2);
  const std::string File = Dir + "out.txt";
  std::vector<TFieldDefinition*> Fields = AllFields(*C);
  EXPECT_EQ(C->ExportTable(File, ',', 2, Fields.data(), "", "", '.', true, false), 2);
  // The string field holds ten characters, its trailing blanks dropped.
  EXPECT_EQ(ReadWholeFile(File), "ID,Name\r\n1,\"say \"\"hi\"\",\"\r\n2,\r\n");
  EXPECT_EQ(Rows(*C)[0].second, "say \"hi\",");
}

TEST_F(TextInterchangeTest, ImportReadsLinesByTheFormatsRules) {
  struct TCase {
    std::string Text;
    int32_t Imported;
    std::vector<std::pair<int32_t, std::string>> Rows;
  } Cases[] = {
      {"", 0, {}},
      {"1,a\r\n2,b", 2, {{1, "a"}, {2, "b"}}},                    // last line without CR LF
      {"1,a\r\n\r\n2,b\r\n", 2, {{1, "a"}, {2, "b"}}},            // an empty line appends nothing
      {"1,a,,\r\n", 1, {{1, "a"}}},                               // trailing delimiters
      {"  3,'x''y'\r\n", 1, {{3, "x'y"}}},                       // blanks before a value, single quotes
      {",b\r\n4\r\n", 2, {{-1, "b"}, {4, ""}}},                   // missing values stay at their defaults
      {"5,it''s \"\"odd\"\"\r\n", 1, {{5, "it's \"odd\""}}},      // doubled quotes of plain text
      {std::string(600, '0') + "7,cut\r\n", 1, {{0, "cut"}}},  // values cut to 512 characters
  };
  int N = 0;
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Text.substr(0, 40));
    std::unique_ptr<TDataCursor> C = SmallTable("rules" + std::to_string(N++));
    EXPECT_EQ(ImportSmall(*C, T.Text), T.Imported);
    EXPECT_EQ(Rows(*C), T.Rows);
  }
}

TEST_F(TextInterchangeTest, ImportRaisesTheTokenizersErrors) {
  struct TCase {
    std::string Text;
    uint16_t Code;
    const char* Message;
  } Cases[] = {
      {"1,a,3\r\n", QORVEL_IMPORTERROR, "Invalid number of fields in import data"},
      {"x,a\r\n", QORVEL_IMPORTERROR, "Invalid expression x found  in import data"},
      {"1,'open\r\n", QORVEL_IMPORTERROR, "Expected ' but instead found"},
      {"1,'open", QORVEL_IMPORTERROR, "Expected ' but instead found"},
      {"1,a\r2,b\r\n", QORVEL_IMPORTERROR, "but instead found"},
      {std::string("1,a\r\n2,b\0c\r\n", 12), QORVEL_IMPORTERROR, "Invalid expression"},
      {"1,a\r\n1,b\r\n", QORVEL_KEYVIOL, ""},  // the write path's own errors pass through
  };
  int N = 0;
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Text);
    std::unique_ptr<TDataCursor> C = SmallTable("errors" + std::to_string(N++));
    auto [Code, Message] = Failure([&] { ImportSmall(*C, T.Text); });
    EXPECT_EQ(Code, T.Code);
    EXPECT_NE(Message.find(T.Message), std::string::npos) << Message;
  }
  std::unique_ptr<TDataCursor> C = SmallTable("nofields");
  uint16_t Count = 0;
  WriteWholeFile(Dir + "in.txt", "1,a\r\n");
  auto [Code, Message] = Failure([&] { C->ImportTable(Dir + "in.txt", ',', Count, nullptr, "", "", '.', false, false); });
  EXPECT_EQ(Code, QORVEL_IMPORTERROR);
  EXPECT_NE(Message.find("No fields specified"), std::string::npos) << Message;
  EXPECT_EQ(Failure([&] { C->ImportTable(Dir + "in.txt", ',', Count, nullptr, "", "", '.', true, false); }).first,
            QORVEL_OUTOFRANGE);  // "1" names no field
  std::vector<TFieldDefinition*> Fields = AllFields(*C);
  EXPECT_EQ(Failure([&] { C->ExportTable(Dir + "x.txt", ',', 0, Fields.data(), "", "", '.', false, false); }).first,
            QORVEL_EXPORTERROR);
}

// The file is read in 64 KB pieces: lines that straddle two pieces are
// read whole, the line count of an error goes on across pieces, and a line
// that does not fit into one piece is refused.
TEST_F(TextInterchangeTest, ImportReadsAcrossPieces) {
  std::string Text;
  for (int I = 1; I <= 10000; ++I) Text += std::to_string(I) + ",name" + std::to_string(I % 1000) + "\r\n";
  ASSERT_GT(Text.size(), 2u * 65536);
  std::unique_ptr<TDataCursor> C = SmallTable("many");
  EXPECT_EQ(ImportSmall(*C, Text), 10000);
  const auto Got = Rows(*C);
  ASSERT_EQ(Got.size(), 10000u);
  EXPECT_EQ(Got[1234], std::make_pair(1235, std::string("name235")));

  std::string Bad = Text.substr(0, Text.find("9000,"));
  Bad += "9000,a,b\r\n";
  std::unique_ptr<TDataCursor> D = SmallTable("badline");
  try {
    ImportSmall(*D, Bad);
    ADD_FAILURE() << "no error";
  } catch (const EQORVELEngineError& E) {
    EXPECT_EQ(E.ErrorCode, QORVEL_IMPORTERROR);
    EXPECT_EQ(E.ErrorLine, 9000);
  }
  EXPECT_EQ(D->GetRecordCount(), 8999);  // the records before the error stay

  std::unique_ptr<TDataCursor> E = SmallTable("longline");
  EXPECT_EQ(Failure([&] { ImportSmall(*E, "1,a\r\n2," + std::string(70000, 'x') + "\r\n"); }).first,
            QORVEL_IMPORTERROR);
}

TEST_F(TextInterchangeTest, ImportReportsProgressToOneHundred) {
  std::vector<uint16_t> Seen;
  std::unique_ptr<TDataCursor> C = SmallTable("progress");
  C->SetProgressCallback(&Seen, [](void* D, uint16_t P) { static_cast<std::vector<uint16_t>*>(D)->push_back(P); });
  EXPECT_EQ(ImportSmall(*C, ""), 0);
  EXPECT_EQ(Seen, std::vector<uint16_t>{100});
  Seen.clear();
  EXPECT_EQ(Export(*C, Dir + "empty.txt"), 0);
  EXPECT_EQ(Seen, std::vector<uint16_t>{100});
  EXPECT_EQ(ReadWholeFile(Dir + "empty.txt"), "");
}

// An export over an existing file builds the new one beside it: a failure
// part-way leaves the old file as it was and no temporary file behind.
TEST_F(TextInterchangeTest, FailedExportLeavesTheOldFileWhole) {
  std::unique_ptr<TDataCursor> C = SmallTable("big");
  std::string Text;
  for (int I = 1; I <= 5000; ++I) Text += std::to_string(I) + ",abcdefghij\r\n";
  ASSERT_GT(Text.size(), 65536u);
  ASSERT_EQ(ImportSmall(*C, Text), 5000);
  fs::create_directories(Dir + "out");
  const std::string File = Dir + "out/old.txt";
  WriteWholeFile(File, "old contents\r\n");
  for (TSysCallKind Kind : {TSysCallKind::Write, TSysCallKind::Sync, TSysCallKind::Rename}) {
    TFaultInjector Faults;
    Faults.FailNth(Kind, Kind == TSysCallKind::Write ? 2 : 1, ENOSPC);
    EXPECT_NE(Failure([&] { Export(*C, File); }).first, 0);
  }
  EXPECT_EQ(ReadWholeFile(File), "old contents\r\n");
  EXPECT_EQ(FilesIn(Dir + "out"), std::vector<std::string>{"old.txt"});
  EXPECT_EQ(Export(*C, File), 5000);
  EXPECT_EQ(ReadWholeFile(File).size(), Text.size() + 5000 * 2);
  EXPECT_EQ(FilesIn(Dir + "out"), std::vector<std::string>{"old.txt"});
}

// A server's engine session takes file names from clients: only files in
// the database's folder, reached without links leading out of it, and only
// with the rights the operation needs.
TEST_F(TextInterchangeTest, ServerSessionConfinesFilesToTheDatabaseFolder) {
  std::unique_ptr<TDataCursor> C = SmallTable("served");
  ASSERT_EQ(ImportSmall(*C, "1,a\r\n"), 1);
  const std::string Outside = fs::path(Dir).parent_path().parent_path().string() + "/outside-" +
                              std::to_string(OSGetProcessID()) + "/";
  fs::create_directories(Outside);
  WriteWholeFile(Outside + "secret.txt", "9,z\r\n");
  fs::create_directories(Dir + "sub");
  fs::create_symlink(Outside + "secret.txt", Dir + "link.txt");
  fs::create_directory_symlink(Outside, Dir + "away");
  WriteWholeFile(Dir + "sub/in.txt", "2,b\r\n");

  static int32_t Rights = 0;
  Rights = -1;
  Session->SetGetRightsCallback(nullptr, [](void*, const std::string&, uint32_t& R) { R = uint32_t(Rights); });
  DataEngine()->FIsServer = true;

  struct TCase {
    std::string Name;
    bool Export;
    uint16_t Code;
  } Cases[] = {
      {Outside + "x.txt", true, QORVEL_OSEACCES},   // absolute
      {"../x.txt", true, QORVEL_OSEACCES},
      {"sub/../../x.txt", false, QORVEL_OSEACCES},
      {"away/secret.txt", false, QORVEL_OSEACCES},  // a folder link that leads out
      {"away/new.txt", true, QORVEL_OSEACCES},
      {"link.txt", false, QORVEL_OSEACCES},          // the last part is never followed
      {"nofolder/x.txt", true, QORVEL_OSENOENT},
      {"sub\\in.txt", false, 0},
      {"sub/out.txt", true, 0},
  };
  for (const TCase& T : Cases) {
    SCOPED_TRACE(T.Name);
    uint16_t Count = 2;
    std::vector<TFieldDefinition*> Fields = AllFields(*C);
    auto Run = [&] {
      if (T.Export)
        C->ExportTable(T.Name, ',', 2, Fields.data(), "", "", '.', false, false);
      else
        C->ImportTable(T.Name, ',', Count, Fields.data(), "", "", '.', false, false);
    };
    EXPECT_EQ(Failure(Run).first, T.Code);
  }
  EXPECT_EQ(ReadWholeFile(Dir + "sub/out.txt"), "1,\"a\"\r\n2,\"b\"\r\n");
  // An export over a link replaces the link, never the file it names.
  std::vector<TFieldDefinition*> Fields = AllFields(*C);
  EXPECT_EQ(C->ExportTable("link.txt", ',', 2, Fields.data(), "", "", '.', false, false), 2);
  EXPECT_FALSE(fs::is_symlink(Dir + "link.txt"));
  EXPECT_EQ(ReadWholeFile(Outside + "secret.txt"), "9,z\r\n");

  // Export writes a file: reading the table is not enough. Import adds records.
  SetRight(Rights, 4, false);
  EXPECT_EQ(Failure([&] { C->ExportTable("sub/out.txt", ',', 2, Fields.data(), "", "", '.', false, false); }).first,
            QORVEL_REMOTENOTAUTH);
  Rights = -1;
  SetRight(Rights, 1, false);
  uint16_t Count = 2;
  EXPECT_EQ(Failure([&] { C->ImportTable("sub/in.txt", ',', Count, Fields.data(), "", "", '.', false, false); }).first,
            QORVEL_REMOTENOTAUTH);
  // The host's own check runs for each right the operation needs.
  static std::vector<uint8_t> Checked;
  Rights = -1;
  Session->SetCheckRightsCallback(nullptr, [](void*, TDataDirectory*, uint8_t R) { Checked.push_back(R); });
  C->ExportTable("sub/out.txt", ',', 2, Fields.data(), "", "", '.', false, false);
  EXPECT_EQ(Checked, (std::vector<uint8_t>{0, 4}));

  // Locally the caller's path stands.
  DataEngine()->FIsServer = false;
  EXPECT_EQ(C->ExportTable(Outside + "local.txt", ',', 2, Fields.data(), "", "", '.', false, false), 2);
  fs::remove_all(Outside);
}

}  // namespace
}  // namespace qorvel
