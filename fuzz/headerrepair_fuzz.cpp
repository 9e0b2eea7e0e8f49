// A table's data, index and BLOB files made of arbitrary bytes (a 4-byte
// length and the data file, a 4-byte length and the index file, then the
// BLOB file) go through
// the header check of the open, the header repair in verify and in repair
// mode, the repair's flush and the check once more. Damaged headers must
// raise engine errors or become log lines, never crash, hang or touch
// memory outside the definitions.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/dataengine.h"
#include "engine/engineerror.h"
#include "engine/engineinstance.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

using namespace qorvel;

namespace {

class TLogCursor : public TCacheClient {
public:
  bool GetStrictChangeDetection() override { return false; }
  bool InternalReadLockTable() override { return false; }
  int32_t GetNumReadAheadRecords(int32_t, uint8_t) override { return 1; }
  int32_t GetNumReadAheadBlocks(int32_t) override { return 1; }
  void DoLog(const std::string& LogMessage) override { Bytes += LogMessage.size(); }
  size_t Bytes = 0;
};

void PutFile(const std::string& Name, const uint8_t* Data, size_t Size) {
  TEngineFile File;
  File.SetInMemory(true);
  File.SetFileName(Name);
  File.CreateFile();
  if (Size > 0) File.Write(Data, static_cast<int32_t>(Size));
  File.CloseFile();
}

template <class TAction>
void Try(TAction&& Action) {
  try {
    Action();
  } catch (const EQORVELEngineError&) {
  }
}

struct TTable {
  TTableFileSettings Settings{"fuzz", "fuzz"};
  TDataFile Data{Settings};
  TIndexFile Index{Settings, Data};
  TBlobFile Blob{Settings, Data};

  TTable() {
    for (TEngineFile* File : {static_cast<TEngineFile*>(&Data), static_cast<TEngineFile*>(&Index),
                              static_cast<TEngineFile*>(&Blob)})
      File->SetInMemory(true);
    Data.SetFileName("fuzz/t.dat");
    Index.SetFileName("fuzz/t.idx");
    Blob.SetFileName("fuzz/t.blb");
  }
  // False when the data file does not open; the others may stay closed.
  bool Open() {
    try {
      Data.OpenFile();
    } catch (const EQORVELEngineError&) {
      return false;
    }
    Try([&] { Index.OpenFile(); });
    Try([&] { Blob.OpenFile(); });
    return true;
  }
  void Close() {
    Try([&] { Blob.CloseFile(); });
    Try([&] { Index.CloseFile(); });
    Try([&] { Data.CloseFile(); });
  }
  void Check() {
    Try([&] {
      Data.CheckHeader();
      if (Index.IsOpen()) Index.CheckHeader();
      if (Blob.IsOpen()) Blob.CheckHeader();
    });
  }
  void Repair(TLogCursor& Cursor, bool VerifyOnly) {
    Try([&] { Data.RepairHeader(&Cursor, VerifyOnly); });
    if (Index.IsOpen()) Try([&] { Index.RepairHeader(&Cursor, VerifyOnly); });
    if (Blob.IsOpen()) Try([&] { Blob.RepairHeader(&Cursor, VerifyOnly); });
  }
  void Flush() {
    Try([&] {
      Data.WriteHeader(false);
      Data.WriteFields();
      if (Index.IsOpen()) {
        Index.WriteHeader(false);
        Index.WriteIndexes(false);
      }
      if (Blob.IsOpen()) Blob.WriteHeader(false);
    });
  }
};

uint32_t Length(const uint8_t*& Data, size_t& Size) {
  uint32_t Value = 0;
  const size_t Take = std::min<size_t>(Size, 4);
  std::memcpy(&Value, Data, Take);
  Data += Take;
  Size -= Take;
  return static_cast<uint32_t>(std::min<size_t>(Value, Size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  DataEngine()->FMaximumFileSize = 4000000000LL;
  DataEngine()->FMaximumNumRecords = 200000000;
  const uint32_t DataSize = Length(Data, Size);
  PutFile("fuzz/t.dat", Data, DataSize);
  Data += DataSize;
  Size -= DataSize;
  const uint32_t IndexSize = Length(Data, Size);
  PutFile("fuzz/t.idx", Data, IndexSize);
  PutFile("fuzz/t.blb", Data + IndexSize, Size - IndexSize);
  {
    TTable Table;
    if (Table.Open()) {
      Table.Check();
      // A failed check closes the table; the repair opens it afresh.
      Table.Close();
      Table.Open();
      TLogCursor Cursor;
      Table.Repair(Cursor, true);
      Table.Repair(Cursor, false);
      Table.Flush();
      Table.Close();
      if (Table.Open()) Table.Check();
      Table.Close();
    }
  }
  for (const char* Name : {"fuzz/t.dat", "fuzz/t.idx", "fuzz/t.blb"}) DataEngine()->DeleteFile(Name, true);
  return 0;
}
