// A small real table for the cursor's tests, on disk or in "Memory": an
// integer field, a string field of 10 and, per test, the indexes it needs,
// with B-trees written page by page from the records' keys (leaves of a
// chosen size, so that a few records give trees of 1, 2 or 3 levels).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "cursor/tests/cursorpeer.h"
#include "foundation/datatypes.h"
#include "storage/fieldhelpers.h"
#include "storage/indexfile.h"
#include "storage/tests/databasefixture.h"

namespace qorvel {

struct TKeyField {
  uint16_t FieldNum;
  bool Descending = false;
};

// Offsets of the two fields: the integer at 25 (value at 26), the string at
// 30 (text at 31).
inline constexpr uint16_t IntOffset = 25;
inline constexpr uint16_t TextOffset = 30;

inline TIndexDefinition MakeIndex(const std::string& Name, std::vector<TKeyField> Fields, bool Unique,
                                  bool CaseInsensitive = false) {
  TIndexDefinition D;
  D.IndexName = Name;
  D.KeyUnique = Unique ? 1 : 0;
  D.KeyCaseInsensitive = CaseInsensitive ? 1 : 0;
  D.KeyFieldCount = uint8_t(Fields.size());
  int Size = Unique ? 0 : 4;
  for (size_t I = 0; I < Fields.size(); ++I) {
    D.KeyFields[I] = Fields[I].FieldNum;
    D.KeyDescendingFields[I] = Fields[I].Descending ? 1 : 0;
    Size += (Fields[I].FieldNum == 1 ? 4 : 11) + 1;
  }
  D.KeySize = uint16_t(Size);
  return D;
}

struct TRow {
  bool IntNull = false;
  int32_t Int = 0;
  std::string Text{};
  bool TextNull = false;
};

class TCursorTest : public TDatabaseTest {
protected:
  void SetUp() override {
    TDatabaseTest::SetUp();
    Db = OpenDatabase(Session);
  }

  static TFieldDefinition IntField() {
    TFieldDefinition F = MakeTableField(1, "ID", QORVEL_INTEGER, 4, IntOffset);
    return F;
  }
  static TFieldDefinition TextField() {
    TFieldDefinition F = MakeTableField(2, "Name", QORVEL_STRING, 11, TextOffset);
    F.Length = 10;
    return F;
  }

  // Creates the table with these secondary indexes (the primary index is
  // the automatic one unless Primary is given) and closes it again.
  void CreateTable(TDataDirectory* Database, const std::string& Name, const std::vector<TIndexDefinition>& Indexes,
                   const TIndexDefinition* Primary = nullptr, int32_t LocaleID = 0) {
    TFieldDefinition Fields[2] = {IntField(), TextField()};
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = Primary != nullptr ? *Primary : TIndexFile::AutoPrimaryIndex();
    for (size_t I = 0; I < Indexes.size(); ++I) Definitions[I + 1] = Indexes[I];
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    TDataTable* T = Database->CreateDataTable(Name, LocaleID, 1, 0, false, "", "cursor table", 1024, 512, 0, 2,
                                              Fields, uint8_t(Indexes.size()), Definitions, false, false,
                                              false);
    Close(Database, T);
  }

  static void WriteRow(uint8_t* Data, const TRow& Row) {
    Data[IntOffset] = Row.IntNull ? 0 : 1;
    std::memcpy(Data + IntOffset + 1, &Row.Int, 4);
    Data[TextOffset] = Row.TextNull ? 0 : 1;
    std::memset(Data + TextOffset + 1, 0, 11);
    std::memcpy(Data + TextOffset + 1, Row.Text.data(), std::min<size_t>(Row.Text.size(), 10));
  }

  // Appends the rows, then writes every index's tree with LeafKeys keys per
  // leaf and Fanout entries per interior page.
  void Fill(TDataDirectory* Database, const std::string& Name, const std::vector<TRow>& Rows, int LeafKeys = 3,
            int Fanout = 3) {
    TDataCursor* C = NewCursor(Database, Name, true);
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    T->WriteLockTable();
    for (const TRow& Row : Rows) {
      TRecord* R = nullptr;
      ASSERT_TRUE(T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R));
      R->SetID(T->GetNextRecordID());
      WriteRow(R->Data(), Row);
      R->SetDirty(true);
      T->IncRecordCount();
      T->PutRecord(R);
    }
    for (uint8_t Pos = 0; Pos <= T->GetIndexCount(); ++Pos) BuildTree(*C, Pos, LeafKeys, Fanout);
    T->FlushBuffers(false, true, true, false, false);
    T->WriteUnlockTable();
    delete C;
  }

  // The keys of every live record for the index at Pos, in key order, each
  // with its record number.
  static std::vector<std::pair<std::vector<uint8_t>, int32_t>> SortedKeys(TDataCursor& C, uint8_t Pos) {
    C.InternalSetIndexPos(Pos);
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> Keys;
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    for (int32_t N = 1; N <= T->GetPhysicalRecordsUsed(); ++N) {
      TRecord* R = nullptr;
      EXPECT_TRUE(T->GetRecord(nullptr, N, false, ReadAheadNone, R));
      std::vector<uint8_t> Key(MaxKeySize);
      C.GetKeyValues(R->Data(), Key.data());
      Key.resize(TDataCursorTestPeer::KeySize(C));
      Keys.emplace_back(Key, N);
      T->PutRecord(R);
    }
    std::stable_sort(Keys.begin(), Keys.end(), [&](const auto& A, const auto& B) {
      return C.CompareKeys(A.first.data(), B.first.data(), TDataCursorTestPeer::KeySize(C)) < 0;
    });
    return Keys;
  }

  static TPage* NewPage(TDataTable* T, uint8_t Pos) {
    TPage* P = nullptr;
    EXPECT_TRUE(T->GetPage(nullptr, Pos, T->GetPhysicalPagesUsed() + 1, P));
    P->Initialize(Pos);
    return P;
  }

  static void BuildTree(TDataCursor& C, uint8_t Pos, int LeafKeys, int Fanout) {
    const auto Keys = SortedKeys(C, Pos);
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    if (Keys.empty()) return;
    struct TEntry {
      std::vector<uint8_t> Key;
      int32_t Page;
      int32_t Count;
    };
    std::vector<TEntry> Level;
    TPage* Previous = nullptr;
    const bool OneLeaf = int(Keys.size()) <= LeafKeys;
    for (size_t I = 0; I < Keys.size(); I += size_t(LeafKeys)) {
      TPage* P = NewPage(T, Pos);
      P->SetPageType(OneLeaf ? PageTypeRootLeaf : PageTypeLeaf);
      int32_t K = 0;
      for (size_t J = I; J < std::min(Keys.size(), I + size_t(LeafKeys)); ++J) {
        P->InsertKey(Keys[J].first.data(), K);
        P->SetRecordNumber(K, Keys[J].second);
      }
      if (Previous != nullptr) {
        Previous->SetRightNumber(P->Number());
        P->SetLeftNumber(Previous->Number());
        T->PutPage(Previous);
      }
      Level.push_back({Keys[I].first, P->Number(), K});
      P->SetDirty(true);
      Previous = P;
    }
    T->PutPage(Previous);
    while (Level.size() > 1) {
      std::vector<TEntry> Upper;
      const bool Top = int(Level.size()) <= Fanout;
      for (size_t I = 0; I < Level.size(); I += size_t(Fanout)) {
        TPage* P = NewPage(T, Pos);
        P->SetPageType(Top ? PageTypeRoot : PageTypeInterior);
        int32_t K = 0, Count = 0;
        for (size_t J = I; J < std::min(Level.size(), I + size_t(Fanout)); ++J) {
          P->InsertKey(Level[J].Key.data(), K);
          P->SetRecordNumber(K, Level[J].Page);
          P->SetLowerKeyCount(K, Level[J].Count);
          Count += Level[J].Count;
        }
        Upper.push_back({Level[I].Key, P->Number(), Count});
        P->SetDirty(true);
        T->PutPage(P);
      }
      Level = Upper;
    }
    T->SetRootPageNumber(Pos, Level[0].Page);
  }

  TDataCursor* NewCursor(TDataDirectory* Database, const std::string& Name, bool Exclusive = false) {
    auto* C = new TDataCursor(Database, false);
    C->SetTableName(Name);
    TDataCursorTestPeer::Exclusive(*C) = Exclusive;
    C->OpenCursor(false, false);
    return C;
  }

  // Moves on from BOF through every visible record, collecting the
  // integer values (as the navigation will: skip, then read).
  static std::vector<int32_t> Walk(TDataCursor& C) {
    std::vector<int32_t> Values;
    C.SetToBegin();
    // From BOF the first record is the current entry itself.
    if (TDataCursorTestPeer::BOF(C) && TDataCursorTestPeer::EOF_(C)) return Values;
    for (;;) {
      C.RefreshCurrentRecord(DirectionForward);
      int32_t V;
      std::memcpy(&V, TDataCursorTestPeer::CurrentRecord(C)->Data() + IntOffset + 1, 4);
      Values.push_back(V);
      C.SkipIndexKeys(1);
      if (TDataCursorTestPeer::EOF_(C)) break;
    }
    return Values;
  }

  static std::vector<TRow> Numbers(int Count) {
    std::vector<TRow> Rows;
    for (int I = 0; I < Count; ++I) Rows.push_back({false, (I * 7) % Count + 1, "n" + std::to_string(I)});
    return Rows;
  }

  TDataDirectory* Db = nullptr;
};

}  // namespace qorvel
