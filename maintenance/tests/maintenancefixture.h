// Tables for the optimize, copy and empty tests: the torture table (an
// integer with a unique index, a text with a non-unique one, a BLOB of
// every size) with some records deleted, what a user reads of a table
// (per record ID its values, BLOB and hash) and the folders a test
// inspects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/torturetable.h"
#include "engine/errors.h"
#include "foundation/records.h"

namespace qorvel {

class TMaintenanceTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    Private = Dir + "private/";
    std::filesystem::create_directories(Private);
    Session->SetPrivateDirectory(Private);
  }

  // The torture table of Rows records with every third of them deleted
  // through the record write path, so that its files hold free space.
  void CreateWornTable(const std::string& Name, int Rows) {
    CreateTortureTable(Db, Name, Rows);
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Name, true));
    for (int32_t ID = 3; ID <= Rows; ID += 3) ASSERT_TRUE(DeleteRow(*C, ID));
    AppendRow(*C, 1000, 1);
    C->CloseCursor(false);
  }

  // The torture table's structure enciphered with the password "secret",
  // which the session holds, and Rows records in a shuffled order whose
  // text ("Sealed" and the value) and BLOB ("SealedBlob" repeated, empty
  // for every fifth) carry words to look for in the files; every third
  // record deleted.
  void CreateSealedTable(const std::string& Name, int Rows) {
    Session->AddPassword("secret");
    TFieldDefinition Fields[3] = {IntField(), TextField(), MakeTableField(3, "Notes", QORVEL_BLOB, 8, BlobOffset)};
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1] = MakeIndex("ByID", {{1}}, true);
    Definitions[2] = MakeIndex("ByName", {{2}}, false, true);
    Definitions[TextIndexSlot] = TDataTable::DefaultTextIndexDefinition();
    Close(Db, Db->CreateDataTable(Name, 0, 1, 0, true, "secret", "sealed", 1024, BlockSize, 0, 3, Fields, 2,
                                  Definitions, false, false, false));
    std::unique_ptr<TDataCursor> C(NewCursor(Db, Name, true));
    for (int I = 0; I < Rows; ++I) {
      const int32_t ID = (I * 7) % Rows + 1;
      std::vector<uint8_t> B(TDataCursorTestPeer::RecordSize(*C), 0);
      WriteRow(B.data(), {false, ID, "Sealed" + std::to_string(ID)});
      std::string Value;
      for (int32_t K = 0; K < (ID % 5) * 150; ++K) Value += "SealedBlob";
      int32_t Size = 0;
      C->OpenBlob(BlobField, B.data(), 2, false, false, Size, false);
      if (!Value.empty())
        C->PutBlob(BlobField, B.data(), 0, reinterpret_cast<const uint8_t*>(Value.data()), int32_t(Value.size()),
                   false);
      Posted(*C, [&] { C->AppendRecord(B.data(), false, true, false, false, false); });
    }
    for (int32_t ID = 3; ID <= Rows; ID += 3) ASSERT_TRUE(DeleteRow(*C, ID));
    C->CloseCursor(false);
  }
  // Whether any file of table Name in Folder holds Text as plain bytes.
  static bool FilesHoldText(const std::string& Folder, const std::string& Name, const std::string& Text) {
    for (const char* E : {".dat", ".idx", ".blb"})
      if (ReadWholeFile(Folder + Name + E).find(Text) != std::string::npos) return true;
    return false;
  }
  // Whether a verify of the closed table finds nothing wrong.
  static bool Verifies(TDataDirectory* Database, const std::string& Name) {
    TDataCursor C(Database, false);
    C.SetTableName(Name);
    TDataCursorTestPeer::Exclusive(C) = true;
    return C.RepairTable(true, false, false, false, false, false);
  }

  struct TSeen {
    int32_t Value;
    std::string Text;
    std::vector<uint8_t> Blob;
    TMD5Digest Hash;
    bool operator==(const TSeen& O) const {
      return Value == O.Value && Text == O.Text && Blob == O.Blob && std::memcmp(&Hash, &O.Hash, sizeof(Hash)) == 0;
    }
  };
  // Per record ID what a reader sees, and the values in physical order.
  struct TContents {
    std::map<int32_t, TSeen> ByID;
    std::vector<int32_t> Physical;
    int32_t LastRecordID = 0;
    int32_t LastAutoInc = 0;
  };
  TContents Contents(TDataDirectory* Database, const std::string& Name) {
    TContents Out;
    std::unique_ptr<TDataCursor> C(NewCursor(Database, Name, true));
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
    C->SetIndexPos(PhysicalIndexPos);
    C->SetToBegin();
    while (C->GetNextRecord(Rec.data()) == 0) {
      Out.Physical.push_back(IntOf(Rec.data()));
      Out.ByID[TDataCursor::GetRecordID(Rec.data())] = {IntOf(Rec.data()), TextOf(Rec.data()), ReadBlob(*C, Rec),
                                                        TDataCursor::GetRecordHash(Rec.data())};
    }
    Out.LastRecordID = C->GetLastRecordID();
    Out.LastAutoInc = C->GetLastAutoIncID();
    C->CloseCursor(false);
    return Out;
  }

  // A closed cursor on the table as optimize wants it.
  std::unique_ptr<TDataCursor> ClosedCursor(TDataDirectory* Database, const std::string& Name,
                                            bool Exclusive = true) {
    auto C = std::make_unique<TDataCursor>(Database, false);
    C->SetTableName(Name);
    TDataCursorTestPeer::Exclusive(*C) = Exclusive;
    return C;
  }

  static int64_t FileSize(const std::string& Path) {
    std::error_code Error;
    const auto Size = std::filesystem::file_size(Path, Error);
    return Error ? -1 : int64_t(Size);
  }
  static bool Exists(const std::string& Path) { return std::filesystem::exists(Path); }
  // The names of the files in Folder, sorted.
  static std::vector<std::string> FilesIn(const std::string& Folder) {
    std::vector<std::string> Names;
    for (const auto& E : std::filesystem::directory_iterator(Folder))
      if (E.is_regular_file()) Names.push_back(E.path().filename().string());
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  // What the scratch database holds beside its lock file.
  std::vector<std::string> ScratchFiles() const {
    std::vector<std::string> Names = FilesIn(Private);
    std::erase(Names, std::string("qorvel.lck"));
    return Names;
  }

  std::string Private;
};

}  // namespace qorvel
