// The table the storage torture harnesses work on: an integer field with a
// unique index, a text field with a non-unique case-insensitive index, and a
// BLOB field whose values run from empty to several blocks; B-trees of
// three levels. Beside it, the read roads a user takes (every order both
// ways, finds, BLOB reads, a filter), a small write through the storage
// layer and the B-tree maintenance, and a check of the whole table.
//
// Each harness runs alone with a seed and a count, taken from the
// environment (QORVEL_TORTURE_SEED, QORVEL_TORTURE_COUNT); CI runs the
// short default, scripts/torture.sh the long form.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cursor/btree/btreecheck.h"
#include "cursor/datacursor.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/engineerror.h"
#include "foundation/datatypes.h"
#include "storage/blobfile.h"

namespace qorvel {

inline uint64_t TortureSetting(const char* Name, uint64_t Default) {
  const char* Text = std::getenv(Name);
  if (Text == nullptr || *Text == '\0') return Default;
  return std::strtoull(Text, nullptr, 10);
}
inline uint64_t TortureSeed() { return TortureSetting("QORVEL_TORTURE_SEED", 1); }
inline uint64_t TortureCount(uint64_t Default) { return TortureSetting("QORVEL_TORTURE_COUNT", Default); }

// A small, fast generator whose sequence is the same on every platform.
class TTortureRandom {
public:
  explicit TTortureRandom(uint64_t Seed) : FState(Seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
  uint64_t Next() {
    FState += 0x9E3779B97F4A7C15ull;
    uint64_t Z = FState;
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return Z ^ (Z >> 31);
  }
  // Uniform in [0, Bound).
  uint64_t Below(uint64_t Bound) { return Bound == 0 ? 0 : Next() % Bound; }

private:
  uint64_t FState;
};

inline std::string ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}
inline void WriteWholeFile(const std::string& Path, const std::string& Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), std::streamsize(Bytes.size()));
}

// The engine's error code of F, 0 when it succeeds.
inline uint16_t EngineErrorOf(const std::function<void()>& F) {
  try {
    F();
  } catch (const EQORVELEngineError& E) {
    return E.ErrorCode;
  }
  return 0;
}

class TTortureTest : public TCursorTest {
protected:
  static constexpr uint16_t BlobField = 3;
  static constexpr uint16_t BlobOffset = 42;
  static constexpr int32_t BlockSize = 512;

  // The BLOB value of the record holding Value: sizes from empty to about
  // ten blocks, half of its bytes repeating.
  static std::vector<uint8_t> BlobValue(int32_t Value) {
    static const size_t Sizes[] = {0, 1, 100, BlockSize - 18, BlockSize - 17, 1500, 4999};
    std::vector<uint8_t> V(Sizes[size_t(Value) % std::size(Sizes)]);
    uint32_t X = uint32_t(Value) * 2654435761u + 1;
    for (size_t I = 0; I < V.size(); ++I) {
      X = X * 1103515245u + 12345u;
      V[I] = (I / 32) % 2 == 0 ? uint8_t(X >> 16) : uint8_t(Value);
    }
    return V;
  }
  static std::string NameOf(int32_t Value) { return "n" + std::to_string((Value * 37) % 101); }

  // Creates the table with Rows records (values 1 .. Rows in a shuffled
  // physical order), its trees and its BLOBs, and closes it.
  void CreateTortureTable(TDataDirectory* Database, const std::string& Name, int Rows) {
    CreateEmptyTortureTable(Database, Name);
    std::vector<TRow> Data;
    for (int I = 0; I < Rows; ++I) {
      const int32_t V = (I * 7) % Rows + 1;
      Data.push_back({false, V, NameOf(V)});
    }
    Fill(Database, Name, Data, 3, 3);
    LinkInteriorLevels(Database, Name);
    std::unique_ptr<TDataCursor> C(NewCursor(Database, Name, true));
    for (int32_t N = 1; N <= Rows; ++N) {
      std::vector<uint8_t> Rec = Load(*C, N);
      WriteBlob(*C, Rec, BlobValue(IntOf(Rec.data())));
    }
  }

  static void CreateEmptyTortureTable(TDataDirectory* Database, const std::string& Name) {
    TFieldDefinition Fields[3] = {IntField(), TextField(), MakeTableField(3, "Notes", QORVEL_BLOB, 8, BlobOffset)};
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[1] = MakeIndex("ByID", {{1}}, true);
    Definitions[2] = MakeIndex("ByName", {{2}}, false, true);
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Close(Database, Database->CreateDataTable(Name, 0, 1, 0, false, "", "torture table", 1024, BlockSize, 0, 3,
                                              Fields, 2, Definitions, false, false, false));
  }

  // The fixture's trees link only their leaves; the interior levels get
  // their neighbour links here, as the B-tree maintenance keeps them.
  void LinkInteriorLevels(TDataDirectory* Database, const std::string& Name) {
    std::unique_ptr<TDataCursor> C(NewCursor(Database, Name, true));
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    T->WriteLockTable();
    for (uint8_t Pos = 0; Pos <= T->GetIndexCount(); ++Pos) {
      std::vector<int32_t> Level{T->GetRootPageNumber(Pos)};
      while (!Level.empty() && Level[0] != 0) {
        std::vector<int32_t> Below;
        bool Leaves = false;
        for (size_t I = 0; I < Level.size(); ++I) {
          TPage* P = nullptr;
          ASSERT_TRUE(T->GetPage(nullptr, Pos, Level[I], P));
          Leaves = P->GetPageType() == PageTypeLeaf || P->GetPageType() == PageTypeRootLeaf;
          if (!Leaves) {
            for (int32_t K = 1; K <= P->GetNumberOfKeys(); ++K) Below.push_back(P->GetRecordNumber(K));
            P->SetLeftNumber(I == 0 ? 0 : Level[I - 1]);
            P->SetRightNumber(I + 1 == Level.size() ? 0 : Level[I + 1]);
            P->SetDirty(true);
          }
          T->PutPage(P);
        }
        if (Leaves) break;
        Level = Below;
      }
    }
    T->FlushBuffers(false, true, true, false, false);
    T->WriteUnlockTable();
  }

  static std::vector<uint8_t> Load(TDataCursor& C, int32_t Number) {
    TRecord* R = nullptr;
    if (!C.GetRecord(Number, false, DirectionNone, R, false)) return {};
    std::vector<uint8_t> Rec(R->Data(), R->Data() + TDataCursorTestPeer::RecordSize(C));
    C.PutRecord(R);
    TDataCursor::PutRecordNo(Number, Rec.data());
    return Rec;
  }

  // Writes Value into the record's BLOB field the way the record write
  // path stores a modified record's BLOBs.
  static void WriteBlob(TDataCursor& C, std::vector<uint8_t>& Rec, const std::vector<uint8_t>& Value) {
    C.CheckNotReadOnly();
    int32_t Size = 0;
    C.OpenBlob(BlobField, Rec.data(), 2, false, true, Size, false);
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    T->WriteLockTable();
    try {
      C.TruncateBlob(BlobField, Rec.data(), 0, false);
      C.PutBlob(BlobField, Rec.data(), 0, Value.data(), int32_t(Value.size()), false);
      C.UpdateBlobSignatures(Rec.data(), false);
      const bool Written = C.FlushBlobBuffers();
      C.UpdateBlobBlocks(Rec.data(), false, false);
      TRecord* R = nullptr;
      if (C.GetRecord(TDataCursor::GetRecordNo(Rec.data()), false, DirectionNone, R, false)) {
        std::memcpy(R->Data() + 25, Rec.data() + 25, size_t(TDataCursorTestPeer::RecordSize(C) - 25));
        R->SetDirty(true);
        C.PutRecord(R);
      }
      C.FreeAllBlobs(false, false);
      T->FlushBuffers(false, true, true, Written, false);
    } catch (...) {
      C.FreeAllBlobs(false, false);
      T->WriteUnlockTable();
      throw;
    }
    T->WriteUnlockTable();
  }

  // The BLOB value of a record buffer, read through an opened handle.
  static std::vector<uint8_t> ReadBlob(TDataCursor& C, std::vector<uint8_t>& Rec) {
    int32_t Size = 0;
    C.OpenBlob(BlobField, Rec.data(), 1, false, false, Size, false);
    std::vector<uint8_t> Out;
    try {
      C.GetBlobSize(BlobField, Rec.data(), Size, false);
      Out.resize(size_t(std::max(Size, 0)) + 1);
      int32_t Actual = 0;
      C.GetBlob(BlobField, Rec.data(), 0, Out.data(), int32_t(Out.size()), Actual, false);
      Out.resize(size_t(std::max(Actual, 0)));
    } catch (...) {
      C.FreeBlob(BlobField, Rec.data(), false, false);
      throw;
    }
    C.FreeBlob(BlobField, Rec.data(), false, false);
    return Out;
  }

  static int32_t IntOf(const uint8_t* Rec) {
    int32_t V;
    std::memcpy(&V, Rec + IntOffset + 1, 4);
    return V;
  }

  // What a user of the table reads, as one text: every order forwards and
  // backwards, finds of present and absent keys, every BLOB and a filter.
  // Every walk is bounded by the file's record slots, so that a damaged
  // tree can make it short but never endless. Engine errors pass to the
  // caller.
  std::string Exercise(TDataDirectory* Database, const std::string& Name, bool Write) {
    std::unique_ptr<TDataCursor> C(NewCursor(Database, Name, Write));
    std::ostringstream Seen;
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(*C));
    const int32_t Bound = std::max(C->GetPhysicalRecordsUsed(), 0) * 2 + 16;
    for (const char* Index : {"", "ByID", "ByName"}) {
      if (*Index == '\0')
        C->SetIndexPos(0);
      else
        C->SetIndexName(Index);
      Seen << Index << ':' << C->GetRecordCount() << ':';
      C->SetToBegin();
      for (int Steps = 0; Steps < Bound && C->GetNextRecord(Rec.data()) == 0; ++Steps) Seen << IntOf(Rec.data()) << ',';
      Seen << '|';
      C->SetToEnd();
      for (int Steps = 0; Steps < Bound && C->GetPriorRecord(Rec.data()) == 0; ++Steps)
        Seen << IntOf(Rec.data()) << ',';
      Seen << '\n';
    }
    C->SetIndexName("ByID");
    for (int32_t V : {1, 5, 17, 40, 1000, -3}) {
      std::vector<uint8_t> Key(TDataCursorTestPeer::RecordSize(*C), 0), Out(TDataCursorTestPeer::RecordSize(*C), 0);
      Key[IntOffset] = 1;
      std::memcpy(Key.data() + IntOffset + 1, &V, 4);
      Seen << "find " << V << '=' << C->Find(false, Key.data(), 1, false, 0, Out.data()) << ' '
           << IntOf(Out.data()) << '\n';
    }
    // Every record's BLOB, in physical order.
    C->SetIndexPos(0);
    C->SetToBegin();
    for (int Steps = 0; Steps < Bound && C->GetNextRecord(Rec.data()) == 0; ++Steps) {
      Seen << "blob " << IntOf(Rec.data()) << '=' << WholeRecord(*C, Rec) << '\n';
    }
    const std::string Text = "ID > 10 AND Name LIKE '%1%'";
    int32_t Handle = 0;
    C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, Handle);
    C->ActivateFilter(Handle);
    Seen << "filter " << C->GetRecordCount() << ':';
    C->SetToBegin();
    for (int Steps = 0; Steps < Bound && C->GetNextRecord(Rec.data()) == 0; ++Steps) Seen << IntOf(Rec.data()) << ',';
    Seen << '\n';
    C->DropFilter(Handle);
    if (Write) {
      // A record written by the storage layer and the B-tree maintenance,
      // then an append, a modify and a delete through the record write path.
      const int32_t Used = C->GetPhysicalRecordsUsed();
      AppendOne(*C, 1000 + Used);
      AppendRow(*C, 5000 + Used, 1);
      Seen << "modify " << ModifyRow(*C, 5, 3) << " delete " << DeleteRow(*C, 7) << '\n';
    }
    // Closed here, not by the destructor, so that a failure of the close
    // reaches the caller.
    C->CloseCursor(false);
    return Seen.str();
  }

  // Appends a record holding Value to the file and to every index, then
  // gives it a BLOB: the storage-level writes a record append makes.
  void AppendOne(TDataCursor& C, int32_t Value) {
    C.CheckNotReadOnly();
    TDataTable* T = TDataCursorTestPeer::DataTable(C);
    std::vector<uint8_t> Rec(TDataCursorTestPeer::RecordSize(C), 0);
    T->WriteLockTable();
    try {
      TRecord* R = nullptr;
      if (T->GetRecord(nullptr, T->GetPhysicalRecordsUsed() + 1, false, ReadAheadNone, R)) {
        R->SetID(T->GetNextRecordID());
        WriteRow(R->Data(), {false, Value, NameOf(Value)});
        R->SetDirty(true);
        std::memcpy(Rec.data(), R->Data(), TDataCursorTestPeer::RecordSize(C));
        TDataCursor::PutRecordNo(R->Number(), Rec.data());
        T->IncRecordCount();
        T->PutRecord(R);
        const uint8_t Saved = TDataCursorTestPeer::IndexPos(C);
        for (uint8_t Pos = 0; Pos <= T->GetIndexCount(); ++Pos) {
          C.InternalSetIndexPos(Pos);
          std::vector<uint8_t> Key(MaxKeySize);
          C.GetKeyValues(Rec.data(), Key.data());
          C.AddIndexKey(Key.data(), TDataCursor::GetRecordNo(Rec.data()));
        }
        C.InternalSetIndexPos(Saved);
      }
      T->FlushBuffers(false, true, true, true, false);
    } catch (...) {
      T->WriteUnlockTable();
      throw;
    }
    T->WriteUnlockTable();
    if (TDataCursor::GetRecordNo(Rec.data()) != 0) WriteBlob(C, Rec, BlobValue(Value));
  }

  // -- Writes through the cursor's record write path ---------------------------------------------
  // A row's text is "v<version>" and its BLOB BlobValue(ID * 7 + version),
  // so that a reader can tell a whole record from a torn one; the rows the
  // table was created with carry "n..." and BlobValue(ID).

  static int32_t BlobSeed(int32_t ID, const std::string& Name) {
    return Name.size() > 1 && Name[0] == 'v' ? ID * 7 + std::atoi(Name.c_str() + 1) : ID;
  }
  static std::string TextOf(const uint8_t* Rec) {
    char Text[11] = {};
    std::memcpy(Text, Rec + TextOffset + 1, 10);
    return Text;
  }

  // The buffer of a row with its BLOB written into the cursor's BLOB
  // buffer, as a component prepares it before posting.
  static std::vector<uint8_t> RowBuffer(TDataCursor& C, int32_t ID, int32_t Version,
                                        const std::vector<uint8_t>* Base = nullptr) {
    std::vector<uint8_t> B = Base != nullptr ? *Base : std::vector<uint8_t>(TDataCursorTestPeer::RecordSize(C), 0);
    const std::string Name = "v" + std::to_string(Version);
    WriteRow(B.data(), {false, ID, Name});
    const std::vector<uint8_t> Value = BlobValue(BlobSeed(ID, Name));
    int32_t Size = 0;
    C.OpenBlob(BlobField, B.data(), 2, false, false, Size, false);
    C.TruncateBlob(BlobField, B.data(), 0, false);
    if (!Value.empty()) C.PutBlob(BlobField, B.data(), 0, Value.data(), int32_t(Value.size()), false);
    return B;
  }
  static void Posted(TDataCursor& C, const std::function<void()>& Write) {
    try {
      Write();
    } catch (...) {
      C.FreeAllBlobs(true, false);
      throw;
    }
    C.FreeAllBlobs(true, false);
  }
  static void AppendRow(TDataCursor& C, int32_t ID, int32_t Version) {
    std::vector<uint8_t> B = RowBuffer(C, ID, Version);
    Posted(C, [&] { C.AppendRecord(B.data(), false, true, false, false, false); });
  }
  // Finds the record of ID on "ByID"; false when there is none.
  static bool FindRow(TDataCursor& C, int32_t ID, std::vector<uint8_t>& B) {
    C.SetIndexName("ByID");
    std::vector<uint8_t> Probe(TDataCursorTestPeer::RecordSize(C), 0);
    B.assign(TDataCursorTestPeer::RecordSize(C), 0);
    Probe[IntOffset] = 1;
    std::memcpy(Probe.data() + IntOffset + 1, &ID, 4);
    return C.Find(false, Probe.data(), 1, false, 0, B.data());
  }
  // Under the record lock (pessimistic sessions) or the record hash.
  static bool ModifyRow(TDataCursor& C, int32_t ID, int32_t Version) {
    std::vector<uint8_t> B;
    if (!FindRow(C, ID, B)) return false;
    if (C.GetCurrentRecord(B.data(), true) != 0) return false;
    std::vector<uint8_t> N;
    try {
      N = RowBuffer(C, ID, Version, &B);
    } catch (...) {
      C.FreeAllBlobs(true, false);
      EngineErrorOf([&] { C.UnlockRecord(C.GetPhysicalRecordNumber(), false); });
      throw;
    }
    Posted(C, [&] { C.ModifyRecord(N.data(), true, false, false); });
    return true;
  }
  static bool DeleteRow(TDataCursor& C, int32_t ID) {
    std::vector<uint8_t> B;
    if (!FindRow(C, ID, B)) return false;
    if (C.GetCurrentRecord(B.data(), false) != 0) return false;
    C.DeleteRecord(B.data(), false);
    return true;
  }
  // Whether a record read from the table is whole: its BLOB is the one its
  // text names.
  static bool WholeRecord(TDataCursor& C, std::vector<uint8_t> Rec) {
    const int32_t ID = IntOf(Rec.data());
    return ReadBlob(C, Rec) == BlobValue(BlobSeed(ID, TextOf(Rec.data())));
  }

  // Empty for a sound table, else the first fault found: every index's
  // B-tree, each holding every live record exactly once, the record count,
  // the free record and block chains and every BLOB chain.
  std::string CheckTable(TDataDirectory* Database, const std::string& Name) {
    std::unique_ptr<TDataCursor> C(NewCursor(Database, Name, true));
    TDataTable* T = TDataCursorTestPeer::DataTable(*C);
    const int32_t Used = T->GetPhysicalRecordsUsed();
    std::set<int32_t> Live;
    std::set<int32_t> Free;
    for (int32_t N = 1; N <= Used; ++N) {
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) return "record " + std::to_string(N) + " unreadable";
      (R->GetStatus() == 1 ? Free : Live).insert(N);
      T->PutRecord(R);
    }
    if (int32_t(Live.size()) != T->GetRecordCount())
      return "record count " + std::to_string(T->GetRecordCount()) + ", live records " + std::to_string(Live.size());
    // The free record chain holds deleted slots only, each once.
    std::set<int32_t> Chain;
    for (int32_t N = T->GetNextFreeRecordNumber(); N != 0 && N != Used + 1;) {
      if (N < 1 || N > Used || !Free.count(N) || !Chain.insert(N).second)
        return "free record chain broken at " + std::to_string(N);
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) return "free record unreadable";
      N = R->GetNextFreeNumber();
      T->PutRecord(R);
    }
    // A deleted record outside the chain is only a slot not reused: the
    // header repair empties the chain for the table repair to rebuild.
    // Free blocks: a bounded walk without repeats.
    const int32_t Blocks = T->GetPhysicalBlocksUsed();
    std::set<int32_t> FreeBlocks;
    for (int32_t N = T->GetNextFreeBlockNumber(); N != 0 && N != Blocks + 1;) {
      if (N < 1 || N > Blocks || !FreeBlocks.insert(N).second) return "free block chain broken at " + std::to_string(N);
      TBlock* B = nullptr;
      if (!C->GetBlock(N, false, 1, B)) return "free block unreadable";
      N = B->GetNextNumber();
      C->PutBlock(B);
    }
    T->ReadLockTable();
    std::string Fault;
    for (uint8_t Pos = 0; Pos <= T->GetIndexCount() && Fault.empty(); ++Pos) {
      C->InternalSetIndexPos(Pos);
      std::vector<std::pair<std::vector<uint8_t>, int32_t>> Entries;
      const TBTreeCheck Check = CheckBTree(*C, &Entries);
      if (!Check.Sound()) {
        Fault = "index " + std::to_string(Pos) + ": " + Check.Fault;
        break;
      }
      std::set<int32_t> Indexed;
      for (const auto& E : Entries)
        if (!Live.count(E.second) || !Indexed.insert(E.second).second)
          Fault = "index " + std::to_string(Pos) + " holds record " + std::to_string(E.second) + " wrongly";
      if (Fault.empty() && Indexed != Live) Fault = "index " + std::to_string(Pos) + " misses records";
    }
    T->ReadUnlockTable();
    if (!Fault.empty()) return Fault;
    // Every BLOB chain: linked both ways, signed at its head, the stored length.
    std::set<int32_t> InChains;
    for (int32_t N : Live) {
      std::vector<uint8_t> Rec = Load(*C, N);
      int32_t First;
      std::memcpy(&First, Rec.data() + BlobOffset + 1, 4);
      if (Rec[BlobOffset] == 0 || First == 0) continue;
      int32_t Total = -1, Sum = 0, Prev = 0, Signature = 0;
      for (int32_t B = First; B != 0;) {
        if (B < 1 || B > Blocks || FreeBlocks.count(B) || !InChains.insert(B).second)
          return "BLOB chain of record " + std::to_string(N) + " broken at " + std::to_string(B);
        TBlock* Block = nullptr;
        if (!C->GetBlock(B, false, 1, Block)) return "BLOB block unreadable";
        if (Total < 0) {
          Total = Block->GetTotalLength();
          Signature = Block->GetSignature();
        }
        // Only the first block carries the signature and the total length.
        const bool Linked = Block->GetPrevNumber() == Prev && (Prev == 0 ? Signature != 0 : Block->GetSignature() == 0);
        Sum += Block->GetLength();
        Prev = B;
        B = Block->GetNextNumber();
        C->PutBlock(Block);
        if (!Linked) return "BLOB chain of record " + std::to_string(N) + " misLinked at " + std::to_string(Prev);
      }
      if (Sum != Total) return "BLOB chain of record " + std::to_string(N) + " holds " + std::to_string(Sum);
    }
    C->CloseCursor(false);
    return "";
  }
};

}  // namespace qorvel
