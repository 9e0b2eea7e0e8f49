// Pieces the cursor and B-tree benchmarks share: a scratch folder, a
// unique integer index, the text-index slot every table carries, keys of
// that index, and tables of chosen fields and indexes generated in bulk
// (records written straight into the file, each index's tree built leaf by
// leaf from its sorted keys), so that read benchmarks need no write path.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "foundation/datatypes.h"
#include "foundation/keys.h"
#include "foundation/md5.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel::bench {

using TIntKey = std::array<uint8_t, 5>;

// The key of an integer in a unique integer index: the not-null flag, then
// the value's byte-comparable form.
inline TIntKey MakeIntKey(int32_t V) {
  TIntKey K{};
  K[0] = 1;
  FlipIntegerBits(V, K.data() + 1);
  return K;
}

// A field of a generated table: an integer, or a string of Length
// characters.
struct TBenchField {
  std::string Name;
  uint8_t DataType = QORVEL_INTEGER;
  uint16_t Length = 0;
};

// The definitions of the fields, numbered from 1 and laid out from the
// record header on.
inline std::vector<TFieldDefinition> LayOutFields(const std::vector<TBenchField>& Fields) {
  std::vector<TFieldDefinition> Out(Fields.size());
  uint16_t Offset = 25;
  for (size_t I = 0; I < Fields.size(); ++I) {
    TFieldDefinition& F = Out[I];
    F.FieldNum = uint16_t(I + 1);
    F.FieldName = Fields[I].Name;
    F.DataType = Fields[I].DataType;
    F.DataSize = Fields[I].DataType == QORVEL_STRING ? uint16_t(Fields[I].Length + 1) : 4;
    if (Fields[I].DataType == QORVEL_STRING) F.Length = Fields[I].Length;
    F.Offset = Offset;
    Offset = uint16_t(Offset + F.DataSize + 1);
  }
  return Out;
}

// An index on the given field numbers (1-based) of Fields.
inline TIndexDefinition FieldIndex(const std::string& Name, const std::vector<TFieldDefinition>& Fields,
                                   const std::vector<uint16_t>& FieldNums, bool Unique,
                                   const std::vector<bool>& Descending = {}) {
  TIndexDefinition D;
  D.IndexName = Name;
  D.KeyUnique = Unique ? 1 : 0;
  D.KeyFieldCount = uint8_t(FieldNums.size());
  int Size = Unique ? 0 : 4;
  for (size_t I = 0; I < FieldNums.size(); ++I) {
    D.KeyFields[I] = FieldNums[I];
    D.KeyDescendingFields[I] = I < Descending.size() && Descending[I] ? 1 : 0;
    Size += Fields[FieldNums[I] - 1].DataSize + 1;
  }
  D.KeySize = uint16_t(Size);
  return D;
}

[[noreturn]] inline void BenchFail(const std::string& What) {
  std::fprintf(stderr, "bench table: %s\n", What.c_str());
  std::abort();
}

// Writes the tree of the index at Pos from the keys of every record, leaves
// filled to what a page holds.
inline void BuildIndexTree(TDataCursor& C, uint8_t Pos) {
  TDataTable* T = C.DataTable();
  C.InternalSetIndexPos(Pos);
  const size_t KeySize = C.KeySize();
  const int32_t Count = T->GetPhysicalRecordsUsed();
  if (Count == 0) return;
  std::vector<uint8_t> Keys(size_t(Count) * KeySize);
  std::vector<uint8_t> Key(MaxKeySize + 1);
  for (int32_t N = 1; N <= Count; ++N) {
    TRecord* R = nullptr;
    if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) BenchFail("reading record " + std::to_string(N));
    C.GetKeyValues(R->Data(), Key.data());
    T->PutRecord(R);
    std::memcpy(&Keys[size_t(N - 1) * KeySize], Key.data(), KeySize);
  }
  std::vector<int32_t> Order(static_cast<size_t>(Count));
  std::iota(Order.begin(), Order.end(), 1);
  auto KeyOf = [&](int32_t N) { return &Keys[size_t(N - 1) * KeySize]; };
  std::stable_sort(Order.begin(), Order.end(), [&](int32_t A, int32_t B) {
    return C.CompareKeys(KeyOf(A), KeyOf(B), uint16_t(KeySize)) < 0;
  });
  auto NewPage = [&](uint8_t Type) {
    TPage* P = nullptr;
    if (!T->GetPage(nullptr, Pos, T->GetPhysicalPagesUsed() + 1, P)) BenchFail("new index page");
    P->Initialize(Pos);
    P->SetPageType(Type);
    return P;
  };
  struct TEntry {
    const uint8_t* Key;
    int32_t Page, Count;
  };
  std::vector<TEntry> Level;
  TPage* Previous = nullptr;
  int32_t LeafKeys = 0;
  for (size_t I = 0; I < Order.size();) {
    TPage* P = NewPage(PageTypeLeaf);
    if (LeafKeys == 0) LeafKeys = P->GetMaximumKeys();
    if (I == 0 && Order.size() <= size_t(LeafKeys)) P->SetPageType(PageTypeRootLeaf);
    int32_t K = 0;
    const uint8_t* First = KeyOf(Order[I]);
    for (; I < Order.size() && K < LeafKeys; ++I) {
      P->InsertKey(KeyOf(Order[I]), K);
      P->SetRecordNumber(K, Order[I]);
    }
    if (Previous != nullptr) {
      Previous->SetRightNumber(P->Number());
      P->SetLeftNumber(Previous->Number());
      T->PutPage(Previous);
    }
    P->SetDirty(true);
    Level.push_back({First, P->Number(), K});
    Previous = P;
  }
  T->PutPage(Previous);
  // Each level above links its pages as the leaves are linked.
  while (Level.size() > 1) {
    std::vector<TEntry> Upper;
    size_t Fanout = 0;
    Previous = nullptr;
    for (size_t I = 0; I < Level.size();) {
      TPage* P = NewPage(PageTypeInterior);
      if (Fanout == 0) Fanout = size_t(P->GetMaximumKeys());
      if (I == 0 && Level.size() <= Fanout) P->SetPageType(PageTypeRoot);
      int32_t K = 0, Sum = 0;
      const size_t Start = I;
      for (; I < Level.size() && I < Start + Fanout; ++I) {
        P->InsertKey(Level[I].Key, K);
        P->SetRecordNumber(K, Level[I].Page);
        P->SetLowerKeyCount(K, Level[I].Count);
        Sum += Level[I].Count;
      }
      if (Previous != nullptr) {
        Previous->SetRightNumber(P->Number());
        P->SetLeftNumber(Previous->Number());
        T->PutPage(Previous);
      }
      P->SetDirty(true);
      Upper.push_back({Level[Start].Key, P->Number(), Sum});
      Previous = P;
    }
    T->PutPage(Previous);
    Level = Upper;
  }
  T->SetRootPageNumber(Pos, Level[0].Page);
}

// Creates the table with the automatic primary index and the given
// secondary indexes, writes Count records (Fill sets the fields of record N
// in its buffer and leaves the header alone) and builds every index's tree.
inline void GenerateTable(TDataDirectory* Db, const std::string& Name, int32_t LocaleID,
                          const std::vector<TFieldDefinition>& Fields, const std::vector<TIndexDefinition>& Indexes,
                          int32_t Count, const std::function<void(int32_t, uint8_t*)>& Fill,
                          int32_t PageSize = 4096) {
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  for (size_t I = 0; I < Indexes.size(); ++I) Definitions[I + 1] = Indexes[I];
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Definitions[TextIndexSlot].KeyCompressionType = 3;
  Definitions[TextIndexSlot].NoKeyStatistics = 1;
  TDataTable* T = Db->CreateDataTable(Name, LocaleID, 1, 0, false, "", "", PageSize, 512, 0,
                                      uint16_t(Fields.size()), Fields.data(), uint8_t(Indexes.size()),
                                      Definitions, false, false, false);
  for (int32_t N = 1; N <= Count; ++N) {
    TRecord* R = nullptr;
    if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) BenchFail("writing record " + std::to_string(N));
    R->SetID(T->GetNextRecordID());
    Fill(N, R->Data());
    // The hash a write leaves (the fields hold no BLOB), so that the
    // table verifies as sound.
    constexpr int32_t Header = int32_t(sizeof(TRecordHeader));
    R->SetHash(MD5Buffer(R->Data() + Header, T->GetRecordSize() - Header));
    R->SetDirty(true);
    T->IncRecordCount();
    T->PutRecord(R);
    // Written blocks are flushed now and then, so that the cache can make
    // room while the file grows.
    if (N % 8192 == 0) T->FlushBuffers(false, false, false, false, false);
  }
  T->FlushBuffers(false, true, true, false, false);
  Db->CloseDataTable(T, true, false, false, false);
  TDataCursor C(Db, false);
  C.SetTableName(Name);
  C.SetExclusive(true);
  C.OpenCursor(false, false);
  for (uint8_t Pos = 0; Pos <= C.GetIndexCount(); ++Pos) {
    BuildIndexTree(C, Pos);
    C.DataTable()->FlushBuffers(false, true, true, false, false);
  }
  C.CloseCursor(true);
}

// Field values in a record buffer (the field's null flag, then its value).
inline void PutIntField(uint8_t* Data, const TFieldDefinition& F, int32_t V) {
  Data[F.Offset] = 1;
  std::memcpy(Data + F.Offset + 1, &V, 4);
}
inline void PutTextField(uint8_t* Data, const TFieldDefinition& F, const std::string& V) {
  Data[F.Offset] = 1;
  std::memset(Data + F.Offset + 1, 0, F.DataSize);
  std::memcpy(Data + F.Offset + 1, V.data(), std::min<size_t>(V.size(), F.Length));
}
inline int32_t IntField(const uint8_t* Data, const TFieldDefinition& F) {
  int32_t V;
  std::memcpy(&V, Data + F.Offset + 1, 4);
  return V;
}
inline const char* TextField(const uint8_t* Data, const TFieldDefinition& F) {
  return reinterpret_cast<const char*>(Data + F.Offset + 1);
}

// A folder of this process's own under TMPDIR (or /tmp).
inline std::string BenchFolder(const std::string& Name) {
  const char* Base = std::getenv("TMPDIR");
  return std::string(Base && *Base ? Base : "/tmp") + "/qorvel_" + Name + "_" + std::to_string(::getpid()) + "/";
}

// "ByID": unique, on field 1, an integer.
inline TIndexDefinition UniqueIntIndex() {
  TIndexDefinition D;
  D.IndexName = "ByID";
  D.KeyUnique = 1;
  D.KeyFieldCount = 1;
  D.KeyFields[0] = 1;
  D.KeySize = 5;
  return D;
}

// The 32 index slots of a table with the automatic primary index, ByID and
// the text-index slot.
inline std::vector<TIndexDefinition> IntTableIndexes() {
  std::vector<TIndexDefinition> Definitions(32);
  Definitions[0] = TIndexFile::AutoPrimaryIndex();
  Definitions[1] = UniqueIntIndex();
  Definitions[TextIndexSlot].IndexName = "Sys Text";
  Definitions[TextIndexSlot].KeySize = 68;
  Definitions[TextIndexSlot].KeyCompressionType = 3;
  Definitions[TextIndexSlot].NoKeyStatistics = 1;
  return Definitions;
}

// Rows of an integer and a text of up to 30 characters: the integers
// 1..Count in a scrambled order, the texts from Count / 10 values (ten
// records each) sharing a long prefix, so that key comparisons run deep.
struct TIntTextRow {
  int32_t Int;
  std::string Text;
};
inline std::vector<TIntTextRow> IntTextRows(int32_t Count) {
  std::vector<TIntTextRow> Rows;
  Rows.reserve(size_t(Count));
  const int32_t Texts = Count / 10 > 0 ? Count / 10 : 1;
  for (int32_t I = 0; I < Count; ++I) {
    // 7919 is prime and does not divide Count for the sizes used here.
    const int32_t V = int32_t((int64_t(I) * 7919) % Count) + 1;
    std::string Text = "customer record name " + std::to_string((int64_t(I) * 104729) % Texts);
    Rows.push_back({V, Text.substr(0, 30)});
  }
  return Rows;
}

}  // namespace qorvel::bench
