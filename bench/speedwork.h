// The speed workloads as a user of the cursor runs them, shared by the
// side-by-side bench against SQLite and the main job's short run: the three
// tables of the workloads (the data their inserts leave), written through
// the cursor, and each read workload returning a digest of what it read, so
// that another engine's answer can be checked against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchtable.h"
#include "cursor/datacursor.h"
#include "engine/engineerror.h"
#include "engine/errors.h"

namespace qorvel::bench {

// A reversible scramble below Limit.
inline uint32_t Swizzle(uint32_t In, uint32_t Limit) { return uint32_t((uint64_t(In) * 2654435761ull) % Limit); }

// The English name of N ("one thousand two hundred three").
inline std::string NumberName(uint32_t N) {
  static const char* const Ones[] = {"zero",    "one",     "two",       "three",    "four",
                                     "five",    "six",     "seven",     "eight",    "nine",
                                     "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
  static const char* const Tens[] = {"",      "ten",   "twenty",  "thirty", "forty",
                                     "fifty", "sixty", "seventy", "eighty", "ninety"};
  std::string Out;
  auto Part = [&](const std::string& S) {
    if (!Out.empty()) Out += ' ';
    Out += S;
  };
  if (N >= 1000000) {
    Part(NumberName(N / 1000000) + " million");
    N %= 1000000;
  }
  if (N >= 1000) {
    Part(NumberName(N / 1000) + " thousand");
    N %= 1000;
  }
  if (N >= 100) {
    Part(std::string(Ones[N / 100]) + " hundred");
    N %= 100;
  }
  if (N >= 20) {
    Part(Tens[N / 10]);
    N %= 10;
  }
  if (N > 0 || Out.empty()) Part(Ones[N]);
  return Out;
}

// What a read workload saw: rows, a sum of integers and a sum of text
// lengths (or another count).
struct TDigest {
  int64_t Rows = 0, Sum = 0, Length = 0;
  bool operator==(const TDigest&) const = default;
  std::string Text() const {
    return std::to_string(Rows) + "/" + std::to_string(Sum) + "/" + std::to_string(Length);
  }
};

// The values a, b, c of row I of each table as its insert writes it.
using TRowValues = std::function<void(uint32_t, int32_t&, int32_t&, std::string&)>;
// z1: a = x (I scrambled), b = I, c = the name of x.
inline TRowValues Z1Row(uint32_t Rows) {
  return [Rows](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
    const uint32_t X = Swizzle(I, Rows);
    A = int32_t(X), B = int32_t(I), C = NumberName(X);
  };
}
// z2: a = I, b = x, c = the name of x.
inline TRowValues Z2Row(uint32_t Rows) {
  return [Rows](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
    const uint32_t X = Swizzle(I, Rows);
    A = int32_t(I), B = int32_t(X), C = NumberName(X);
  };
}
// t3: a = x + 1, b = I, c = the name of I.
inline TRowValues T3Row(uint32_t Rows) {
  return [Rows](uint32_t I, int32_t& A, int32_t& B, std::string& C) {
    A = int32_t(Swizzle(I, Rows) + 1), B = int32_t(I), C = NumberName(I);
  };
}

// The tables after the workloads' inserts, each of three fields a, b, c
// (integer, integer, text of 120), written through the cursor as a user's
// appends write them: "z1" unindexed, "z1i" the same rows with
// the indexes the index builds add (unique b, c), "z2" (unique a, unique b,
// c descending), "t3" (unique a, (b, c)).
class TSpeedTables {
public:
  TSpeedTables(TDataDirectory* Db, uint32_t Rows) : FDb(Db), FRows(Rows), FFields(Layout()) {
    const auto& F = FFields;
    Write("z1", {}, Z1Row(Rows));
    Write("z1i", {FieldIndex("z1b", F, {2}, true), FieldIndex("z1c", F, {3}, false)}, Z1Row(Rows));
    Write("z2",
          {FieldIndex("z2a", F, {1}, true), FieldIndex("z2b", F, {2}, true), FieldIndex("z2c", F, {3}, false, {true})},
          Z2Row(Rows));
    Write("t3", {FieldIndex("t3a", F, {1}, true), FieldIndex("t3bc", F, {2, 3}, false)}, T3Row(Rows));
  }
  // The tables another instance generated, reached through Db (a remote
  // database on their folder, say): nothing is generated.
  struct TAttach {};
  TSpeedTables(TDataDirectory* Db, uint32_t Rows, TAttach) : FDb(Db), FRows(Rows), FFields(Layout()) {}
  ~TSpeedTables() {
    CloseWrites();
    Close();
  }
  TSpeedTables(const TSpeedTables&) = delete;
  TSpeedTables& operator=(const TSpeedTables&) = delete;

  // Opens a cursor on each table, exclusive or shared.
  void Open(bool Exclusive) {
    Close();
    for (const char* Name : {"z1", "z1i", "z2", "t3"}) {
      auto* C = new TDataCursor(FDb, false);
      C->SetTableName(Name);
      C->SetExclusive(Exclusive);
      C->OpenCursor(false, false);
      FCursors.push_back(C);
    }
    FBuffer.assign(size_t(FCursors[0]->RecordSize()), 0);
    FOut.assign(FBuffer.size(), 0);
  }
  void Close() {
    for (TDataCursor* C : FCursors) delete C;
    FCursors.clear();
  }
  TDataCursor& Z1() { return *FCursors[0]; }
  TDataCursor& Z1i() { return *FCursors[1]; }
  TDataCursor& Z2() { return *FCursors[2]; }
  TDataCursor& T3() { return *FCursors[3]; }
  uint32_t Rows() const { return FRows; }
  const std::vector<TFieldDefinition>& Fields() const { return FFields; }

  // 130: count, sum of b and of c's lengths of b BETWEEN lo AND lo + 20,
  // 25 times, through a filter on the unindexed table.
  TDigest BetweenUnindexed(int Times = 25) {
    TDigest D;
    for (int I = 0; I < Times; ++I) {
      const uint32_t Low = Swizzle(uint32_t(I), FRows);
      Filtered(Z1(), "b BETWEEN " + std::to_string(Low) + " AND " + std::to_string(Low + 20), D);
    }
    return D;
  }
  // 140: count and sum of b of c LIKE '%name%', 10 times.
  TDigest LikeUnindexed(int Times = 10) {
    TDigest D;
    for (int I = 0; I < Times; ++I)
      Filtered(Z1(), "c LIKE '%" + NumberName(Swizzle(uint32_t(I), 1000)) + "%'", D);
    D.Length = 0;
    return D;
  }
  // 160: as 130 on the unique index of b, Rows / 5 times, through ranges,
  // on a table with the indexes of z1i (as the index builds leave it).
  TDigest BetweenIndexed(uint32_t Times) { return BetweenIndexed(Z1i(), Times); }
  TDigest BetweenIndexed(TDataCursor& C, uint32_t Times) {
    C.SetIndexName("z1b");
    TDigest D;
    std::vector<uint8_t> Low(FBuffer.size()), High(FBuffer.size());
    for (uint32_t I = 0; I < Times; ++I) {
      const uint32_t From = Swizzle(I, FRows);
      PutIntField(Low.data(), FFields[1], int32_t(From));
      PutIntField(High.data(), FFields[1], int32_t(From + 20));
      C.SetRange(false, Low.data(), 1, High.data(), 1);
      Walk(C, D);
    }
    C.ResetRange();
    return D;
  }
  // 165: c of the row with a = x, for every row, through finds on the
  // unique index of a.
  TDigest PointLookups() { return PointLookups(T3()); }
  TDigest PointLookups(TDataCursor& C) {
    C.SetIndexName("t3a");
    TDigest D;
    std::vector<uint8_t> Key(FBuffer.size());
    for (uint32_t I = 1; I <= FRows; ++I) {
      PutIntField(Key.data(), FFields[0], int32_t(Swizzle(I, FRows) + 1));
      if (!C.Find(false, Key.data(), 1, false, 0, FOut.data())) continue;
      ++D.Rows;
      D.Length += int64_t(std::strlen(TextField(FOut.data(), FFields[2])));
    }
    return D;
  }
  // 520: the number of distinct c, walking the index of c as a user
  // would: each step reads the record and compares its c with the c before.
  TDigest Distinct() { return Distinct(Z1i()); }
  TDigest Distinct(TDataCursor& C) {
    C.SetIndexName("z1c");
    C.SetToBegin();
    TDigest D;
    std::string Previous;
    while (C.GetNextRecord(FBuffer.data()) == 0) {
      const char* Value = TextField(FBuffer.data(), FFields[2]);
      if (D.Rows == 0 || Previous != Value) {
        ++D.Rows;
        Previous = Value;
      }
    }
    return D;
  }
  // 980: every table (the written ones included) verified as VERIFY TABLE
  // does, its cursor closed for it and opened again as it was; Rows counts
  // the sound tables, Sum their records. Fault names the first unsound one
  // with its first finding. Final only verifies the tables that hold what
  // the workloads leave at the end, as another engine's database holds it:
  // "i1" (z1 with its two built indexes), "u2" (z2) and "u3" (t3).
  TDigest Verify(std::string* Fault = nullptr, bool Final = false) {
    TDigest D;
    std::vector<TDataCursor*> All;
    if (Final) {
      All = {FWrites[5], FWrites[3], FWrites[4]};
    } else {
      All = FCursors;
      All.insert(All.end(), FWrites.begin(), FWrites.end());
    }
    std::vector<std::string> Lines;
    for (TDataCursor* C : All) {
      const uint8_t Keep = C->IndexPos();
      const bool Exclusive = C->Exclusive();
      C->CloseCursor(false);
      C->SetExclusive(true);
      Lines.clear();
      C->SetLogCallback(&Lines, [](void* Data, const std::string& Line) {
        static_cast<std::vector<std::string>*>(Data)->push_back(Line);
      });
      bool Sound = false;
      try {
        Sound = C->RepairTable(true, false, false, false, false, false);
      } catch (...) {
        C->SetLogCallback(nullptr, nullptr);
        C->SetExclusive(Exclusive);
        throw;
      }
      C->SetLogCallback(nullptr, nullptr);
      C->SetExclusive(Exclusive);
      C->OpenCursor(false, false);
      C->InternalSetIndexPos(Keep);
      if (Sound) {
        ++D.Rows;
        D.Sum += C->GetTotalRecordCount();
      } else if (Fault != nullptr && Fault->empty()) {
        *Fault = C->GetProperTableName() + ": " + (Lines.size() > 1 ? Lines[1] : std::string("unsound"));
      }
    }
    return D;
  }

  // -- Writes, as a component posts them, each on tables of its own --------
  //
  // Tables written in one run get the run's Tag in their names: "w1", "w2"
  // and "w3" start empty (no index; unique a; unique a); "i1", "u2" and "u3"
  // hold the rows of "z1", "z2" and "t3" with the indexes their inserts
  // leave (none; unique a; unique a), to which BuildIndexes adds the others
  // before the indexed reads, updates and deletes.
  // Generate false: the tables of Tag exist already (another instance
  // prepared them); they are only opened.
  void PrepareWrites(const std::string& Tag, bool Generate = true) {
    CloseWrites();
    if (Generate) GenerateWrites(Tag);
    for (const char* Name : {"w1", "w2", "w3", "u2", "u3", "i1"}) {
      auto* C = new TDataCursor(FDb, false);
      C->SetTableName(Name + Tag);
      C->SetExclusive(FCursors.empty() || FCursors[0]->Exclusive());
      C->OpenCursor(false, false);
      FWrites.push_back(C);
    }
  }
  void GenerateWrites(const std::string& Tag) {
    const auto& F = FFields;
    GenerateTable(FDb, "w1" + Tag, 0, F, {}, 0, {});
    GenerateTable(FDb, "w2" + Tag, 0, F, {FieldIndex("z2a", F, {1}, true)}, 0, {});
    GenerateTable(FDb, "w3" + Tag, 0, F, {FieldIndex("t3a", F, {1}, true)}, 0, {});
    Write("i1" + Tag, {}, Z1Row(FRows));
    Write("u2" + Tag, {FieldIndex("z2a", F, {1}, true)}, Z2Row(FRows));
    Write("u3" + Tag, {FieldIndex("t3a", F, {1}, true)}, T3Row(FRows));
  }
  TDataCursor* Reopen(size_t Table, bool Exclusive) {
    const std::string Name = FWrites[Table]->TableName();
    delete FWrites[Table];
    FWrites[Table] = nullptr;
    auto* C = new TDataCursor(FDb, false);
    C->SetTableName(Name);
    C->SetExclusive(Exclusive);
    C->OpenCursor(false, false);
    FWrites[Table] = C;
    return C;
  }
  void CloseWrites() {
    for (TDataCursor* C : FWrites) delete C;
    FWrites.clear();
  }
  TDataCursor& W1() { return *FWrites[0]; }
  TDataCursor& W2() { return *FWrites[1]; }
  TDataCursor& W3() { return *FWrites[2]; }
  TDataCursor& U2() { return *FWrites[3]; }
  TDataCursor& U3() { return *FWrites[4]; }
  TDataCursor& I1() { return *FWrites[5]; }

  // 150: the five index builds: unique b and c on "i1", unique b and c
  // descending on "u2", (b, c) on "u3". A build needs the table alone: a
  // shared cursor is reopened exclusively for it and shared again after.
  void BuildIndexes() {
    const auto& F = FFields;
    struct TBuild {
      size_t Table;
      TIndexDefinition Definition;
    };
    const TBuild Builds[] = {{5, FieldIndex("z1b", F, {2}, true)},
                             {5, FieldIndex("z1c", F, {3}, false)},
                             {3, FieldIndex("z2b", F, {2}, true)},
                             {3, FieldIndex("z2c", F, {3}, false, {true})},
                             {4, FieldIndex("t3bc", F, {2, 3}, false)}};
    for (const TBuild& B : Builds) {
      TDataCursor* C = FWrites[B.Table];
      const bool Shared = !C->Exclusive();
      if (Shared) C = Reopen(B.Table, true);
      TIndexDefinition D = B.Definition;
      C->AddSecondaryIndex(D, false, false, false);
      C->FlushBuffers(true, false, true, true, false);
      if (Shared) Reopen(B.Table, false);
    }
  }
  // What the five built indexes hold, each walked in its order: rows, b
  // weighted by its place in the indexes led by b (b alone otherwise) and
  // c's lengths.
  TDigest BuiltIndexes() {
    TDigest D;
    struct TWalk {
      size_t Table;
      const char* Name;
      bool Ranked;
    };
    const TWalk Walks[] = {{5, "z1b", true}, {5, "z1c", false}, {3, "z2b", true}, {3, "z2c", false}, {4, "t3bc", true}};
    for (const auto& [Table, Name, Ranked] : Walks) {
      TDataCursor& C = *FWrites[Table];
      C.SetIndexName(Name);
      C.SetToBegin();
      int64_t Place = 0;
      while (C.GetNextRecord(FBuffer.data()) == 0) {
        const int64_t B = IntField(FBuffer.data(), FFields[1]);
        ++D.Rows;
        D.Sum += Ranked ? B * Place++ : B;
        D.Length += int64_t(std::strlen(TextField(FBuffer.data(), FFields[2])));
      }
      C.SetIndexPos(PhysicalIndexPos);
    }
    return D;
  }
  int64_t Refused() const { return FRefused; }
  // Whole-table walks (the updates of every row, the contents read back)
  // go in physical order unless this asks for the primary index: a remote
  // cursor has no physical order.
  void SetPhysicalWalks(bool Value) { FPhysicalWalks = Value; }
  // What Verify gives when every table is sound: the tables, their records.
  TDigest ExpectedVerify() const {
    TDigest D;
    for (const auto* List : {&FCursors, &FWrites})
      for (TDataCursor* C : *List) {
        ++D.Rows;
        D.Sum += C->GetTotalRecordCount();
      }
    return D;
  }

  // 100, 110, 120: Rows appends of the values of row I, in one transaction.
  void Insert(TDataCursor& C, const TRowValues& Row) {
    if (FBuffer.size() < size_t(C.RecordSize())) FBuffer.assign(size_t(C.RecordSize()), 0);
    InTransaction([&] {
      int32_t A = 0, B = 0;
      std::string Text;
      for (uint32_t I = 1; I <= FRows; ++I) {
        Row(I, A, B, Text);
        C.InitRecord(FBuffer.data());
        PutIntField(FBuffer.data(), FFields[0], A);
        PutIntField(FBuffer.data(), FFields[1], B);
        PutTextField(FBuffer.data(), FFields[2], Text);
        C.AppendRecord(FBuffer.data(), true, true, false, false, false);
      }
    });
  }
  // 240: b = b + Rows for the row with a = x, for every row, found by key.
  // Every b is below Rows before the run, so no new b is ever taken; a
  // refusal would still be counted by Refused() and leave the row as it was.
  void UpdateByKey(TDataCursor& C) {
    InTransaction([&] {
      C.SetIndexName("z2a");
      std::vector<uint8_t> Key(FBuffer.size());
      for (uint32_t I = 1; I <= FRows; ++I) {
        PutIntField(Key.data(), FFields[0], int32_t(Swizzle(I, FRows) + 1));
        if (!C.Find(false, Key.data(), 1, false, 0, FBuffer.data())) continue;
        C.GetCurrentRecord(FBuffer.data(), true);
        PutIntField(FBuffer.data(), FFields[1], IntField(FBuffer.data(), FFields[1]) + int32_t(FRows));
        // b is unique: a new value another row holds is refused and the row
        // stays as it was, as the statement it stands for fails for it.
        try {
          C.ModifyRecord(FBuffer.data(), true, true, false);
        } catch (const EQORVELEngineError& E) {
          if (E.ErrorCode != QORVEL_KEYVIOL) throw;
          // The edit is given up, and its record lock with it.
          C.CancelRecord();
          ++FRefused;
        }
      }
    });
  }
  // 250: c = c || 'x' on every row, walking the table.
  void UpdateAll(TDataCursor& C) {
    InTransaction([&] {
      WholeTableOrder(C);
      C.SetToBegin();
      while (C.GetNextRecord(FBuffer.data()) == 0) {
        C.GetCurrentRecord(FBuffer.data(), true);
        PutTextField(FBuffer.data(), FFields[2], std::string(TextField(FBuffer.data(), FFields[2])) + "x");
        C.ModifyRecord(FBuffer.data(), true, true, false);
      }
    });
  }
  // 280: the row with a = x deleted, for every row, found by key.
  void DeleteByKey(TDataCursor& C) {
    InTransaction([&] {
      C.SetIndexName("t3a");
      std::vector<uint8_t> Key(FBuffer.size());
      for (uint32_t I = 1; I <= FRows; ++I) {
        PutIntField(Key.data(), FFields[0], int32_t(Swizzle(I, FRows) + 1));
        if (!C.Find(false, Key.data(), 1, false, 0, FBuffer.data())) continue;
        C.GetCurrentRecord(FBuffer.data(), false);
        C.DeleteRecord(FBuffer.data(), true);
      }
    });
  }
  // Rows, sum of b and of c's lengths of a whole table.
  TDigest Contents(TDataCursor& C) {
    TDigest D;
    WholeTableOrder(C);
    Walk(C, D);
    return D;
  }

private:
  void WholeTableOrder(TDataCursor& C) const {
    if (FPhysicalWalks)
      C.SetIndexPos(PhysicalIndexPos);
    else
      C.SetIndexName("");
  }
  // A new table with the given secondary indexes, its Rows rows appended
  // through an exclusive cursor in one transaction.
  void Write(const std::string& Name, const std::vector<TIndexDefinition>& Indexes, const TRowValues& Row) {
    GenerateTable(FDb, Name, 0, FFields, Indexes, 0, {});
    TDataCursor C(FDb, false);
    C.SetTableName(Name);
    C.SetExclusive(true);
    C.OpenCursor(false, false);
    Insert(C, Row);
    C.CloseCursor(false);
  }
  static std::vector<TFieldDefinition> Layout() {
    return LayOutFields({{"a", QORVEL_INTEGER}, {"b", QORVEL_INTEGER}, {"c", QORVEL_STRING, 120}});
  }
  template <class TWork>
  void InTransaction(TWork&& Work) {
    FDb->StartTransaction(false, nullptr);
    try {
      Work();
    } catch (...) {
      FDb->RollbackTransaction(false);
      throw;
    }
    FDb->CommitTransaction(false, true, false);
  }
  void Walk(TDataCursor& C, TDigest& D) {
    C.SetToBegin();
    while (C.GetNextRecord(FBuffer.data()) == 0) {
      ++D.Rows;
      D.Sum += IntField(FBuffer.data(), FFields[1]);
      D.Length += int64_t(std::strlen(TextField(FBuffer.data(), FFields[2])));
    }
  }
  void Filtered(TDataCursor& C, const std::string& Text, TDigest& D) {
    int32_t H = 0;
    C.AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, H);
    C.ActivateFilter(H);
    Walk(C, D);
    C.DropFilter(H);
  }

  TDataDirectory* FDb;
  uint32_t FRows;
  std::vector<TFieldDefinition> FFields;
  std::vector<TDataCursor*> FCursors, FWrites;
  std::vector<uint8_t> FBuffer, FOut;
  int64_t FRefused = 0;
  bool FPhysicalWalks = true;
};

}  // namespace qorvel::bench
