// Tables for the dataset tests: "people" with ID (unique index "ByID"),
// Name (string of 10, case-insensitive index "ByName") and Notes (a memo),
// filled through an engine cursor, and table components bound by name to
// the database component "db" of the default session component, which
// wraps the test's engine database.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "components/database.h"
#include "components/session.h"
#include "components/table.h"
#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "host/dbconsts.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {

inline uint16_t EngineCode(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

inline std::string DatabaseMessage(const std::function<void()>& F) {
  try {
    F();
  } catch (const EDatabaseError& E) {
    return E.Message();
  }
  return "";
}

class TDataSetTest : public TDatabaseTest {
protected:
  void SetUp() override {
    WasInitialized = DataEngine()->FInitialized;
    TDatabaseTest::SetUp();
    Db = OpenDatabase(Session);
    ComponentSession = std::make_unique<TQORVELSession>();
    ComponentSession->SetHandle(Session);
    DbComponent = new TQORVELDatabase(ComponentSession.get());
    DbComponent->SetHandle(Db);
  }
  void TearDown() override {
    Tables.clear();
    ComponentSession.reset();
    TDatabaseTest::TearDown();
    // The engine started for the test reads as stopped again, so that the
    // engine component's tests that follow in this program may set it up.
    DataEngine()->FInitialized = WasInitialized;
  }
  bool WasInitialized = false;

  // One index over a field: an integer (4 bytes) or a string of 10 (11),
  // each with its null byte; a non-unique key carries the record number.
  static TIndexDefinition Index(const std::string& Name, uint16_t FieldNum, bool Unique, bool CaseInsensitive) {
    TIndexDefinition D;
    D.IndexName = Name;
    D.KeyUnique = Unique ? 1 : 0;
    D.KeyCaseInsensitive = CaseInsensitive ? 1 : 0;
    D.KeyFieldCount = 1;
    D.KeyFields[0] = FieldNum;
    D.KeySize = uint16_t((Unique ? 0 : 4) + (FieldNum == 1 ? 5 : 12));
    return D;
  }

  // Rows with IDs 1..Count (named "n" + ID % 10) in the given database.
  static void CreatePeople(TDataDirectory* Where, const std::string& Name, int Count) {
    TDataCursor C(Where, false);
    C.SetTableName(Name);
    C.SetExclusive(true);
    TFieldDefinition Fields[3] = {MakeTableField(1, "ID", QORVEL_INTEGER, 4, 0),
                                  MakeTableField(2, "Name", QORVEL_STRING, 11, 0),
                                  MakeTableField(3, "Notes", QORVEL_BLOB, 8, 0)};
    Fields[1].Length = 10;
    Fields[2].SubType = QORVEL_MEMO;
    std::vector<TIndexDefinition> Indexes(IndexSlotCount);
    Indexes[1] = Index("ByID", 1, true, false);
    Indexes[2] = Index("ByName", 2, false, true);
    C.CreateTable(0, 1, 0, false, "", "people", 1024, 512, 0, nullptr, {}, {}, true, 3, Fields, 2, Indexes, true);
    std::vector<uint8_t> Rec(C.RecordSize());
    for (int32_t I = 1; I <= Count; ++I) {
      C.InitRecord(Rec.data());
      C.PutField(1, Rec.data(), &I, false, false);
      const std::string Text = "n" + std::to_string(I % 10);
      C.PutField(2, Rec.data(), Text.c_str(), false, false);
      C.AppendRecord(Rec.data(), false, true, false, false, false);
    }
    C.CloseCursor(true);
  }

  TQORVELTable& NewTable(const std::string& Name = "people", const std::string& IndexName = "ByID",
                         TDataDirectory* Where = nullptr) {
    Tables.push_back(std::make_unique<TQORVELTable>());
    TQORVELTable& T = *Tables.back();
    if (Where != nullptr && Where != Db) T.SetDirectDatabase(Where);
    T.SetDatabaseName("db");
    T.SetTableName(Name);
    T.SetIndexName(IndexName);
    return T;
  }

  static std::vector<int32_t> WalkForward(TQORVELTable& T) {
    std::vector<int32_t> Ids;
    for (T.First(); !T.Eof(); T.Next()) Ids.push_back(T.FieldByName("ID")->AsInteger());
    return Ids;
  }
  static std::vector<int32_t> WalkBackward(TQORVELTable& T) {
    std::vector<int32_t> Ids;
    for (T.Last(); !T.Bof(); T.Prior()) Ids.push_back(T.FieldByName("ID")->AsInteger());
    return Ids;
  }
  static std::vector<int32_t> Range(int32_t From, int32_t To) {
    std::vector<int32_t> V;
    for (int32_t I = From; I <= To; ++I) V.push_back(I);
    return V;
  }
  static std::vector<int32_t> Reversed(std::vector<int32_t> V) {
    std::reverse(V.begin(), V.end());
    return V;
  }
  // The IDs the engine holds, read through a cursor of its own.
  std::vector<int32_t> StoredIds(const std::string& Name = "people") {
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    C.OpenCursor(false, false);
    C.SetIndexName("ByID");
    std::vector<uint8_t> Rec(C.RecordSize());
    std::vector<int32_t> Ids;
    C.SetToBegin();
    while (C.GetNextRecord(Rec.data()) == 0) {
      int32_t V = 0;
      bool Blank = true;
      C.GetField(1, Rec.data(), &V, Blank);
      Ids.push_back(V);
    }
    C.CloseCursor(true);
    return Ids;
  }

  TDataDirectory* Db = nullptr;
  std::unique_ptr<TQORVELSession> ComponentSession;
  TQORVELDatabase* DbComponent = nullptr;  // owned by the session
  std::vector<std::unique_ptr<TQORVELTable>> Tables;
};

}  // namespace qorvel
