// A small table on disk for the table-file tests: the owner settings, the
// three file objects, a scratch folder and the engine limits the files use.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dataengine.h"
#include "engine/engineinstance.h"
#include "engine/tests/filetest.h"
#include "foundation/datatypes.h"
#include "storage/blobfile.h"
#include "storage/datafile.h"
#include "storage/indexfile.h"
#include "storage/tablefileowner.h"

namespace qorvel {

// Length is not set here; a string field needs it added by the caller, as CreateData does.
inline TFieldDefinition MakeField(uint16_t Num, const char* Name, uint8_t DataType, uint16_t DataSize,
                                  uint16_t Offset, uint8_t Compression = 0) {
  TFieldDefinition F;
  F.FieldNum = Num;
  F.FieldName = Name;
  F.DataType = DataType;
  F.DataSize = DataSize;
  F.Offset = Offset;
  F.Compression = Compression;
  return F;
}

// Index and Blob are built on Settings and Data, so those two must outlive them. SetUp makes the
// objects and names their files but creates nothing on disk; a test calls CreateData for that.
class TTableFileTest : public TFileTest {
protected:
  void SetUp() override {
    TFileTest::SetUp();
    TDataEngine* E = DataEngine();
    E->FMaximumFileSize = 4000000000LL;
    E->FMaximumNumRecords = 200000000;
    E->FRecordLockByte = 0xFFFFFFFFLL;
    E->FRecordLockRange = E->FMaximumNumRecords;
    // Works out to 4294967295 - 200000000 = 4094967295. Both lock positions thus lie above the
    // file size limit of 4000000000, clear of the table's bytes.
    E->FSemaphoreLockByte = E->FRecordLockByte - E->FRecordLockRange;
    E->FSemaphoreLockRange = 1024;
    Settings = std::make_unique<TTableFileSettings>("customer", "db");
    Data = std::make_unique<TDataFile>(*Settings);
    Index = std::make_unique<TIndexFile>(*Settings, *Data);
    Blob = std::make_unique<TBlobFile>(*Settings, *Data);
    Data->SetFileName(Dir + "customer.dat");
    Index->SetFileName(Dir + "customer.idx");
    Blob->SetFileName(Dir + "customer.blb");
  }
  void TearDown() override {
    // Users go before what they use: the BLOB and index files first, then the data file they refer
    // to.
    Blob.reset();
    Index.reset();
    Data.reset();
    TFileTest::TearDown();
  }

  // Three fields: an integer, a string of 10 and a BLOB compressed at
  // level 6; record length 25 + 5 + 11 + 9 = 50, rounded to 56.
  void CreateData(int32_t PageSize = 1024, int32_t BlockSize = 512, const std::string& Password = "") {
    Data->CreateFile();
    bool Encrypted = !Password.empty();
    // The password has to be in the settings before UpdateHeader, which is given the digest taken
    // from them.
    if (Encrypted) Settings->SetPassword(Password);
    Data->UpdateHeader(0, 1, 2, Encrypted, Settings->PasswordDigest(), "Customers", PageSize, BlockSize, 0);
    // Each offset is the one before plus one byte plus its DataSize: 25 + 1 + 4 = 30, then 30 + 1
    // + 11 = 42.
    TFieldDefinition Fields[3] = {MakeField(1, "ID", QORVEL_INTEGER, 4, 25),
                                  MakeField(2, "Name", QORVEL_STRING, 11, 30),
                                  MakeField(3, "Notes", QORVEL_BLOB, 8, 42, 6)};
    // One less than the string's DataSize of 11.
    Fields[1].Length = 10;
    Data->AddFields(3, Fields);
    Data->WriteHeader(true);
    Data->WriteFields();
    Data->InitializeBuffers();
  }

  // A block of a file through its cache (no cursor), and back.
  template <class T>
  T* Get(TBufferedFile& File, int32_t Number, uint8_t DefinitionPos = 0) {
    // The cast is unchecked, so T must be the buffer type of that file. A failed GetBuffer is
    // recorded but doesn't stop the test, and each block taken here should be returned with Put.
    TBuffer* Buffer = nullptr;
    EXPECT_TRUE(File.GetBuffer(nullptr, DefinitionPos, Number, false, ReadAheadNone, Buffer));
    return static_cast<T*>(Buffer);
  }
  void Put(TBufferedFile& File, TBuffer* Buffer) { File.PutBuffer(Buffer); }

  std::vector<uint8_t> FileBytes(TEngineFile& File) {
    std::vector<uint8_t> Bytes(static_cast<size_t>(File.GetSize()));
    // Reads what has reached the file, so changes still in a cache must be flushed first. The read
    // moves the file position, and an empty file gives an empty vector.
    File.Seek(0, 0);
    if (!Bytes.empty()) File.Read(Bytes.data(), static_cast<int32_t>(Bytes.size()));
    return Bytes;
  }
  // Overwrites bytes of a closed file on disk.
  void Patch(const std::string& FileName, int64_t Offset, const void* Bytes, int32_t Size) {
    // A plain engine file is used, so the bytes can be changed without the checks a table file
    // makes on opening.
    TEngineFile Raw;
    Raw.SetFileName(FileName);
    Raw.OpenFile();
    Raw.Seek(Offset, 0);
    Raw.Write(Bytes, Size);
    Raw.CloseFile();
  }

  // Members are destroyed in reverse order, so the settings, which TearDown leaves alone, go last.
  std::unique_ptr<TTableFileSettings> Settings;
  std::unique_ptr<TDataFile> Data;
  std::unique_ptr<TIndexFile> Index;
  std::unique_ptr<TBlobFile> Blob;
};

}  // namespace qorvel
