// Damaged tables: bytes of each of a table's files flipped, zeroed, set or
// cut, at header fields and at random positions of records, pages and
// blocks. Opening, walking every order, finding, reading BLOBs, filtering,
// appending and checking must end in an engine error or in success: never a
// crash (the sanitizers watch), a hang (a watchdog aborts), another error
// type, or a write to any other table of the folder.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cursor/tests/cursorpeer.h"
#include "cursor/tests/torturetable.h"
#include "engine/errors.h"
#include "storage/datafile.h"

namespace qorvel {
namespace {

// Aborts the run, naming the case, when one case takes far too long.
char GCaseText[256];
extern "C" void OnWatchdog(int) {
  const char Prefix[] = "corruption case hangs: ";
  (void)!write(2, Prefix, sizeof Prefix - 1);
  (void)!write(2, GCaseText, std::strlen(GCaseText));
  (void)!write(2, "\n", 1);
  _exit(3);
}

struct TDamage {
  std::string Extension;
  size_t Offset = 0;
  enum TKind { Flip, Zero, Garbage, Ones, Integer, Cut } Kind = Flip;
  size_t Length = 1;
  uint32_t Value = 0;  // the bit to flip, or the integer to write
  std::string Text() const {
    static const char* Names[] = {"flip", "zero", "garbage", "ones", "integer", "cut"};
    return Extension + " " + Names[Kind] + " at " + std::to_string(Offset) + " length " + std::to_string(Length) +
           " value " + std::to_string(Value);
  }
};

std::string Apply(const TDamage& D, std::string Bytes, TTortureRandom& Random) {
  if (D.Offset >= Bytes.size()) return Bytes;
  const size_t End = std::min(Bytes.size(), D.Offset + D.Length);
  switch (D.Kind) {
    case TDamage::Flip: Bytes[D.Offset] = char(uint8_t(Bytes[D.Offset]) ^ (1u << (D.Value % 8))); break;
    case TDamage::Zero: std::fill(Bytes.begin() + long(D.Offset), Bytes.begin() + long(End), '\0'); break;
    case TDamage::Ones: std::fill(Bytes.begin() + long(D.Offset), Bytes.begin() + long(End), '\xFF'); break;
    case TDamage::Garbage:
      for (size_t I = D.Offset; I < End; ++I) Bytes[I] = char(Random.Next());
      break;
    case TDamage::Integer:
      for (size_t I = D.Offset; I < End && I < D.Offset + 4; ++I) Bytes[I] = char(D.Value >> (8 * (I - D.Offset)));
      break;
    case TDamage::Cut: Bytes.resize(D.Offset); break;
  }
  return Bytes;
}

class CorruptionTest : public TTortureTest {
protected:
  void SetUp() override {
    TTortureTest::SetUp();
    CreateTortureTable(Db, "t", 40);
    CreateTortureTable(Db, "other", 5);
    for (const char* E : {".dat", ".idx", ".blb"}) {
      Pristine[E] = ReadWholeFile(Dir + "t" + E);
      Others[E] = ReadWholeFile(Dir + "other" + E);
    }
    Folder = FolderNames();
    ASSERT_EQ(CheckTable(Db, "t"), "");
    std::signal(SIGALRM, OnWatchdog);
  }
  void TearDown() override {
    alarm(0);
    std::signal(SIGALRM, SIG_DFL);
    TTortureTest::TearDown();
  }

  std::vector<std::string> FolderNames() const {
    std::vector<std::string> Names;
    if (DIR* D = opendir(Dir.c_str())) {
      while (dirent* E = readdir(D)) Names.push_back(E->d_name);
      closedir(D);
    }
    std::sort(Names.begin(), Names.end());
    return Names;
  }

  // The header part of a file: its fixed header and the definitions of the
  // fields or of the used index slots.
  static size_t HeaderSize(const std::string& Extension) {
    if (Extension == ".dat") return DataHeaderSize + 3 * FieldDefinitionSize;
    if (Extension == ".idx") return IndexFileHeaderSize;
    return BlobHeaderSize;
  }

  TDamage Pick(TTortureRandom& Random) const {
    static const char* Extensions[] = {".dat", ".idx", ".blb"};
    TDamage D;
    D.Extension = Extensions[Random.Below(3)];
    const size_t Size = Pristine.at(D.Extension).size();
    size_t Header = HeaderSize(D.Extension);
    // Of the index definitions only the used slots are fields that matter.
    const bool InHeader = Random.Below(5) < 2;
    if (InHeader && D.Extension == ".idx") {
      const uint64_t Slot = Random.Below(5);
      D.Offset = Slot == 0 ? size_t(Random.Below(IndexHeaderSize))
                           : IndexHeaderSize + size_t(Slot == 4 ? TextIndexSlot : Slot - 1) * 768 +
                                 size_t(Random.Below(768));
    } else if (InHeader) {
      D.Offset = size_t(Random.Below(std::min(Header, Size)));
    } else {
      Header = std::min(Header, Size);
      D.Offset = Header + size_t(Random.Below(Size - Header));
    }
    D.Kind = TDamage::TKind(Random.Below(6));
    D.Length = D.Kind == TDamage::Flip ? 1 : size_t(1 + Random.Below(8));
    static const uint32_t Integers[] = {0, 1, 2, 3, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 40, 41, 1000, 65535};
    D.Value = D.Kind == TDamage::Integer && Random.Below(2) == 0
                  ? Integers[Random.Below(std::size(Integers))]
                  : uint32_t(Random.Next());
    if (D.Kind == TDamage::Cut && Random.Below(2) == 0) D.Offset = D.Offset / 512 * 512;
    return D;
  }

  // One case: what failed, empty when the engine behaved.
  std::string RunCase(const TDamage& D, uint64_t CaseSeed) {
    TTortureRandom Random(CaseSeed);
    const std::string Path = Dir + "t" + D.Extension;
    WriteWholeFile(Path, Apply(D, Pristine.at(D.Extension), Random));
    std::snprintf(GCaseText, sizeof GCaseText, "seed %llu: %s", static_cast<unsigned long long>(CaseSeed),
                  D.Text().c_str());
    alarm(30);
    std::string Fault;
    try {
      EngineErrorOf([&] { Exercise(Db, "t", CaseSeed % 3 == 0); });
      EngineErrorOf([&] { CheckTable(Db, "t"); });
    } catch (const std::exception& E) {
      Fault = std::string("not an engine error: ") + E.what();
    } catch (...) {
      Fault = "not an engine error";
    }
    alarm(0);
    if (Db->HasOpenTables()) Fault += " a table stays open";
    for (const auto& [E, Bytes] : Others)
      if (ReadWholeFile(Dir + "other" + E) != Bytes) Fault += " wrote to another table's " + E;
    if (FolderNames() != Folder) Fault += " changed the folder's files";
    for (const auto& [E, Bytes] : Pristine) WriteWholeFile(Dir + "t" + E, Bytes);
    return Fault;
  }

  std::map<std::string, std::string> Pristine, Others;
  std::vector<std::string> Folder;
};

// An exclusive open reads the field definitions without the header check:
// a damaged bound (no integer) made the first record write fail with a
// conversion error instead of the table's corruption error.
TEST_F(CorruptionTest, DamagedFieldBoundIsACorruptionError) {
  std::string Bytes = Pristine.at(".dat");
  Bytes[DataHeaderSize + 277] = char(0xFF);  // the length of field 1's maximum
  WriteWholeFile(Dir + "t.dat", Bytes);
  EXPECT_EQ(EngineErrorOf([&] { delete NewCursor(Db, "t"); }), QORVEL_HEADERCORRUPT);
  EXPECT_EQ(EngineErrorOf([&] { delete NewCursor(Db, "t", true); }), QORVEL_HEADERCORRUPT);
  // Opened without the header check (as a structure change opens it), the
  // write still refuses the damaged bound.
  std::unique_ptr<TDataCursor> C(new TDataCursor(Db, false));
  C->SetTableName("t");
  TDataCursorTestPeer::Exclusive(*C) = true;
  TDataCursorTestPeer::AlteringStructure(*C) = true;
  C->OpenCursor(false, false);
  TDataCursorTestPeer::AlteringStructure(*C) = false;
  EXPECT_EQ(EngineErrorOf([&] { AppendRow(*C, 77, 1); }), QORVEL_HEADERCORRUPT);
}

// The random form: QORVEL_TORTURE_SEED and QORVEL_TORTURE_COUNT choose the
// cases (scripts/torture.sh runs 100,000).
TEST_F(CorruptionTest, RandomDamageEndsInEngineErrors) {
  const uint64_t Seed = TortureSeed();
  const uint64_t Count = TortureCount(60);
  int Failures = 0;
  // QORVEL_TORTURE_FROM replays from that case on.
  const uint64_t From = TortureSetting("QORVEL_TORTURE_FROM", 0);
  for (uint64_t I = From; I < From + Count && Failures < 10; ++I) {
    TTortureRandom Random(Seed * 1000003u + I);
    const TDamage D = Pick(Random);
    const std::string Fault = RunCase(D, Seed * 1000003u + I);
    if (!Fault.empty()) {
      ++Failures;
      ADD_FAILURE() << "case " << I << " (" << D.Text() << "): " << Fault;
    }
  }
}

}  // namespace
}  // namespace qorvel
