#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/errors.h"
#include "foundation/keys.h"
#include "storage/page.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

class TPageTest : public TTableFileTest {
protected:
  static constexpr int32_t PageSize = 1024;
  static constexpr int32_t Area = PageSize - 13;

  void SetUp() override {
    TTableFileTest::SetUp();
    Data->FHeader.IndexPageSize = PageSize;
  }
  void Define(uint16_t KeySize, bool Unique, uint8_t Compression, bool NoStatistics = false) {
    TIndexDefinition Definition;
    Definition.IndexName = "ByKey";
    Definition.KeySize = KeySize;
    Definition.KeyUnique = Unique;
    Definition.KeyCompressionType = Compression;
    Definition.NoKeyStatistics = NoStatistics;
    Definition.KeyFieldCount = 1;
    Definition.KeyFields[0] = 1;
    Index->SetIndexDefinition(1, Definition);
  }
  std::unique_ptr<TPage> NewPage(uint8_t Type) {
    auto Page = ReadPage();
    Page->SetPageType(Type);
    return Page;
  }
  // A clean page for reading into.
  std::unique_ptr<TPage> ReadPage() {
    auto Page = std::make_unique<TPage>(*Index);
    Page->Initialize(1);
    return Page;
  }
  // Inserts after position At and keeps the counts as the B-tree code does.
  void Insert(TPage& Page, const std::vector<uint8_t>& Key, int32_t At, int32_t Number) {
    Page.InsertKey(Key.data(), At);
    Page.SetRecordNumber(At, Number);
    Page.CalculateCompressedSize(At, true, false);
  }
  std::vector<uint8_t> Packed(TPage& Page) {
    std::vector<uint8_t> Bytes(PageSize);
    Page.Write(Bytes.data());
    return Bytes;
  }
  uint16_t ReadError(std::vector<uint8_t> Bytes) {
    auto Page = ReadPage();
    return ErrorOf([&] { Page->Read(Bytes.data()); });
  }
};

// Keys of 12 bytes with shared prefixes and zero tails of every length.
std::vector<std::vector<uint8_t>> SampleKeys(int Count) {
  std::vector<std::vector<uint8_t>> Keys;
  std::mt19937 Random(7);
  for (int I = 0; I < Count; ++I) {
    std::vector<uint8_t> Key(12, 0);
    int Significant = 1 + static_cast<int>(Random() % 12);
    for (int J = 0; J < Significant; ++J) Key[J] = static_cast<uint8_t>(Random() % 3);
    if (I % 4 == 0) std::fill(Key.begin() + 8, Key.end(), static_cast<uint8_t>(I));  // a row-number tail
    Keys.push_back(Key);
  }
  std::sort(Keys.begin(), Keys.end());
  return Keys;
}

TEST_F(TPageTest, EveryFormRoundTrips) {
  struct TCase {
    uint8_t Type;
    bool Unique;
    uint8_t Compression;
    bool NoStatistics;
  } Cases[] = {
      {PageTypeLeaf, true, 0, false},  {PageTypeLeaf, false, 0, false}, {PageTypeLeaf, true, 1, false},
      {PageTypeLeaf, false, 1, false}, {PageTypeLeaf, true, 2, false},  {PageTypeLeaf, false, 2, false},
      {PageTypeLeaf, true, 3, false},  {PageTypeLeaf, false, 3, false}, {PageTypeRootLeaf, false, 3, false},
      {PageTypeRoot, true, 3, false},  {PageTypeInterior, false, 0, true},
  };
  const auto Keys = SampleKeys(40);
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << int(C.Type) << " unique " << C.Unique << " compression " << int(C.Compression));
    Define(12, C.Unique, C.Compression, C.NoStatistics);
    auto Page = NewPage(C.Type);
    // Inserted out of order, some deleted again, so that the counts of the
    // neighbours are recomputed on both paths.
    for (size_t I = 0; I < Keys.size(); I += 2) Insert(*Page, Keys[I], Page->GetNumberOfKeys(), int32_t(100 + I));
    for (size_t I = 1; I < Keys.size(); I += 2) Insert(*Page, Keys[I], int32_t(I), int32_t(100 + I));
    for (int32_t At : {1, 10, 0}) {
      if (At == 0) At = Page->GetNumberOfKeys();
      Page->CalculateCompressedSize(At, false, false);
      Page->DeleteKey(At);
    }
    for (int32_t I = 1; I <= Page->GetNumberOfKeys(); ++I) Page->SetLowerKeyCount(I, I);
    const uint16_t Incremental = Page->GetCompressedSize();
    Page->RecalculateTotalCompressedSize();
    EXPECT_EQ(Page->GetCompressedSize(), Incremental);
    EXPECT_EQ(Page->GetCompressedSize() != 0, C.Compression != 0 && C.Type >= PageTypeLeaf);
    EXPECT_FALSE(Page->PageDataOverflowed());

    std::vector<uint8_t> Bytes = Packed(*Page);
    // A write buffer that held a fuller page before: every byte the page
    // does not fill goes out as zero all the same.
    std::vector<uint8_t> Reused(PageSize, 0xAA);
    Page->Write(Reused.data());
    EXPECT_EQ(Reused, Bytes);
    auto Back = ReadPage();
    Back->Read(Bytes.data());
    ASSERT_EQ(Back->GetNumberOfKeys(), Page->GetNumberOfKeys());
    EXPECT_EQ(Back->GetPageType(), C.Type);
    for (int32_t I = 1; I <= Page->GetNumberOfKeys(); ++I) {
      EXPECT_EQ(std::memcmp(Back->GetKey(I), Page->GetKey(I), 12), 0) << I;
      EXPECT_EQ(Back->GetRecordNumber(I), Page->GetRecordNumber(I));
      EXPECT_EQ(Back->GetLowerKeyCount(I), Page->GetLowerKeyCount(I));
      EXPECT_EQ(Back->GetTrailingByteCount(I), Page->GetTrailingByteCount(I));
      if (I > 1) {
        EXPECT_EQ(Back->GetDuplicateByteCount(I), Page->GetDuplicateByteCount(I));
      }
    }
    // A compressed leaf takes exactly its compressed size.
    if (Page->GetCompressedSize() != 0) {
      EXPECT_TRUE(std::all_of(Bytes.begin() + 13 + Page->GetCompressedSize(), Bytes.end(), [](uint8_t B) { return B == 0; }));
      EXPECT_NE(Bytes[13 + Page->GetCompressedSize() - 1] | Bytes[13 + Page->GetCompressedSize() - 2] |
                    Bytes[13 + Page->GetCompressedSize() - 3] | Bytes[13 + Page->GetCompressedSize() - 4],
                0);  // the last record number
    }
  }
}

TEST_F(TPageTest, CompressedSizesOfTheForms) {
  // Unique, compression 1, keys differing only in the last byte: 15 bytes
  // for the first entry, 6 for each later one.
  Define(10, true, KeyCompressionDuplicate);
  auto Page = NewPage(PageTypeLeaf);
  for (int I = 0; I < 5; ++I) {
    std::vector<uint8_t> Key(10, 'a');
    Key[9] = static_cast<uint8_t>('a' + I);
    Insert(*Page, Key, I, I + 1);
  }
  EXPECT_EQ(Page->GetCompressedSize(), 15 + 4 * 6);
  std::vector<uint8_t> Bytes = Packed(*Page);
  EXPECT_EQ(Bytes[13], 0);
  EXPECT_EQ(Bytes[13 + 15], 9);
  EXPECT_EQ(Bytes[13 + 16], 'b');
  // Deleting the first key makes the next one whole again.
  int32_t First = 1;
  Page->CalculateCompressedSize(First, false, false);
  Page->DeleteKey(First);
  EXPECT_EQ(Page->GetDuplicateByteCount(1), 0);
  EXPECT_EQ(Page->GetCompressedSize(), 15 + 3 * 6);

  // Non-unique, compression 2: zeros before the closing 4 bytes are dropped.
  Define(12, false, KeyCompressionTrailing);
  Page = NewPage(PageTypeLeaf);
  Insert(*Page, {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, 0, 1);
  EXPECT_EQ(Page->GetTrailingByteCount(1), 8);
  EXPECT_EQ(Page->GetCompressedSize(), 12 - 8 + 5);

  // Compression 3 with fewer than 5 bytes after the shared ones: no trailing count.
  Define(6, false, KeyCompressionFull);
  Page = NewPage(PageTypeLeaf);
  Insert(*Page, {1, 2, 0, 0, 0, 0}, 0, 1);
  Insert(*Page, {1, 2, 3, 0, 0, 0}, 1, 2);
  EXPECT_EQ(Page->GetDuplicateByteCount(2), 2);
  EXPECT_EQ(Page->GetTrailingByteCount(2), 0);

  // Counts stop at 254.
  Define(300, true, KeyCompressionFull);
  Page = NewPage(PageTypeLeaf);
  std::vector<uint8_t> Zeros(300, 0);
  Insert(*Page, Zeros, 0, 1);
  Insert(*Page, Zeros, 1, 2);
  EXPECT_EQ(Page->GetTrailingByteCount(1), 254);
  EXPECT_EQ(Page->GetDuplicateByteCount(2), 254);
  EXPECT_EQ(Page->GetTrailingByteCount(2), 46);
  auto Back = ReadPage();
  Bytes = Packed(*Page);
  Back->Read(Bytes.data());
  EXPECT_EQ(std::memcmp(Back->GetKey(2), Zeros.data(), 300), 0);
}

TEST_F(TPageTest, InteriorCountsAndLimits) {
  Define(12, true, KeyCompressionFull);
  auto Page = NewPage(PageTypeInterior);
  std::vector<uint8_t> Key(12, 1);
  for (int I = 0; I < 3; ++I) {
    Insert(*Page, Key, I, 10 + I);
    Page->SetLowerKeyCount(I + 1, 5 * (I + 1));
  }
  EXPECT_EQ(Page->GetCompressedSize(), 0);
  EXPECT_EQ(Page->GetTotalLowerKeyCount(), 30);
  EXPECT_EQ(Page->GetPageKeyCount(3), 15);
  Page->IncLowerKeyCount(1);
  EXPECT_EQ(Page->GetLowerKeyCount(1), 6);
  EXPECT_EQ(Page->GetMaximumKeys(), Area / 20);
  Page->SetNumberOfKeys(static_cast<uint16_t>(Area / 20 + 1));
  EXPECT_TRUE(Page->PageDataOverflowed());
  std::vector<uint8_t> Bytes(PageSize);
  EXPECT_EQ(ErrorOf([&] { Page->Write(Bytes.data()); }), QORVEL_INDEXCORRUPT);

  Define(12, true, KeyCompressionNone, true);
  Page = NewPage(PageTypeLeaf);
  Insert(*Page, Key, 0, 1);
  EXPECT_EQ(Page->GetLowerKeyCount(1), 1);
  EXPECT_EQ(Page->GetMaximumKeys(), Area / 16);
}

// The working entries are sized once for the most a page can hold: filling
// it up to its overflow never moves them.
TEST_F(TPageTest, FillingAPageKeepsItsWorkingMemory) {
  for (uint8_t Compression : {KeyCompressionNone, KeyCompressionDuplicate, KeyCompressionFull}) {
    Define(12, true, Compression);
    auto Page = NewPage(PageTypeLeaf);
    std::vector<uint8_t> Key(12, 0);
    int32_t At = 0;
    Page->InsertKey(Key.data(), At);
    const uint8_t* Memory = Page->Data();
    int32_t Count = 1;
    while (!Page->PageDataOverflowed()) {
      Key[11] = static_cast<uint8_t>(Count);
      Key[10] = static_cast<uint8_t>(Count >> 8);
      Insert(*Page, Key, Count, Count);
      ++Count;
      ASSERT_EQ(Page->Data(), Memory) << "compression " << int(Compression) << " entry " << Count;
    }
    EXPECT_EQ(Page->GetNumberOfKeys(), Count);
    // Cut back and filled again by count: still in place.
    Page->SetNumberOfKeys(1);
    Page->SetNumberOfKeys(static_cast<uint16_t>(Count));
    EXPECT_EQ(Page->Data(), Memory);
  }
}

// Inserts and deletes move whichever part of the entries is smaller, so the
// entries wander inside the working memory: in every order (descending runs
// use up the room in front, ascending ones the room behind) they stay one
// contiguous run from GetKey(1), in the order of a plain model, with the
// compressed size of a full recount and the same entries after a write and
// a read; the memory itself never moves.
TEST_F(TPageTest, EntriesStayInOrderWhereverTheyMove) {
  constexpr uint16_t K = 8;
  for (uint8_t Compression : {KeyCompressionNone, KeyCompressionFull}) {
    Define(K, true, Compression);
    auto Page = NewPage(PageTypeLeaf);
    std::vector<std::pair<std::vector<uint8_t>, int32_t>> Model;
    std::mt19937 Random(11);
    int32_t Serial = 0;
    const uint8_t* Memory = nullptr;
    auto Check = [&](const char* Phase) {
      ASSERT_EQ(Page->GetNumberOfKeys(), Model.size()) << Phase;
      const size_t E = K + 10;
      // Each entry where it is, then all of them at one stride once joined.
      for (bool Joined : {false, true}) {
        if (Joined) Page->JoinEntries();
        for (size_t I = 0; I < Model.size(); ++I) {
          const int32_t At = static_cast<int32_t>(I + 1);
          if (Joined) {
            ASSERT_EQ(Page->GetKey(At), Page->GetKey(1) + I * E) << Phase;
          }
          ASSERT_EQ(std::vector<uint8_t>(Page->GetKey(At), Page->GetKey(At) + K), Model[I].first) << Phase << " " << I;
          ASSERT_EQ(Page->GetRecordNumber(At), Model[I].second) << Phase << " " << I;
        }
      }
      const uint16_t Size = Page->GetCompressedSize();
      Page->RecalculateTotalCompressedSize();
      EXPECT_EQ(Page->GetCompressedSize(), Size) << Phase;
      if (!Model.empty()) {
        EXPECT_EQ(Page->Data(), Memory) << Phase;
      }
      auto Copy = ReadPage();
      Copy->Read(Packed(*Page).data());
      ASSERT_EQ(Copy->GetNumberOfKeys(), Model.size()) << Phase;
      for (size_t I = 0; I < Model.size(); ++I)
        ASSERT_EQ(std::memcmp(Copy->GetKey(static_cast<int32_t>(I + 1)), Model[I].first.data(), K), 0) << Phase;
    };
    // Unique keys in the order of their position: the model is sorted by
    // position, keys are random bytes (their order does not matter here).
    int32_t Last = 0;
    auto InsertAt = [&](int32_t After) {
      Last = After + 1;
      std::vector<uint8_t> Key(K, 0);
      for (size_t B = 0; B < 4; ++B) Key[B] = static_cast<uint8_t>('a' + Random() % 3);
      Key[4] = static_cast<uint8_t>(++Serial);
      Key[5] = static_cast<uint8_t>(Serial >> 8);
      Insert(*Page, Key, After, Serial);
      if (!Memory) Memory = Page->Data();
      Model.insert(Model.begin() + After, {Key, Serial});
    };
    // At most 70 entries: a page of 1,024 bytes holds 84 uncompressed.
    for (int I = 0; I < 20; ++I) InsertAt(0);  // descending: the room in front runs out
    Check("descending");
    for (int I = 0; I < 20; ++I) InsertAt(static_cast<int32_t>(Model.size()));  // ascending
    Check("ascending");
    while (Model.size() < 70) InsertAt(static_cast<int32_t>(Random() % (Model.size() + 1)));
    Check("random");
    for (int I = 0; I < 40 && !Model.empty(); ++I) {
      const int32_t At = static_cast<int32_t>(Random() % Model.size()) + 1;
      // As the B-tree code deletes: the counts first, then the entry.
      Page->CalculateCompressedSize(At, false, false);
      int32_t Counter = At;
      Page->DeleteKey(Counter);
      Model.erase(Model.begin() + (At - 1));
    }
    Check("deleted");
    for (int I = 0; I < 30; ++I) InsertAt(static_cast<int32_t>(Random() % (Model.size() + 1)));
    Check("mixed");
    // Cut back by count and filled again.
    Page->SetNumberOfKeys(10);
    Page->RecalculateTotalCompressedSize();
    Model.resize(10);
    Check("cut");
    Page->SetNumberOfKeys(0);
    Page->RecalculateTotalCompressedSize();
    Model.clear();
    Check("empty");
    for (int I = 0; I < 20; ++I) InsertAt(static_cast<int32_t>(Random() % (Model.size() + 1)));
    Check("again");
    // Grown by count, as the B-tree code makes room for a run of entries:
    // the new entries are zeros after the old ones, wherever those were.
    // Uncompressed, 84 fill the page and the memory reserved for it but one.
    const uint16_t Grown = Compression == KeyCompressionNone ? 84 : 72;
    Page->SetNumberOfKeys(Grown);
    Page->RecalculateTotalCompressedSize();
    Model.resize(Grown, {std::vector<uint8_t>(K, 0), 0});
    Check("grown");
  }
}

// A large page keeps room between the halves of its entries while it is
// filled: every entry, count, copy and packed form is that of a plain model
// on both sides of it, through random inserts, deletes and cuts.
TEST_F(TPageTest, LargePagesKeepTheirEntriesAcrossTheGap) {
  constexpr int32_t Large = 4096;
  Data->FHeader.IndexPageSize = Large;
  struct TCase {
    uint8_t Type;
    bool Unique;
    uint8_t Compression;
  } Cases[] = {{PageTypeLeaf, true, KeyCompressionFull}, {PageTypeLeaf, false, KeyCompressionNone}, {PageTypeInterior, true, 0}};
  constexpr uint16_t K = 8;
  const size_t E = K + 10;
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(C.Type) << " compression " << int(C.Compression));
    Define(K, C.Unique, C.Compression);
    auto Page = NewPage(C.Type);
    struct TEntry {
      std::vector<uint8_t> Key;
      int32_t Number;
      int32_t Lower;
    };
    std::vector<TEntry> Model;
    std::mt19937 Random(17);
    int32_t Serial = 0;
    auto Check = [&](const char* Phase) {
      ASSERT_EQ(Page->GetNumberOfKeys(), Model.size()) << Phase;
      int32_t Lower = 0;
      for (size_t I = 0; I < Model.size(); ++I) {
        const int32_t At = static_cast<int32_t>(I + 1);
        ASSERT_EQ(std::memcmp(Page->GetKey(At), Model[I].Key.data(), K), 0) << Phase << " " << I;
        ASSERT_EQ(Page->GetRecordNumber(At), Model[I].Number) << Phase << " " << I;
        if (C.Type == PageTypeInterior) {
          ASSERT_EQ(Page->GetPageKeyCount(At), Lower) << Phase << " " << I;
          Lower += Model[I].Lower;
        }
      }
      if (C.Type == PageTypeInterior) {
        EXPECT_EQ(Page->GetTotalLowerKeyCount(), Lower) << Phase;
      }
      const uint16_t Size = Page->GetCompressedSize();
      Page->RecalculateTotalCompressedSize();
      EXPECT_EQ(Page->GetCompressedSize(), Size) << Phase;
      // A copy and a write and read give the entries at one stride.
      auto Copied = ReadPage();
      Copied->Copy(*Page);
      std::vector<uint8_t> Bytes(Large);
      Page->Write(Bytes.data());
      auto Back = ReadPage();
      Back->Read(Bytes.data());
      for (TPage* Other : {Copied.get(), Back.get()}) {
        ASSERT_EQ(Other->GetNumberOfKeys(), Model.size()) << Phase;
        EXPECT_EQ(Other->DataSize(), static_cast<int32_t>(Model.size() * E)) << Phase;
        for (size_t I = 0; I < Model.size(); ++I) {
          ASSERT_EQ(Other->GetKey(static_cast<int32_t>(I + 1)), Other->GetKey(1) + I * E) << Phase;
          ASSERT_EQ(std::memcmp(Other->GetKey(static_cast<int32_t>(I + 1)), Model[I].Key.data(), K), 0) << Phase;
        }
      }
    };
    int32_t Last = 0;
    auto InsertAt = [&](int32_t After) {
      Last = After + 1;
      std::vector<uint8_t> Key(K, 0);
      for (size_t B = 0; B < 3; ++B) Key[B] = static_cast<uint8_t>('a' + Random() % 4);
      Key[6] = static_cast<uint8_t>(++Serial >> 8);
      Key[7] = static_cast<uint8_t>(Serial);
      Insert(*Page, Key, After, Serial);
      const int32_t Lower = 1 + Serial % 7;
      Page->SetLowerKeyCount(After + 1, Lower);
      Model.insert(Model.begin() + After, {Key, Serial, Lower});
    };
    // Past two doublings of the page's entries, with checks on the way.
    const size_t Most = static_cast<size_t>(Page->GetMaximumKeys());
    while (Model.size() < Most && !Page->PageDataOverflowed()) {
      InsertAt(static_cast<int32_t>(Random() % (Model.size() + 1)));
      if (Model.size() % 61 == 0) Check("filling");
    }
    if (Page->PageDataOverflowed()) {
      // The entry that overflowed it out again.
      Page->CalculateCompressedSize(Last, false, false);
      Page->DeleteKey(Last);
      Model.erase(Model.begin() + (Last - 1));
    }
    ASSERT_GT(Model.size(), 150u);
    Check("full");
    // The counts of the entries either side of the gap, as the B-tree code
    // deletes: the counts first, then the entry.
    for (int I = 0; I < 50; ++I) {
      const int32_t At = static_cast<int32_t>(Random() % Model.size()) + 1;
      Page->CalculateCompressedSize(At, false, false);
      int32_t Counter = At;
      Page->DeleteKey(Counter);
      Model.erase(Model.begin() + (At - 1));
      if (I % 2 == 0) InsertAt(static_cast<int32_t>(Random() % (Model.size() + 1)));
    }
    Check("deleted");
    Page->SetNumberOfKeys(100);
    Page->RecalculateTotalCompressedSize();
    Model.resize(100);
    Check("cut");
  }
}

// The shared-start and trailing-zero counts of the compressed forms, taken
// a word at a time, are those of the key functions, for every key size and
// shape (long runs of equal bytes and of zeros, counts past 254).
TEST_F(TPageTest, CompressionCountsMatchTheKeyFunctions) {
  std::mt19937 Random(3);
  for (uint16_t K : {1, 5, 7, 8, 9, 12, 15, 16, 20, 23, 32, 33, 36, 37, 64, 255, 300}) {
    for (bool Unique : {true, false}) {
      Define(K, Unique, KeyCompressionFull);
      auto Page = NewPage(PageTypeLeaf);
      std::vector<uint8_t> A(K), B(K);
      for (size_t I = 0; I < K; ++I) A[I] = static_cast<uint8_t>('a' + Random() % 3);
      int32_t At = 0;
      Page->InsertKey(A.data(), At);
      for (int Round = 0; Round < 40; ++Round) {
        // B shares a random start with A, then random bytes, then zeros.
        const size_t Shared = Random() % (K + 1), Zeros = Random() % (K + 1);
        for (size_t I = 0; I < K; ++I) B[I] = I < Shared ? A[I] : static_cast<uint8_t>(Random() % 3);
        for (size_t I = 0; I < Zeros; ++I) B[K - 1 - I] = 0;
        At = 1;
        Page->InsertKey(B.data(), At);
        const uint8_t D = Page->CalculateDuplicateByteCount(1, 2);
        ASSERT_EQ(D, GetDuplicateCount(A.data(), B.data(), K)) << K;
        for (uint8_t Dup : {uint8_t(0), D}) {
          uint8_t Expected = 0;
          if (Unique && K - Dup > 0) Expected = GetTrailingCount(B.data() + K - 1, static_cast<uint16_t>(K - Dup));
          if (!Unique && K - Dup >= 5) Expected = GetTrailingCount(B.data() + K - 5, static_cast<uint16_t>(K - Dup - 4));
          ASSERT_EQ(Page->CalculateTrailingByteCount(2, Dup), Expected) << K << " " << Unique;
        }
        Page->DeleteKey(At);
      }
    }
  }
}

TEST_F(TPageTest, DamagedPagesRaiseIndexCorruption) {
  auto Build = [](uint8_t Type, uint16_t Keys, std::initializer_list<std::vector<uint8_t>> Entries) {
    std::vector<uint8_t> Bytes(PageSize, 0);
    TPageHeader Header;
    Header.PageType = Type;
    Header.NumberOfKeys = Keys;
    StoreRecord(Header, Bytes.data());
    size_t Pos = 13;
    for (const auto& E : Entries) {
      std::copy(E.begin(), E.end(), Bytes.begin() + static_cast<ptrdiff_t>(Pos));
      Pos += E.size();
    }
    return Bytes;
  };
  const std::vector<uint8_t> Whole(17, 1);  // count byte, 12 key bytes, record number
  struct TCase {
    const char* What;
    uint16_t KeySize;
    bool Unique;
    uint8_t Compression;
    uint8_t Type;
    std::vector<uint8_t> Bytes;
  } Cases[] = {
      {"entries past the area", 12, true, 0, PageTypeLeaf, Build(PageTypeLeaf, 64, {})},
      {"interior entries past the area", 12, true, 0, PageTypeRoot, Build(PageTypeRoot, 51, {})},
      {"duplicate count above the key size", 12, true, 1, PageTypeLeaf, Build(PageTypeLeaf, 2, {Whole, {13, 0, 0, 0, 0}})},
      {"trailing count above the key size", 12, true, 2, PageTypeLeaf, Build(PageTypeLeaf, 1, {{13, 0, 0, 0, 0}})},
      {"counts above the key size together", 12, true, 3, PageTypeLeaf,
       Build(PageTypeLeaf, 2, {{0, 12, 1, 1, 1, 1}, {7, 6, 1, 1, 1, 1}})},
      {"trailing zeros in the closing bytes", 12, false, 2, PageTypeLeaf, Build(PageTypeLeaf, 1, {{9, 1, 1, 1, 0, 0, 0, 0}})},
      {"compressed entries running past the area", 12, true, 3, PageTypeLeaf, Build(PageTypeLeaf, 100, {})},
      {"keys without a key size", 0, true, 0, PageTypeLeaf, Build(PageTypeLeaf, 1, {})},
      {"an unknown page type with keys", 12, true, 0, 9, Build(9, 1, {})},
  };
  for (const TCase& C : Cases) {
    Define(C.KeySize, C.Unique, C.Compression);
    EXPECT_EQ(ReadError(C.Bytes), QORVEL_INDEXCORRUPT) << C.What;
  }
  // A failed read leaves an empty page, never a header claiming entries.
  Define(12, true, 0);
  auto Page = ReadPage();
  std::vector<uint8_t> Bad = Build(PageTypeLeaf, 64, {});
  EXPECT_EQ(ErrorOf([&] { Page->Read(Bad.data()); }), QORVEL_INDEXCORRUPT);
  EXPECT_EQ(Page->GetNumberOfKeys(), 0);
  EXPECT_EQ(Page->GetRecordNumber(1), 0);
}

// The packed pages of a random fill with deletes in between, for every
// compression and both kinds of index, digested and compared with what this
// engine has written for the same steps all along: the way the counts and
// the entries are kept in memory may change, the page bytes may not.
TEST_F(TPageTest, RandomFillsPackToTheBytesWrittenSoFar) {
  struct TCase {
    bool Unique;
    uint8_t Compression;
    uint64_t Digest;
  };
  const TCase Cases[] = {
      {true, KeyCompressionNone, 0x1be8833aca1892baull},     {false, KeyCompressionNone, 0x1be8833aca1892baull},
      {true, KeyCompressionDuplicate, 0xe35e38aa2531339full}, {false, KeyCompressionDuplicate, 0xe35e38aa2531339full},
      {true, KeyCompressionTrailing, 0xc82edea61efd96abull},  {false, KeyCompressionTrailing, 0x773fbfd699db435cull},
      {true, KeyCompressionFull, 0xc92d93f9467733deull},      {false, KeyCompressionFull, 0xd9bd9045966b7d95ull},
  };
  std::vector<std::vector<uint8_t>> Keys = SampleKeys(400);
  std::shuffle(Keys.begin(), Keys.end(), std::mt19937(3));
  for (const TCase& C : Cases) {
    SCOPED_TRACE(testing::Message() << "unique " << C.Unique << ", compression " << int(C.Compression));
    Define(12, C.Unique, C.Compression);
    auto Page = NewPage(PageTypeLeaf);
    std::vector<std::vector<uint8_t>> Model;
    std::mt19937 Random(5);
    int32_t Number = 0;
    for (const std::vector<uint8_t>& Key : Keys) {
      int32_t At = static_cast<int32_t>(std::upper_bound(Model.begin(), Model.end(), Key) - Model.begin());
      Model.insert(Model.begin() + At, Key);
      Insert(*Page, Key, At, ++Number);
      if (Page->PageDataOverflowed() || Random() % 4 == 0) {
        // The entry just put in, or one anywhere, out again as the B-tree
        // code takes it: the counts first, then the entry.
        int32_t Gone = Page->PageDataOverflowed() ? At : 1 + static_cast<int32_t>(Random() % Model.size());
        const bool Full = Page->PageDataOverflowed();
        Model.erase(Model.begin() + (Gone - 1));
        Page->CalculateCompressedSize(Gone, false, false);
        Page->DeleteKey(Gone);
        if (Full) break;
      }
    }
    ASSERT_GT(Model.size(), 30u);
    ASSERT_EQ(Page->GetNumberOfKeys(), Model.size());
    const uint16_t Kept = Page->GetCompressedSize();
    Page->RecalculateTotalCompressedSize();
    EXPECT_EQ(Page->GetCompressedSize(), Kept);
    uint64_t Digest = 14695981039346656037ull;  // FNV-1a
    for (uint8_t Byte : Packed(*Page)) Digest = (Digest ^ Byte) * 1099511628211ull;
    EXPECT_EQ(Digest, C.Digest) << std::hex << "0x" << Digest;
  }
}

}  // namespace
}  // namespace qorvel
