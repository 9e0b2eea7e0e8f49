// Table maintenance, interchange and record-clone requests, served by a
// real server to clients that work through the remote cursor: results are
// checked on the server's own files, callbacks where the client sees them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/platform.h"
#include "mainrequestfixture.h"
#include "maintenance/tests/oldtablewriter.h"

namespace qorvel::servertest {
namespace {

// What the client's callbacks saw, and how its data-lost callback answers.
struct TSeen {
  int Progress = 0;
  int Steps = 0;
  std::vector<std::string> Lines;
  std::vector<uint8_t> Losses;
  bool Continue = true;
  bool StopAsking = false;
};

void Watch(TDataCursor& C, TSeen& Seen) {
  C.SetProgressCallback(&Seen, [](void* S, uint16_t) { ++static_cast<TSeen*>(S)->Progress; });
  C.SetSteppedProgressCallback(&Seen, [](void* S, const std::string&, uint16_t) { ++static_cast<TSeen*>(S)->Steps; });
  C.SetLogCallback(&Seen, [](void* S, const std::string& Line) { static_cast<TSeen*>(S)->Lines.push_back(Line); });
  C.SetDataLostCallback(&Seen, [](void* S, uint8_t Cause, const std::string&, bool& Continue, bool& StopAsking) {
    auto& Me = *static_cast<TSeen*>(S);
    Me.Losses.push_back(Cause);
    Continue = Me.Continue;
    StopAsking = Me.StopAsking;
  });
}

TFieldDefinition Field(uint16_t Num, const char* Name, uint8_t Type, uint16_t Size, uint16_t Length = 0) {
  TFieldDefinition F;
  F.FieldNum = Num;
  F.FieldName = Name;
  F.DataType = Type;
  F.DataSize = Size;
  F.Length = Length;
  return F;
}

std::string ReadFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), {}};
}

struct TRow {
  int32_t ID;
  std::string Name;
  std::string Notes;
};

// A unique index over the name field.
TIndexDefinition ByName() {
  TIndexDefinition D;
  D.IndexName = "ByName";
  D.KeyUnique = 1;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = 2;
  return D;
}

// Besides the fixture's "nums", a table "items" (ID, a name of 10, a memo)
// of four rows, two of them with the same name. The server's engine runs as
// a server's, so that what it does with files on behalf of a client is
// confined as it is in production.
class MaintenanceRequestTest : public MainRequestTest {
protected:
  void SetUp() override {
    MainRequestTest::SetUp();
    if (HasFatalFailure()) return;
    TDataCursor C(LocalDirectory(), false);
    C.SetTableName("items");
    C.SetExclusive(true);
    TFieldDefinition Fields[3] = {Field(1, "ID", QORVEL_INTEGER, 4), Field(2, "Name", QORVEL_STRING, 11, 10),
                                  Field(3, "Notes", QORVEL_BLOB, 8)};
    Fields[2].SubType = QORVEL_MEMO;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    C.CreateTable(0, 1, 0, false, "", "items", 1024, 512, 0, nullptr, {}, {}, true, 3, Fields, 0, Indexes, true);
    std::vector<uint8_t> Record(C.RecordSize());
    for (const TRow& Row : Rows) {
      C.InitRecord(Record.data());
      C.PutField(1, Record.data(), &Row.ID, false, false);
      C.PutField(2, Record.data(), Row.Name.c_str(), false, false);
      if (!Row.Notes.empty()) {
        int32_t Size = 0;
        C.OpenBlob(3, Record.data(), 2, false, false, Size, false);
        C.PutBlob(3, Record.data(), 0, Row.Notes.data(), int32_t(Row.Notes.size()), false);
      }
      C.AppendRecord(Record.data(), false, true, false, false, false);
      C.FreeAllBlobs(true, false);
    }
    C.CloseCursor(false);
    DataEngine()->FIsServer = true;
  }
  void TearDown() override {
    // Only once the server has stopped: its connection threads ask the
    // engine whether it is a server's until they end.
    MainRequestTest::TearDown();
    DataEngine()->FIsServer = false;
  }

  TDataDirectory* LocalDirectory() {
    return static_cast<TDataDirectory*>(Local->OpenDataDirectory("local", Folder, false, false, true));
  }
  // Each record of the server's table in physical order: its ID and name.
  std::vector<std::string> ServerRows(const std::string& Table) {
    TDataCursor C(LocalDirectory(), false);
    C.SetTableName(Table);
    C.OpenCursor(false, false);
    std::vector<uint8_t> Record(C.RecordSize());
    std::vector<std::string> Out;
    C.SetIndexPos(PhysicalIndexPos);
    C.SetToBegin();
    while (C.GetNextRecord(Record.data()) == 0) {
      int32_t ID = 0;
      bool Blank = false;
      C.GetField(1, Record.data(), &ID, Blank, 4);
      std::string Text = std::to_string(ID);
      if (C.FieldCount() > 1 && C.GetFieldDefinitionByPos(2)->DataType == QORVEL_STRING) {
        std::vector<char> Name(C.GetFieldDefinitionByPos(2)->DataSize + 1u, 0);
        C.GetField(2, Record.data(), Name.data(), Blank, int32_t(Name.size()));
        Text += std::string(" ") + Name.data();
      }
      Out.push_back(Text);
    }
    C.CloseCursor(false);
    return Out;
  }
  // A remote cursor that names Table, closed, for the requests by name.
  static std::unique_ptr<TDataCursor> Named(TDataDirectory* D, const std::string& Table) {
    auto C = std::make_unique<TDataCursor>(D, false);
    C->SetTableName(Table);
    C->SetExclusive(true);
    return C;
  }
  static std::unique_ptr<TDataCursor> Opened(TDataDirectory* D, const std::string& Table, bool Exclusive = false) {
    std::unique_ptr<TDataCursor> C = Named(D, Table);
    C->SetExclusive(Exclusive);
    C->OpenCursor(false, false);
    return C;
  }
  // The structure of "items" with the name cut to Length characters.
  static void AlterItems(TDataCursor& C, uint16_t Length, bool AskDataLost) {
    TFieldDefinition Fields[3] = {Field(1, "ID", QORVEL_INTEGER, 4),
                                  Field(2, "Name", QORVEL_STRING, uint16_t(Length + 1), Length),
                                  Field(3, "Notes", QORVEL_BLOB, 8)};
    Fields[2].SubType = QORVEL_MEMO;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    C.AlterTable(0, 1, 0, false, "", "items", 1024, 512, -1, nullptr, {}, {}, true, true, AskDataLost, 3, Fields, 0,
                 Indexes);
  }
  bool InFolder(const std::string& Name) const { return std::filesystem::exists(Folder + Name); }

  const std::vector<TRow> Rows = {
      {1, "apple", "the first note"}, {2, "banana", ""}, {3, "cherry", "third"}, {4, "banana", ""}};
  const std::vector<std::string> ItemRows = {"1 apple", "2 banana", "3 cherry", "4 banana"};
};

TEST_F(MaintenanceRequestTest, AlterRelaysProgressAndOnlyTheClientsWordAcceptsALoss) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Named(D, "items");
  TSeen Seen;
  Watch(*C, Seen);
  // Unasked, the engine refuses to cut the names.
  EXPECT_EQ(EngineCode([&] { AlterItems(*C, 3, false); }), QORVEL_INVALIDFLDTYPE);
  EXPECT_TRUE(Seen.Losses.empty());
  EXPECT_EQ(ServerRows("items"), ItemRows);
  // Asked, the client's answer decides.
  Seen.Continue = false;
  EXPECT_EQ(EngineCode([&] { AlterItems(*C, 3, true); }), QORVEL_REMOTEUNKNOWN);
  EXPECT_EQ(Seen.Losses, std::vector<uint8_t>{dlFieldConversion});
  EXPECT_EQ(ServerRows("items"), ItemRows);
  Seen = {};
  Seen.StopAsking = true;
  AlterItems(*C, 3, true);
  EXPECT_EQ(Seen.Losses, std::vector<uint8_t>{dlFieldConversion}) << "asked once, then no more";
  EXPECT_GT(Seen.Progress, 0);
  EXPECT_EQ(ServerRows("items"), (std::vector<std::string>{"1 app", "2 ban", "3 che", "4 ban"}));
}

TEST_F(MaintenanceRequestTest, VerifyAndRepairReportTheirFindingsAsLogLines) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Named(D, "items");
  TSeen Seen;
  Watch(*C, Seen);
  EXPECT_TRUE(C->RepairTable(true, false, true, true, false, false));
  EXPECT_GT(Seen.Steps, 0);
  ASSERT_FALSE(Seen.Lines.empty());
  EXPECT_EQ(Seen.Lines.front().rfind("Verification of table items started at ", 0), 0u) << Seen.Lines.front();
  {
    // A wrong record count, written through a local cursor.
    TDataCursor Here(LocalDirectory(), false);
    Here.SetTableName("items");
    Here.SetExclusive(true);
    Here.OpenCursor(false, false);
    Here.WriteLockTable();
    Here.SetTotalRecordCount(9);
    Here.FlushBuffers(true, false, true, true, true);
    Here.WriteUnlockTable();
    Here.CloseCursor(false);
  }
  const auto Size = std::filesystem::file_size(Folder + "items.dat");
  const std::string Before = ReadFile(Folder + "items.dat");
  Seen = {};
  EXPECT_FALSE(C->RepairTable(true, false, false, true, false, false));
  EXPECT_EQ(Seen.Steps, 0) << "no stepped progress unasked";
  EXPECT_EQ(Seen.Lines.size(), 3u) << "start, the finding, end";
  EXPECT_EQ(ReadFile(Folder + "items.dat"), Before) << "a verify changes nothing";
  EXPECT_EQ(std::filesystem::file_size(Folder + "items.dat"), Size);
  Seen = {};
  EXPECT_FALSE(C->RepairTable(false, false, false, false, false, false));
  EXPECT_TRUE(Seen.Lines.empty()) << "no log unasked";
  EXPECT_TRUE(C->RepairTable(true, false, false, false, false, false));
}

TEST_F(MaintenanceRequestTest, UpgradeConvertsAnOldTableOfTheServer) {
  const TOldTable Old = TOldTableWriter(3, false).Write();
  TDataEngine* E = DataEngine();
  for (const auto& [Extension, Bytes] : {std::pair{E->FDataExtension, &Old.Data},
                                         std::pair{E->FIndexExtension, &Old.Index},
                                         std::pair{E->FBlobExtension, &Old.Blob}}) {
    std::ofstream Out(Folder + "old" + Extension, std::ios::binary);
    Out.write(reinterpret_cast<const char*>(Bytes->data()), std::streamsize(Bytes->size()));
  }
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Named(D, "old");
  TSeen Seen;
  Watch(*C, Seen);
  C->UpgradeTable(true, true);
  EXPECT_GT(Seen.Steps, 0);
  ASSERT_FALSE(Seen.Lines.empty());
  EXPECT_EQ(Seen.Lines.front().rfind("Upgrade of table old to version ", 0), 0u) << Seen.Lines.front();
  EXPECT_EQ(ServerRows("old"), (std::vector<std::string>{"10 alpha", "30 Gamma"}));
}

TEST_F(MaintenanceRequestTest, OptimizeAndCopyWorkOnTheServersFiles) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  {
    std::unique_ptr<TDataCursor> C = Named(D, "items");
    TSeen Seen;
    Watch(*C, Seen);
    C->OptimizeTable("", false, true);
    EXPECT_GT(Seen.Progress, 0);
  }
  EXPECT_EQ(ServerRows("items"), ItemRows);
  EXPECT_TRUE(InFolder("items" + DataEngine()->FDataBackupExtension)) << "the old files kept";

  std::unique_ptr<TDataCursor> C = Opened(D, "items");
  TSeen Seen;
  Watch(*C, Seen);
  C->CopyTable("", "copy", true, true, true);
  EXPECT_GT(Seen.Progress, 0);
  C->CopyTable("db", "shape", false, false, false);
  C.reset();
  EXPECT_EQ(ServerRows("copy"), ItemRows);
  EXPECT_TRUE(ServerRows("shape").empty());
  // A table name cannot lead out of the database: its path goes.
  std::unique_ptr<TDataCursor> Again = Opened(D, "items");
  Again->CopyTable("", "../escaped", false, false, true);
  EXPECT_TRUE(InFolder("escaped.dat"));
  EXPECT_FALSE(std::filesystem::exists(Dir + "escaped.dat"));
}

// Delimited text goes to and comes from files of the database's folder
// only, and needs the rights of what it does there.
TEST_F(MaintenanceRequestTest, ExportAndImportUseOnlyFilesOfTheDatabasesFolder) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Opened(D, "items");
  std::vector<TFieldDefinition*> Fields = {C->GetFieldDefinition(1), C->GetFieldDefinition(2)};
  TSeen Seen;
  Watch(*C, Seen);
  C->ExportTable("items.txt", ',', 2, Fields.data(), "", "", '.', true, true);
  EXPECT_GT(Seen.Progress, 0);
  EXPECT_EQ(ReadFile(Folder + "items.txt"),
            "ID,Name\r\n1,\"apple\"\r\n2,\"banana\"\r\n3,\"cherry\"\r\n4,\"banana\"\r\n");
  uint16_t Count = 0;
  std::vector<TFieldDefinition*> None(MaxCursorFields, nullptr);
  C->ImportTable("items.txt", ',', Count, None.data(), "", "", '.', true, false);
  EXPECT_EQ(C->GetRecordCount(), 8);
  EXPECT_EQ(ServerRows("items").size(), 8u);

  // Out of the folder: absolute names, "..", links that lead out.
  std::filesystem::create_directories(Dir + "outside");
  std::filesystem::create_symlink(Dir + "outside", Folder + "away");
  std::filesystem::create_symlink(Dir + "outside/target.txt", Folder + "pointer.txt");
  std::ofstream(Dir + "outside/target.txt") << "9,\"intruder\"\r\n";
  for (const std::string& Name : {Dir + "outside/abs.txt", std::string("../outside/up.txt"),
                                 std::string("sub/../../outside/deep.txt"), std::string("..\\outside\\back.txt"),
                                 std::string("away/linked.txt")}) {
    SCOPED_TRACE(Name);
    EXPECT_NE(EngineCode([&] { C->ExportTable(Name, ',', 2, Fields.data(), "", "", '.', false, false); }), 0);
  }
  // The last link is never followed either.
  for (const std::string& Name : {Dir + "outside/target.txt", std::string("../outside/target.txt"),
                                 std::string("away/target.txt"), std::string("pointer.txt")}) {
    SCOPED_TRACE(Name);
    uint16_t Two = 2;
    EXPECT_NE(EngineCode([&] { C->ImportTable(Name, ',', Two, Fields.data(), "", "", '.', false, false); }), 0);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Dir + "outside"), {}), 1);
  EXPECT_EQ(ServerRows("items").size(), 8u);
}

TEST_F(MaintenanceRequestTest, TheBinaryStreamTravelsWholeBothWays) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Opened(D, "items");
  void* Stream = nullptr;
  int32_t Size = 0;
  C->SaveToStream(Stream, Size, 0, false);
  ASSERT_GT(Size, 0);
  struct TFree {
    void*& Data;
    int32_t& Size;
    ~TFree() { ResizeBuffer(0, Data, Size, true); }
  } Free{Stream, Size};
  TSeen Seen;
  Watch(*C, Seen);
  C->LoadFromStream(Stream, Size, 0, true, false);
  EXPECT_GT(Seen.Progress, 0);
  EXPECT_EQ(C->GetRecordCount(), 8);
  std::vector<std::string> Twice = ItemRows;
  Twice.insert(Twice.end(), ItemRows.begin(), ItemRows.end());
  EXPECT_EQ(ServerRows("items"), Twice);
  // A damaged stream is refused with the loader's error.
  std::vector<uint8_t> Broken(static_cast<uint8_t*>(Stream), static_cast<uint8_t*>(Stream) + Size);
  Broken.resize(Broken.size() / 2);
  EXPECT_EQ(EngineCode([&] { C->LoadFromStream(Broken.data(), int32_t(Broken.size()), 0, false, false); }),
            QORVEL_LOADSTREAMERROR);
  EXPECT_EQ(ServerRows("items").size(), 8u);
}

// Changes of a cached copy as a stream: one that meets a record someone
// changed meanwhile goes to the client's cache-error callback, whose answer
// the server takes.
TEST_F(MaintenanceRequestTest, AChangeTheServerCannotApplyIsTheClientsToDecide) {
  auto Rename = [](TDataCursor& C, int32_t ID, const char* Name) {
    std::vector<uint8_t> Record(C.RecordSize());
    C.SetToBegin();
    int32_t Seen = 0;
    bool Blank = false;
    while (C.GetNextRecord(Record.data()) == 0 && (C.GetField(1, Record.data(), &Seen, Blank, 4), Seen != ID)) {
    }
    ASSERT_EQ(Seen, ID);
    ASSERT_EQ(C.GetCurrentRecord(Record.data(), true), 0);
    C.PutField(2, Record.data(), Name, false, false);
    C.ModifyRecord(Record.data(), true, false, false);
  };
  struct TFreed {
    void* Data = nullptr;
    int32_t Size = 0;
    ~TFreed() { ResizeBuffer(0, Data, Size, true); }
  } Changes;
  {
    TDataCursor Source(LocalDirectory(), false);
    Source.SetTableName("items");
    Source.OpenCursor(false, false);
    TDataCursor* Copy = Source.GetCachedUpdatesCursor();
    Rename(*Copy, 2, "blueberry");
    Rename(*Copy, 3, "cranberry");
    TDataCursor Other(LocalDirectory(), false);
    Other.SetTableName("items");
    Other.OpenCursor(false, false);
    Rename(Other, 3, "changed");
    Other.CloseCursor(false);
    Copy->SaveToStream(Changes.Data, Changes.Size, 2, false);
    Source.CloseCursor(false);
  }
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Opened(D, "items");
  struct TAsked {
    uint8_t Response = 0;
    int Calls = 0;
    uint8_t Operation = 9;
    bool Retrying = true;
    std::string OldName;
  } Asked;
  C->SetCacheErrorCallback(&Asked, [](void* Data, int32_t, uint16_t, uint8_t*, uint8_t* Old, const std::exception&,
                                      uint8_t Operation, bool Retrying, uint8_t& Response) {
    auto& A = *static_cast<TAsked*>(Data);
    ++A.Calls;
    A.Operation = Operation;
    A.Retrying = Retrying;
    A.OldName = reinterpret_cast<const char*>(Old) + 31;
    Response = A.Response;
  });
  // To fail: the change's own error, and nothing applied.
  EXPECT_EQ(EngineCode([&] { C->LoadFromStream(Changes.Data, Changes.Size, 2, false, true); }),
            QORVEL_KEYORRECDELETED);
  EXPECT_EQ(Asked.Calls, 1);
  EXPECT_EQ(Asked.Operation, 1);
  EXPECT_FALSE(Asked.Retrying);
  EXPECT_EQ(Asked.OldName, "changed");
  EXPECT_EQ(ServerRows("items"), (std::vector<std::string>{"1 apple", "2 banana", "3 changed", "4 banana"}));
  // Unasked, the same.
  Asked = {};
  EXPECT_EQ(EngineCode([&] { C->LoadFromStream(Changes.Data, Changes.Size, 2, false, false); }),
            QORVEL_KEYORRECDELETED);
  EXPECT_EQ(Asked.Calls, 0);
  // To skip it: the other change goes in.
  Asked.Response = 3;
  C->LoadFromStream(Changes.Data, Changes.Size, 2, false, true);
  EXPECT_EQ(Asked.Calls, 1);
  EXPECT_EQ(ServerRows("items"), (std::vector<std::string>{"1 apple", "2 blueberry", "3 changed", "4 banana"}));
}

// Each loss of an index build needs the client's word: unasked (or from a
// client too old to be asked) a duplicate stops the build with the key
// violation instead of deleting the record.
TEST_F(MaintenanceRequestTest, AnIndexBuildNeverDropsARecordWithoutTheClientsWord) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  TSeen Seen;
  // The build of the unique name index, on a cursor that holds the table
  // for it; the cursor's record and index counts after it.
  auto Build = [&](bool AskDataLost) {
    std::unique_ptr<TDataCursor> C = Opened(D, "items", true);
    Watch(*C, Seen);
    TIndexDefinition Index = ByName();
    const uint16_t Code = EngineCode([&] { C->AddSecondaryIndex(Index, false, true, AskDataLost); });
    return std::tuple{Code, C->GetRecordCount(), int(C->GetIndexCount())};
  };
  EXPECT_EQ(Build(false), std::tuple(QORVEL_KEYVIOL, 4, 0));
  EXPECT_TRUE(Seen.Losses.empty());
  EXPECT_EQ(ServerRows("items"), ItemRows);
  Seen.Continue = false;
  EXPECT_EQ(Build(true), std::tuple(QORVEL_REMOTEUNKNOWN, 4, 0));
  EXPECT_EQ(Seen.Losses, std::vector<uint8_t>{dlKeyViolation});
  EXPECT_EQ(ServerRows("items"), ItemRows);
  Seen = {};
  EXPECT_EQ(Build(true), std::tuple(uint16_t(0), 3, 1));
  EXPECT_EQ(Seen.Losses, std::vector<uint8_t>{dlKeyViolation});
  EXPECT_GT(Seen.Progress, 0);
  EXPECT_EQ(ServerRows("items"), (std::vector<std::string>{"1 apple", "2 banana", "3 cherry"}));
  // A primary index over the unique IDs loses nothing, and the client
  // reads in the order of the new index.
  std::unique_ptr<TDataCursor> C = Opened(D, "items", true);
  TIndexDefinition Primary;
  Primary.KeyUnique = 1;
  Primary.KeyFieldCount = 1;
  Primary.KeyFields[0] = 1;
  C->AddPrimaryIndex(Primary, false, false, true);
  EXPECT_EQ(C->GetRecordCount(), 3);
  C->SetIndexName("ByName");
  std::vector<uint8_t> Record(C->RecordSize());
  C->SetToEnd();
  ASSERT_EQ(C->GetPriorRecord(Record.data()), 0);
  std::vector<char> Name(12, 0);
  bool Blank = false;
  C->GetField(2, Record.data(), Name.data(), Blank, 12);
  EXPECT_STREQ(Name.data(), "cherry");
}

TEST_F(MaintenanceRequestTest, ACloneCarriesPrivateCopiesOfItsBlobs) {
  TDataSession& Client = LoggedIn();
  TDataDirectory* D = OpenRemote(Client);
  std::unique_ptr<TDataCursor> C = Opened(D, "items");
  std::vector<uint8_t> Record(C->RecordSize());
  C->SetToBegin();
  ASSERT_EQ(C->GetNextRecord(Record.data()), 0);
  std::vector<uint8_t> Clone(C->RecordSize());
  ASSERT_EQ(C->CloneCurrentRecord(Clone.data()), 0);
  std::vector<char> Name(12, 0);
  bool Blank = false;
  C->GetField(2, Clone.data(), Name.data(), Blank, 12);
  EXPECT_STREQ(Name.data(), "apple");
  int32_t Five = 5;
  C->PutField(1, Clone.data(), &Five, false, false);
  C->AppendRecord(Clone.data(), false, true, false, false, false);
  C->FreeAllBlobs(true, false);
  C.reset();
  // The new record has its own copy of the memo.
  TDataCursor Here(LocalDirectory(), false);
  Here.SetTableName("items");
  Here.OpenCursor(false, false);
  Here.SetToEnd();
  ASSERT_EQ(Here.GetPriorRecord(Record.data()), 0);
  int32_t ID = 0;
  Here.GetField(1, Record.data(), &ID, Blank, 4);
  EXPECT_EQ(ID, 5);
  int32_t Size = 0;
  Here.OpenBlob(3, Record.data(), 1, false, false, Size, false);
  std::string Notes(size_t(Size), '\0');
  int32_t Read = 0;
  Here.GetBlob(3, Record.data(), 0, Notes.data(), Size, Read, false);
  Here.FreeBlob(3, Record.data(), false, false);
  EXPECT_EQ(Notes, "the first note");
  Here.CloseCursor(false);
}

// A user with the read right only is refused every change of structure,
// content or files, and the table stays as it was.
TEST_F(MaintenanceRequestTest, EachRequestDemandsItsRight) {
  TDataSession& Client = LoggedIn("eve");
  TDataDirectory* D = OpenRemote(Client);
  std::vector<uint8_t> Stream;
  std::ofstream(Folder + "in.txt") << "7\r\n";
  // Each on a cursor of its own, closed again after.
  auto Open = [&](const std::function<void(TDataCursor&, TFieldDefinition**)>& Action) {
    return [=] {
      std::unique_ptr<TDataCursor> C = Opened(D, "items");
      TFieldDefinition* Fields[1] = {C->GetFieldDefinition(1)};
      Action(*C, Fields);
    };
  };
  const std::vector<std::pair<const char*, std::function<void()>>> Cases = {
      {"alter", [&] { AlterItems(*Named(D, "items"), 3, true); }},
      {"repair", [&] { Named(D, "items")->RepairTable(false, false, false, false, true, false); }},
      {"upgrade", [&] { Named(D, "items")->UpgradeTable(false, false); }},
      {"optimize", [&] { Named(D, "items")->OptimizeTable("", false, false); }},
      {"copy", Open([](TDataCursor& C, TFieldDefinition**) { C.CopyTable("", "copy", true, false, true); })},
      {"import", Open([](TDataCursor& C, TFieldDefinition** Fields) {
         uint16_t One = 1;
         C.ImportTable("in.txt", ',', One, Fields, "", "", '.', false, false);
       })},
      {"export", Open([](TDataCursor& C, TFieldDefinition** Fields) {
         C.ExportTable("out.txt", ',', 1, Fields, "", "", '.', false, false);
       })},
      {"load", Open([&Stream](TDataCursor& C, TFieldDefinition**) {
         void* Saved = nullptr;
         int32_t Size = 0;
         C.SaveToStream(Saved, Size, 0, false);
         Stream.assign(static_cast<uint8_t*>(Saved), static_cast<uint8_t*>(Saved) + Size);
         ResizeBuffer(0, Saved, Size, true);
         C.LoadFromStream(Stream.data(), int32_t(Stream.size()), 0, false, false);
       })},
  };
  for (const auto& [Name, Action] : Cases) {
    SCOPED_TRACE(Name);
    EXPECT_EQ(EngineCode(Action), QORVEL_REMOTENOTAUTH);
  }
  // An index needs a cursor that holds the table writable, which a user who
  // may insert gets; the build needs the create right still.
  {
    std::unique_ptr<TDataCursor> C = Opened(OpenRemote(LoggedIn("ann")), "items", true);
    TIndexDefinition Index = ByName();
    EXPECT_EQ(EngineCode([&] { C->AddSecondaryIndex(Index, false, false, true); }), QORVEL_REMOTENOTAUTH);
  }
  EXPECT_FALSE(Stream.empty()) << "saving the stream needs no right beyond reading";
  EXPECT_EQ(ServerRows("items"), ItemRows);
  EXPECT_FALSE(InFolder("copy.dat"));
  EXPECT_FALSE(InFolder("out.txt"));
  EXPECT_FALSE(InFolder("items" + DataEngine()->FDataBackupExtension));
}

// Older clients leave out the items that came later and get their former
// meaning, but no silent loss: one of version 4.34 copies the records, one
// of 4.24 (which cannot be asked about a loss) has a duplicate refused.
TEST_F(MaintenanceRequestTest, OlderClientsGetTheFormerMeaningOfLaterItems) {
  // A session of that version on the bare wire with "items" open; its
  // cursor's handle.
  auto OpenItems = [&](int64_t Version, bool Exclusive) {
    TDataSocket& S = BareSocket();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [&](TWireMessage& M) { PackHandshake(M, Version); }), 0);
    std::vector<uint8_t> Block(16, 0);
    Block[0] = 3;
    std::memcpy(&Block[1], "bob", 3);
    Block[4] = 6;
    std::memcpy(&Block[5], "secret", 6);
    TWireCipher Cipher;
    Cipher.Initialize("traffic");
    Cipher.Encrypt(Block.data(), 16);
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_LOGIN,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(16);
                         M.Pack(Block.data(), 16);
                       }),
              0);
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_OPENDATADIR,
                       [](TWireMessage& M) {
                         M.PackString("db");
                         M.PackBoolean(false);
                       }),
              0);
    const int32_t Database = BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_CREATECURSOR, [&](TWireMessage& M) { M.PackValue<int32_t>(Database); }),
              0);
    const int32_t Cursor = BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_OPENCURSOR,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Cursor);
                         M.PackString("items");
                         M.PackBoolean(Exclusive);
                         M.PackBoolean(false);
                       }),
              0);
    return Cursor;
  };
  int32_t Cursor = OpenItems(43400, false);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_COPYTABLE,
                     [&](TWireMessage& M) {
                       M.PackValue<int32_t>(Cursor);
                       M.PackString("");
                       M.PackString("copied");
                       M.PackBoolean(false);
                       M.PackBoolean(false);
                     }),
            0);
  EXPECT_EQ(ServerRows("copied"), ItemRows);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_CLOSECURSOR, [&](TWireMessage& M) { M.PackValue<int32_t>(Cursor); }),
            0);

  Cursor = OpenItems(42400, true);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_ADDSECONDARYINDEX,
                     [&](TWireMessage& M) {
                       M.PackValue<int32_t>(Cursor);
                       M.Pack(nullptr, 0);
                       M.PackBoolean(false);
                       M.PackBoolean(false);
                       uint8_t Bytes[sizeof(TIndexDefinition)];
                       StoreRecord(ByName(), Bytes);
                       M.Pack(Bytes, sizeof(Bytes));
                       M.PackBoolean(false);
                     }),
            QORVEL_KEYVIOL);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_CLOSECURSOR, [&](TWireMessage& M) { M.PackValue<int32_t>(Cursor); }),
            0);
  EXPECT_EQ(ServerRows("items"), ItemRows);

  // Before 4.17 the stream requests carry no mode (nor the load its
  // cache-error flag): the stream holds the records' values only.
  Cursor = OpenItems(41600, false);
  const auto Position = [&](TWireMessage& M) {
    M.PackValue<int32_t>(Cursor);
    M.Pack(nullptr, 0);
    M.PackBoolean(false);
    M.PackBoolean(false);
  };
  ASSERT_EQ(Exchange(*Bare, BareWire, REQUEST_SAVETOSTREAM,
                     [&](TWireMessage& M) {
                       Position(M);
                       M.PackBoolean(false);
                     }),
            0);
  const int32_t Size = BareWire.UnpackValue<int32_t>();
  ASSERT_GT(Size, 0);
  std::vector<uint8_t> Stream(static_cast<size_t>(Size));
  ASSERT_EQ(BareWire.Unpack(Stream.data(), Size), Size);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_LOADFROMSTREAM,
                     [&](TWireMessage& M) {
                       Position(M);
                       M.PackValue<int32_t>(Size);
                       M.Pack(Stream.data(), Size);
                       M.PackBoolean(false);
                     }),
            0);
  EXPECT_EQ(Exchange(*Bare, BareWire, REQUEST_CLOSECURSOR, [&](TWireMessage& M) { M.PackValue<int32_t>(Cursor); }),
            0);
  EXPECT_EQ(ServerRows("items").size(), 8u);
}

}  // namespace
}  // namespace qorvel::servertest
