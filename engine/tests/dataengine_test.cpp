/*
 * Checks the life cycle of an engine object: defaults on construction, the lock layout and
 * optional server that Initialize sets up, and what Reset or destruction releases. Layouts are
 * compared as a whole through ExpectLayout, for small and for large files. Server tests install a
 * factory that applies to the whole process and record its work in globals, so they must take the
 * factory out again at the end. The last test covers the comparison functions, whose results are
 * -1, 0 or 1.
 */
#include "engine/dataengine.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/comparisons.h"
#include "host/sysutils.h"
#include "serverdouble.h"

namespace qorvel {
namespace {

// ReadLockByte stands for three engine fields, the read, write and transaction write lock bytes,
// which share one position. ReadLockRange covers the read and write ranges; only the transaction
// write range has its own value.
struct TLayout {
  int64_t MaximumFileSize, MaximumNumRecords, FileLockByte, FileLockRange, TransLockByte, TransLockRange,
      ReadLockByte, ReadLockRange, TransWriteLockRange, RecordLockByte, RecordLockRange, SemaphoreLockByte,
      SemaphoreLockRange;
};

void ExpectLayout(const TDataEngine& E, const TLayout& L) {
  EXPECT_EQ(E.FMaximumFileSize, L.MaximumFileSize);
  EXPECT_EQ(E.FMaximumNumRecords, L.MaximumNumRecords);
  EXPECT_EQ(E.FFileLockByte, L.FileLockByte);
  EXPECT_EQ(E.FFileLockRange, L.FileLockRange);
  EXPECT_EQ(E.FTransLockByte, L.TransLockByte);
  EXPECT_EQ(E.FTransLockRange, L.TransLockRange);
  EXPECT_EQ(E.FReadLockByte, L.ReadLockByte);
  EXPECT_EQ(E.FWriteLockByte, L.ReadLockByte);
  EXPECT_EQ(E.FTransWriteLockByte, L.ReadLockByte);
  EXPECT_EQ(E.FReadLockRange, L.ReadLockRange);
  EXPECT_EQ(E.FWriteLockRange, L.ReadLockRange);
  EXPECT_EQ(E.FTransWriteLockRange, L.TransWriteLockRange);
  EXPECT_EQ(E.FRecordLockByte, L.RecordLockByte);
  EXPECT_EQ(E.FRecordLockRange, L.RecordLockRange);
  EXPECT_EQ(E.FSemaphoreLockByte, L.SemaphoreLockByte);
  EXPECT_EQ(E.FSemaphoreLockRange, L.SemaphoreLockRange);
}

// The positions are stacked downwards from the top: 0xFFFFFFFF - 0xFFFF = 0xFFFF0000 for the
// transaction lock, less 0x1000 = 0xFFFEF000 for the read lock. The semaphore byte is the record
// lock byte less the 200000000 record locks, 0xF4143DFF or 4094967295, which is still above the
// maximum file size of 4000000000.
constexpr TLayout SmallLayout{4000000000LL, 200000000, 0xFFFFFFFFLL, 0xFFFF, 0xFFFF0000LL, 0x1000, 0xFFFEF000LL,
                              0xFFFF, 0xFFFF000, 0xFFFFFFFFLL, 200000000, 0xF4143DFFLL, 1024};
// The same stacking from the largest signed 64-bit value, with 1000000000 record locks:
// 0x7FFFFFFFFFFFFFFF - 0x3B9ACA00 = 0x7FFFFFFFC46535FF for the semaphore byte.
constexpr TLayout LargeLayout{128000000000LL,        1000000000, 0x7FFFFFFFFFFFFFFFLL, 0xFFFF,
                              0x7FFFFFFFFFFF0000LL,  0x1000,     0x7FFFFFFFFFFEF000LL, 0xFFFF,
                              0xFFFF000,             0x7FFFFFFFFFFFFFFFLL, 1000000000,
                              0x7FFFFFFFC46535FFLL,  1024};

TEST(DataEngineTest, FreshEngineHasDefaultsAndSignatureDigest) {
  TDataEngine E;
  EXPECT_FALSE(E.FInitialized);
  EXPECT_FALSE(E.FIsServer);
  EXPECT_EQ(E.FServer, nullptr);
  // The layout stays zero until Initialize computes it.
  EXPECT_EQ(E.FMaximumFileSize, 0);
  EXPECT_EQ(E.FTransLockByte, 0);
  EXPECT_EQ(E.FLockFileName, "qorvel.lck");
  EXPECT_EQ(E.FDataExtension, ".dat");
  EXPECT_EQ(E.FIndexBackupExtension, ".ibk");
  EXPECT_EQ(E.FBlobUpgradeExtension, ".bup");
  EXPECT_EQ(E.FBlobTempExtension, ".blb");
  EXPECT_EQ(E.FMaxIndexBufferSize, 65536);
  EXPECT_EQ(E.FMaxBlobBufferCount, 8192);
  EXPECT_EQ(E.FFilterIndexThreshhold, 1);
  EXPECT_EQ(E.FTransLockWaitTime, 3);
  EXPECT_EQ(E.FTransLockRetries, 32768);
  EXPECT_EQ(E.FMaxReadLockCount, 100);
  EXPECT_EQ(E.FSignature.size(), 10u);
  EXPECT_TRUE(MD5DigestCompare(E.FSignatureDigest, MD5String(DefaultEngineSignature)));

  E.SetSignature("");
  EXPECT_EQ(MD5DigestToString(E.FSignatureDigest), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(DataEngineTest, InitializeComputesLockLayoutForBothFileSizes) {
  TDataEngine E;
  // The arguments after the lock file name describe a server. FIsServer is false here, so they
  // have no effect and no server is created.
  E.Initialize("my.lck", "ignored", "ignored", "1.2.3.4", 1, 2);
  EXPECT_TRUE(E.FInitialized);
  EXPECT_EQ(E.FLockFileName, "my.lck");
  EXPECT_EQ(E.FServer, nullptr);
  ExpectLayout(E, SmallLayout);

  E.Reset();
  E.FLargeFileSupport = true;
  E.Initialize("my.lck");
  ExpectLayout(E, LargeLayout);

  E.Reset();
  // Going back to small files shows that Initialize recomputes each value and keeps nothing of the
  // large layout, which Reset leaves in place.
  E.FLargeFileSupport = false;
  E.Initialize("my.lck");
  ExpectLayout(E, SmallLayout);
}

// A file object that records the order in which it is freed.
struct TTrackedObject : TObject {
  TTrackedObject(std::vector<int>& Freed, int Id) : FFreed(Freed), FId(Id) {}
  ~TTrackedObject() override { FFreed.push_back(FId); }
  std::vector<int>& FFreed;
  int FId;
};

TEST(DataEngineTest, ResetFreesFilesAndKeepsSettings) {
  // Declared before the engine, so it is destroyed after it; the tracked objects write to it from
  // their destructors.
  std::vector<int> Freed;
  TDataEngine E;
  E.FLargeFileSupport = true;
  E.FMaxDataBufferSize = 4096;
  E.SetSignature("OTHERSIGN!");
  E.Initialize("x.lck");
  // The engine owns the objects in its file lists, so the test never deletes them.
  for (int I = 1; I <= 3; ++I) E.FPhysicalFileList.push_back(new TTrackedObject(Freed, I));
  E.FMemoryFileList.push_back(new TTrackedObject(Freed, 10));

  E.Reset();
  EXPECT_FALSE(E.FInitialized);
  // Physical files go from the back of the list to the front, and the memory files follow.
  EXPECT_EQ(Freed, (std::vector<int>{3, 2, 1, 10}));
  EXPECT_TRUE(E.FPhysicalFileList.empty());
  EXPECT_TRUE(E.FMemoryFileList.empty());
  // Settings, the signature and the layout survive; the next Initialize
  // recomputes the layout.
  EXPECT_TRUE(E.FLargeFileSupport);
  EXPECT_EQ(E.FMaxDataBufferSize, 4096);
  EXPECT_EQ(E.FLockFileName, "x.lck");
  EXPECT_EQ(E.FSignature, "OTHERSIGN!");
  ExpectLayout(E, LargeLayout);

  // Destroying the engine resets it too.
  Freed.clear();
  {
    // This engine was never initialized; its destructor must free the listed files even so.
    TDataEngine Other;
    Other.FMemoryFileList.push_back(new TTrackedObject(Freed, 7));
  }
  EXPECT_EQ(Freed, (std::vector<int>{7}));
}

int ServersAlive = 0;
TDataServerSettings LastSettings;

struct TFakeServer : TTestDataServer {
  TFakeServer() { ++ServersAlive; }
  ~TFakeServer() override { --ServersAlive; }
  // Name returns a reference, so the text has to outlive the call; the global LastSettings sees to
  // that.
  const std::string& Name() const override { return LastSettings.ServerName; }
};

std::unique_ptr<TDataServer> MakeFakeServer(const TDataServerSettings& Settings) {
  LastSettings = Settings;
  return std::make_unique<TFakeServer>();
}

std::unique_ptr<TDataServer> FailingFactory(const TDataServerSettings&) {
  throw EDatabaseError("listener cannot be set up");
}

TEST(DataEngineTest, ServerEngineNeedsAServer) {
  TDataEngine E;
  E.FIsServer = true;
  SetDataServerFactory(nullptr);
  try {
    E.Initialize("s.lck");
    FAIL() << "a server engine without a server started";
  } catch (const EDatabaseError& Err) {
    EXPECT_STREQ(Err.what(), "Cannot start a server engine: no database server is available in this engine");
  }
  EXPECT_FALSE(E.FInitialized);
  // The limits are in place already; the next Reset releases what was built.
  EXPECT_EQ(E.FTransLockByte, 0xFFFF0000LL);

  SetDataServerFactory(&FailingFactory);
  // The same engine is started again after a failed start, with no Reset between. An exception
  // from the factory passes through Initialize and leaves the engine uninitialized.
  EXPECT_THROW(E.Initialize("s.lck"), EDatabaseError);
  EXPECT_FALSE(E.FInitialized);

  SetDataServerFactory(&MakeFakeServer);
  // The main and admin settings are two like runs of address, port and cache size, where swapped
  // arguments would still compile. The checks below therefore take one value from each run.
  E.Initialize("s.lck", "srv", "desc", "10.0.0.1", 12005, 3, "10.0.0.2", 12006, 4, true, "enc", "cfg", "cfgpw");
  EXPECT_TRUE(E.FInitialized);
  ASSERT_NE(E.FServer, nullptr);
  EXPECT_EQ(ServersAlive, 1);
  EXPECT_EQ(LastSettings.ServerName, "srv");
  EXPECT_EQ(LastSettings.MainPort, 12005);
  EXPECT_EQ(LastSettings.AdminThreadCacheSize, 4);
  EXPECT_TRUE(LastSettings.EncryptedOnly);
  EXPECT_EQ(LastSettings.ConfigPassword, "cfgpw");

  E.Reset();
  EXPECT_EQ(E.FServer, nullptr);
  EXPECT_EQ(ServersAlive, 0);
  SetDataServerFactory(nullptr);
}

TEST(DataEngineTest, DataEngineIsTheInstancesEngine) {
  ASSERT_NE(DataEngine(), nullptr);
  EXPECT_EQ(DataEngine(), EngineInstance()->FHandle);
}

TEST(ComparisonsTest, SharedComparisons) {
  EXPECT_EQ(CompareFileNames("  Customer.dat ", "Customer.dat"), 0);
  EXPECT_EQ(CompareDataTables("\tOrders", "Orders  "), 0);
  EXPECT_EQ(CompareFileNames("a", "b"), -1);
  EXPECT_EQ(CompareLocks(-5, 3), -1);
  // A difference cut down to 32 bits would be -1 here and turn the order round.
  EXPECT_EQ(CompareLocks(0x7FFFFFFFFFFFFFFFLL, 0), 1);
  EXPECT_EQ(CompareBufferNumbers(7, 7), 0);
  // Record IDs compare as signed numbers; as unsigned ones, -1 would be the largest.
  EXPECT_EQ(CompareRecordIDs(-1, 1), -1);
  EXPECT_EQ(CompareLocaleChars(0, 0xE9, 'e'), 1);     // locale 0 is byte order
  EXPECT_EQ(CompareLocaleChars(0x0409, 0xE9, 'e'), 0);  // English ignores the accent
  // Case is ignored: by bytes, 'B' (66) would come before 'a' (97) and give -1.
  EXPECT_EQ(CompareLocales("Brazilian", "afrikaans"), 1);

  // Tables without a table-locks object first, then ascending table ID.
  EXPECT_EQ(CompareDataTableIDs(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(CompareDataTableIDs(std::nullopt, 1), -1);
  EXPECT_EQ(CompareDataTableIDs(1, std::nullopt), 1);
  // The IDs compare as numbers; as text, "10" would come before "2".
  EXPECT_EQ(CompareDataTableIDs(2, 10), -1);

  // File and table names ignore case.
  EXPECT_EQ(CompareFileNames(" Orders.DAT ", "orders.dat"), 0);
  EXPECT_EQ(CompareDataTables("Customer", "CUSTOMER"), 0);
}

}  // namespace
}  // namespace qorvel
