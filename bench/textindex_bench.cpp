// The word index's two costs that grow with outside input.
//
// WordList: the distinct words of one memo value (every word different, in
// random order: the worst shape for a sorted list), as the word index builds
// them (CreateWordsList: gathered in a tree, handed over in order) against
// the same split straight into the sorted locale list, which moves every
// later word on each insert. Both lists are checked equal at start.
//
// Filter: a TEXTSEARCH filter (one word and one prefix) over 20,000 records
// answered from the word index, against the same condition on an identical
// column without the word index (a record scan). Both counts are checked
// equal at start.
//
// Run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving
// and compare the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cursor/datacursor.h"
#include "engine/dataengine.h"
#include "engine/datasession.h"
#include "engine/textwords.h"
#include "foundation/datatypes.h"
#include "storage/datadirectory.h"
#include "storage/indexfile.h"

namespace qorvel {
namespace {

// Prints the message and aborts the whole process, so a failed setup or check ends the run before
// its benchmark reports a figure.
[[noreturn]] void Fail(const std::string& What) {
  std::fprintf(stderr, "textindex_bench: %s\n", What.c_str());
  std::abort();
}

constexpr int32_t RecordCount = 20000;
// A field takes one flag byte and then its DataSize bytes. Title has its flag at 25 and its text
// from 26 to 66, so Copy starts at 25 + 1 + 41 = 67. A change of TitleSize must move CopyAt with
// it.
constexpr uint16_t TitleAt = 25;
constexpr uint16_t CopyAt = 67;
constexpr uint16_t TitleSize = 41;

// Builds the one table that the filter benchmarks share and keeps a cursor open on it. Cursor is
// declared after Session, so it is destroyed first, while the session it works in still exists.
struct TBench {
  TBench() {
    TDataEngine* E = DataEngine();
    E->Initialize("qorvel.lck");
    InstallDataDirectoryFactory();
    Session = std::make_unique<TDataSession>(DataEngine());
    Db = static_cast<TDataDirectory*>(Session->OpenDataDirectory("Memory", " ", false, false, false));
    TFieldDefinition Fields[2];
    for (int I = 0; I < 2; ++I) {
      Fields[I].FieldNum = uint16_t(I + 1);
      Fields[I].FieldName = I == 0 ? "Title" : "Copy";
      Fields[I].DataType = QORVEL_STRING;
      Fields[I].Length = TitleSize - 1;
      Fields[I].DataSize = TitleSize;
      Fields[I].Offset = I == 0 ? TitleAt : CopyAt;
    }
    std::vector<TIndexDefinition> Definitions(32);
    Definitions[0] = TIndexFile::AutoPrimaryIndex();
    Definitions[TextIndexSlot].IndexName = "Sys Text";
    Definitions[TextIndexSlot].KeySize = 68;
    Definitions[TextIndexSlot].KeyCompressionType = 3;
    Definitions[TextIndexSlot].NoKeyStatistics = 1;
    Definitions[TextIndexSlot].KeyFieldCount = 1;
    // Field number 1 is Title. Copy stays out of the word index, which is what makes a filter on
    // it scan the records.
    Definitions[TextIndexSlot].KeyFields[0] = 1;
    TDataTable* T = Db->CreateDataTable("words", 0, 1, 0, false, "", "", 4096, 512, 0, 2, Fields, 0,
                                        Definitions, false, false, false);
    Db->CloseDataTable(T, true, false, false, false);
    Cursor = std::make_unique<TDataCursor>(Db, false);
    Cursor->SetTableName("words");
    Cursor->SetExclusive(true);
    Cursor->OpenCursor(false, false);
    // The pointer from CreateDataTable was given up by CloseDataTable, so T is taken again from
    // the open cursor.
    T = Cursor->DataTable();
    // The fixed seed gives the same titles, and so the same match counts, in every run.
    std::mt19937 Random(7);
    T->WriteLockTable();
    for (int32_t N = 1; N <= RecordCount; ++N) {
      std::string Title;
      // Four words from w0 to w4999, each with a space, take at most 4 * 6 = 24 characters, well
      // within the 40 of the field.
      for (int W = 0; W < 4; ++W) Title += "w" + std::to_string(Random() % 5000) + " ";
      TRecord* R = nullptr;
      if (!T->GetRecord(nullptr, N, false, ReadAheadNone, R)) Fail("record");
      R->SetID(T->GetNextRecordID());
      // Both columns get the same text, so the two filters must select the same records.
      for (uint16_t At : {TitleAt, CopyAt}) {
        R->Data()[At] = 1;
        std::memcpy(R->Data() + At + 1, Title.data(), Title.size());
      }
      R->SetDirty(true);
      T->IncRecordCount();
      // The bytes are copied before PutRecord hands the record back; the word index entries are
      // then made from this copy, numbered N.
      std::vector<uint8_t> Rec(R->Data(), R->Data() + Cursor->RecordSize());
      T->PutRecord(R);
      TDataCursor::PutRecordNo(N, Rec.data());
      Cursor->CreateTextIndexes(Rec.data());
    }
    T->WriteUnlockTable();
    Cursor->SetIndexPos(PhysicalIndexPos);
  }
  // Adds the filter, counts the records under it and drops it again, so no filter is left to
  // narrow the next count. A timed pass therefore includes adding and dropping the filter, not
  // just the count.
  int32_t Count(const std::string& Filter) {
    int32_t H = 0;
    Cursor->AddFilter(nullptr, &Filter, nullptr, true, nullptr, false, true, false, false, H);
    Cursor->ActivateFilter(H);
    const int32_t N = Cursor->GetRecordCount();
    Cursor->DropFilter(H);
    return N;
  }
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Db = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
};

// The table is built on the first call, which the benchmarks reach through their checks, ahead of
// the timed loop.
TBench& Bench() {
  static TBench B;
  return B;
}

// Of the 5000 possible words, the prefix w4 covers w4, w40 to w49, w400 to w499 and w4000 to
// w4999: 1 + 10 + 100 + 1000 = 1111.
const std::string IndexedFilter = "TEXTSEARCH('w123 w4*' IN Title)";
const std::string ScannedFilter = "TEXTSEARCH('w123 w4*' IN Copy)";

// Runs the comparison once per process, through the static's initializer. A count of zero fails
// too, since two empty results would agree without showing that either path finds anything.
void CheckFilters() {
  static const bool Checked = [] {
    const int32_t A = Bench().Count(IndexedFilter), B = Bench().Count(ScannedFilter);
    if (A != B || A == 0)
      Fail("the index and the record scan disagree: " + std::to_string(A) + " " + std::to_string(B));
    return true;
  }();
  (void)Checked;
}

void BM_Filter_WordIndex(benchmark::State& State) {
  CheckFilters();
  for (auto _ : State) benchmark::DoNotOptimize(Bench().Count(IndexedFilter));
}
void BM_Filter_RecordScan(benchmark::State& State) {
  CheckFilters();
  for (auto _ : State) benchmark::DoNotOptimize(Bench().Count(ScannedFilter));
}

// Holds each of word0 to word(Words - 1) once, shuffled with a fixed seed, so the check and both
// benchmarks split the same text. For 1000 words that is 10 * 6 + 90 * 7 + 900 * 8 = 7890 bytes.
std::string Memo(int32_t Words) {
  std::vector<int32_t> Order(static_cast<size_t>(Words));
  for (int32_t I = 0; I < Words; ++I) Order[size_t(I)] = I;
  std::shuffle(Order.begin(), Order.end(), std::mt19937(11));
  std::string Text;
  for (int32_t I : Order) Text += "word" + std::to_string(I) + " ";
  return Text;
}

// Lets the engine split the text straight into the caller's list, with the default space and
// include characters.
void SortedInsert(const std::string& Text, TLocaleStringList& List) {
  DataEngine()->BuildWordList("words", "Notes", Text.data(), int32_t(Text.size()), List,
                              DefaultTextIndexSpaceChars(), DefaultTextIndexIncludeChars(), false, false);
}

// Each list must hold exactly Words entries, so a lost or doubled word fails, and the entries must
// match position by position, so the order is compared as well. It runs at every entry to a word
// list benchmark, outside the timed loop.
void CheckWordLists(int32_t Words) {
  const std::string Text = Memo(Words);
  TLocaleStringList A, B;
  Bench().Cursor->CreateWordsList("words", "Notes", Text.data(), int32_t(Text.size()), A, false, false);
  SortedInsert(Text, B);
  if (A.Count() != Words || B.Count() != Words) Fail("word count");
  for (int32_t I = 0; I < Words; ++I)
    if (A.Strings(I) != B.Strings(I)) Fail("word lists differ");
}

void BM_WordList_Cursor(benchmark::State& State) {
  const int32_t Words = int32_t(State.range(0));
  CheckWordLists(Words);
  const std::string Text = Memo(Words);
  for (auto _ : State) {
    // A fresh list each time makes every pass start from empty; freeing it is part of the measured
    // time.
    TLocaleStringList List;
    Bench().Cursor->CreateWordsList("words", "Notes", Text.data(), int32_t(Text.size()), List, false, false);
    benchmark::DoNotOptimize(List.Count());
  }
}
void BM_WordList_SortedInsert(benchmark::State& State) {
  const int32_t Words = int32_t(State.range(0));
  CheckWordLists(Words);
  const std::string Text = Memo(Words);
  for (auto _ : State) {
    TLocaleStringList List;
    SortedInsert(Text, List);
    benchmark::DoNotOptimize(List.Count());
  }
}

}  // namespace
}  // namespace qorvel

BENCHMARK(qorvel::BM_Filter_WordIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(qorvel::BM_Filter_RecordScan)->Unit(benchmark::kMillisecond);
// The three sizes show how the cost grows with the number of words; both word list benchmarks need
// the same sizes to be compared line by line.
BENCHMARK(qorvel::BM_WordList_Cursor)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(qorvel::BM_WordList_SortedInsert)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
