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
