#include <gtest/gtest.h>

#include <filesystem>

#include "engine/errors.h"
#include "foundation/md5.h"
#include "storage/backupfile.h"
#include "tablefixture.h"

namespace qorvel {
namespace {

class TBackupFileTest : public TTableFileTest {
protected:
  // The three files of the fixture's table, closed.
  void CreateTable() {
    CreateData();
    Index->CreateFile();
    Index->SetIndexDefinition(0, TIndexFile::AutoPrimaryIndex());
    Index->WriteHeader(true);
    Index->WriteIndexes(true);
    Blob->CreateFile();
    Blob->WriteHeader(true);
    Blob->CloseFile();
    Index->CloseFile();
    Data->CloseFile();
  }
  std::vector<uint8_t> Bytes(const std::string& Name) {
    TEngineFile File;
    File.SetFileName(Name);
    File.OpenFile();
    std::vector<uint8_t> Result = FileBytes(File);
    File.CloseFile();
    return Result;
  }
  void WriteFile(const std::string& Name, const std::vector<uint8_t>& Content) {
    TEngineFile File;
    File.SetFileName(Name);
    File.CreateFile();
    if (!Content.empty()) File.Write(Content.data(), static_cast<int32_t>(Content.size()));
    File.CloseFile();
  }
  // A backup with the given header and no sections.
  std::vector<uint8_t> HeaderBytes(const TBackupHeader& Header) {
    const std::string Name = Dir + "header.bak";
    {
      TEngineFile File;
      File.SetFileName(Name);
      File.CreateFile();
      WriteBackupHeader(File, Header);
      File.CloseFile();
    }
    return Bytes(Name);
  }
  uint16_t ReadError(const std::vector<uint8_t>& Content, TBackupHeader* Header = nullptr) {
    const std::string Name = Dir + "read.bak";
    WriteFile(Name, Content);
    TEngineFile File;
    File.SetFileName(Name);
    File.OpenFile();
    const uint16_t Code = ErrorOf([&] {
      TBackupHeader Read = ReadBackupHeader(File, "db", Name);
      if (Header != nullptr) *Header = Read;
    });
    File.CloseFile();
    return Code;
  }
};

// A backup of one table, its data file raw, its index file compressed and
// its BLOB file raw, read back as a restore reads it: the header, then per
// file the head and the stream, copied or skipped.
TEST_F(TBackupFileTest, TableSectionsRoundTrip) {
  CreateTable();
  const TDateTime When = Now();
  const std::string Backup = Dir + "db.bak";
  {
    TEngineFile File;
    File.SetFileName(Backup);
    File.CreateFile();
    WriteBackupHeader(File, {.BackupDateTime = When, .Description = "Nightly", .TableNames = {"customer"}});
    Data->OpenFile();
    WriteBackupDataHead(File, "customer.dat", Data->GetBlobFieldCount(), Data->GetSize());
    Data->CopyTo(File, 0);
    Index->OpenFile();
    WriteBackupFileHead(File, "customer.idx", Index->GetSize());
    Index->CopyTo(File, 6);
    Blob->OpenFile();
    WriteBackupFileHead(File, "customer.blb", Blob->GetSize());
    Blob->CopyTo(File, 0);
    File.CloseFile();
  }

  TBackupHeader Info;
  ASSERT_TRUE(ReadBackupInfo(Backup, "db", Info));
  EXPECT_EQ(Info.Version, 44300);
  EXPECT_EQ(Info.BackupDateTime, When);
  EXPECT_EQ(Info.Description, "Nightly");
  EXPECT_EQ(Info.TableNames, std::vector<std::string>{"customer"});

  TEngineFile File;
  File.SetFileName(Backup);
  File.OpenFile();
  ReadBackupHeader(File, "db", Backup);
  std::filesystem::create_directory(Dir + "to");
  auto Restore = [&](const TBackupFileHead& Head) {
    ASSERT_EQ(BackupFileTable(Head.FileName), "customer");
    TEngineFile Out;
    Out.SetFileName(Dir + "to/" + Head.FileName);
    Out.CreateFile();
    Out.CopyFrom(File, Head.Size);
    Out.CloseFile();
    EXPECT_EQ(Bytes(Dir + "to/" + Head.FileName), Bytes(Dir + Head.FileName));
  };
  const TBackupFileHead DataHead = ReadBackupDataHead(File, "db", Backup);
  EXPECT_EQ(DataHead.BlobFieldCount, 1);
  EXPECT_EQ(DataHead.Size, Data->GetSize());
  Restore(DataHead);
  const TBackupFileHead IndexHead = ReadBackupFileHead(File, "db", Backup);
  EXPECT_EQ(IndexHead.FileName, "customer.idx");
  File.SkipFrom(File, IndexHead.Size);  // a compressed stream is stepped over
  Restore(ReadBackupFileHead(File, "db", Backup));
  EXPECT_EQ(File.GetPos(), File.GetSize());
  File.CloseFile();
}

// Every cut of a header is a short file; a header of no tables is whole.
TEST_F(TBackupFileTest, ShortFilesAreReadErrors) {
  const std::vector<uint8_t> Whole =
      HeaderBytes({.BackupDateTime = 45000.5, .Description = "All", .TableNames = {"orders", "items"}});
  ASSERT_EQ(Whole.size(), 16 + 8 + 8 + 4 + 4 + 7 + 6);
  for (size_t Size = 0; Size < Whole.size(); ++Size) {
    SCOPED_TRACE(Size);
    EXPECT_EQ(ReadError({Whole.begin(), Whole.begin() + static_cast<ptrdiff_t>(Size)}), QORVEL_READERR);
  }
  TBackupHeader Header;
  EXPECT_EQ(ReadError(Whole, &Header), 0);
  EXPECT_EQ(Header.TableNames, (std::vector<std::string>{"orders", "items"}));
  EXPECT_EQ(ReadError(HeaderBytes({.Description = "None"}), &Header), 0);
  EXPECT_TRUE(Header.TableNames.empty());

  // A count that the rest of the file cannot hold fails before any name.
  std::vector<uint8_t> Huge = HeaderBytes({.Description = ""});
  const int32_t Count = 0x7FFFFFFF;
  std::memcpy(Huge.data() + 16 + 8 + 8 + 1, &Count, 4);
  EXPECT_EQ(ReadError(Huge), QORVEL_READERR);

  TBackupHeader Unchanged;
  Unchanged.Description = "kept";
  WriteFile(Dir + "short.bak", {Whole.begin(), Whole.begin() + 20});
  EXPECT_FALSE(ReadBackupInfo(Dir + "short.bak", "db", Unchanged));
  EXPECT_FALSE(ReadBackupInfo(Dir + "missing.bak", "db", Unchanged));
  EXPECT_EQ(Unchanged.Description, "kept");
}

// The signature: the engine's own or the default one; anything else, and a
// negative count, is not a backup file.
TEST_F(TBackupFileTest, SignatureAndCountsAreChecked) {
  TDataEngine* E = DataEngine();
  const TMD5Digest Own = E->FSignatureDigest;
  E->FSignatureDigest = MD5String(DefaultEngineSignature);
  const std::vector<uint8_t> Default = HeaderBytes({.TableNames = {"t"}});
  E->FSignatureDigest = MD5String("another engine");
  const std::vector<uint8_t> Foreign = HeaderBytes({.TableNames = {"t"}});
  EXPECT_EQ(ReadError(Default), 0);  // written by an engine of the default signature
  EXPECT_EQ(ReadError(Foreign), 0);  // written by this engine
  E->FSignatureDigest = MD5String("yet another engine");
  EXPECT_EQ(ReadError(Default), 0);
  EXPECT_EQ(ReadError(Foreign), QORVEL_BADSIGNATURE);
  E->FSignatureDigest = Own;

  std::vector<uint8_t> Negative = HeaderBytes({});
  const int32_t Count = -1;
  std::memcpy(Negative.data() + 16 + 8 + 8 + 1, &Count, 4);
  EXPECT_EQ(ReadError(Negative), QORVEL_BADSIGNATURE);

  // A section head with a negative size cannot be read past.
  const std::string Name = Dir + "head.bak";
  {
    TEngineFile File;
    File.SetFileName(Name);
    File.CreateFile();
    WriteBackupDataHead(File, "t.dat", 0, -5);
    WriteBackupFileHead(File, "t.idx", -1);
    File.CloseFile();
  }
  TEngineFile File;
  File.SetFileName(Name);
  File.OpenFile();
  EXPECT_EQ(ErrorOf([&] { ReadBackupDataHead(File, "db", Name); }), QORVEL_BADSIGNATURE);
  EXPECT_EQ(ErrorOf([&] { ReadBackupFileHead(File, "db", Name); }), QORVEL_BADSIGNATURE);
  EXPECT_EQ(ErrorOf([&] { ReadBackupFileHead(File, "db", Name); }), QORVEL_READERR);
  File.CloseFile();
}

// Names inside a backup come from outside: only plain table names, and
// file names made of one and an extension, are ever created.
TEST_F(TBackupFileTest, NamesThatLeaveTheFolderAreRefused) {
  const struct {
    const char* Name;
    bool Valid;
  } Tables[] = {{"orders", true},  {"Order Items", true}, {"my.table", true}, {"_x1", true},
                {"../x", false},   {"..", false},         {"a/b", false},      {"a\\b", false},
                {"/etc", false},   {"", false},           {".hidden", false},  {" x", false},
                {"x ", false},     {"x\ty", false},       {"a..b", false},     {"x\x7F", false}};
  for (const auto& T : Tables) {
    SCOPED_TRACE(T.Name);
    EXPECT_EQ(IsValidBackupTableName(T.Name), T.Valid);
    EXPECT_EQ(ReadError(HeaderBytes({.TableNames = {"good", T.Name}})), T.Valid ? 0 : QORVEL_BADSIGNATURE);
  }
  EXPECT_FALSE(IsValidBackupTableName(std::string(256, 'x')));

  const struct {
    const char* FileName;
    const char* Table;
  } Files[] = {{"orders.dat", "orders"}, {"my.table.idx", "my.table"}, {"orders", "orders"},
               {"ORDERS.BLB", "ORDERS"}, {"../x.dat", ""},             {"x/../y.dat", ""},
               {"a\\b.dat", ""},         {"..dat", ""},                {".dat", ""},
               {"x..dat", ""},           {"x.d\nt", ""},               {"/x.dat", ""}};
  for (const auto& F : Files) {
    SCOPED_TRACE(F.FileName);
    EXPECT_EQ(BackupFileTable(F.FileName), F.Table);
  }
}

}  // namespace
}  // namespace qorvel
