// Opening, closing and resetting a cursor in every mode, its names, field
// definitions and callbacks, and the change detection between processes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cursor/filters/filter.h"
#include "cursor/tests/cursorfixture.h"
#include "cursor/tests/cursorpeer.h"
#include "engine/files/enginefile.h"
#include "foundation/oserror.h"

namespace qorvel {
namespace {

// Takes a cursor through naming, opening, closing and resetting, and checks what state is left
// after each step. NewCursor hands over an open cursor that the test itself deletes; where an open
// is expected to fail, the test builds a TDataCursor by hand, so that the name and the exclusive
// flag are set before OpenCursor. TDataCursorTestPeer reads and changes the cursor's inner state,
// and ErrorOf gives the error code to compare. Where a second process is needed, TChildScript runs
// a lambda in it and Next hands back the lambda's result, so Next must come before any check on
// the child's work.
class CursorOpenTest : public TCursorTest {};

TEST_F(CursorOpenTest, TableNamesAreStoredBareAndNeverClimbOutOfTheFolder) {
  TDataCursor C(Db, false);
  // Folder and extension are both dropped, so a full path leaves just the table's own name.
  C.SetTableName("/some/folder/Customer.dat");
  EXPECT_EQ(TDataCursorTestPeer::TableName(C), "Customer");
  // A name that is too long is cut without an error: of 70 characters the first 60 stay.
  C.SetTableName(std::string(70, 'x'));
  EXPECT_EQ(TDataCursorTestPeer::TableName(C), std::string(60, 'x'));
  // The whole path is judged, not just its last part: "a/../../b" ends in a plain name and is
  // still refused. "folder/" fails because nothing follows the slash.
  for (const char* Bad : {"../secret", "a/../../b", "..", ".", "", "folder/"})
    EXPECT_EQ(ErrorOf([&] { C.SetTableName(Bad); }), QORVEL_OSEACCES) << Bad;
  // A refused name must not touch the stored one, so the 60 characters from before are still
  // there.
  EXPECT_EQ(TDataCursorTestPeer::TableName(C), std::string(60, 'x'));
}

TEST_F(CursorOpenTest, OpensSharedAndExclusiveAndRefusesExclusiveBesideShared) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(5));
  TDataCursor* A = NewCursor(Db, "t");
  TDataCursor* B = NewCursor(Db, "t");
  EXPECT_TRUE(TDataCursorTestPeer::IsOpen(*A) && TDataCursorTestPeer::IsOpen(*B));
  // Two cursors on one table of the same database share a single table object; this is what the
  // exclusive open below collides with.
  EXPECT_EQ(TDataCursorTestPeer::DataTable(*A), TDataCursorTestPeer::DataTable(*B));
  EXPECT_EQ(A->GetRecordCount(), 5);
  EXPECT_EQ(TDataCursorTestPeer::FieldCount(*A), 2);
  ASSERT_NE(TDataCursorTestPeer::FieldDefinitions(*A)[1], nullptr);
  EXPECT_EQ(TDataCursorTestPeer::FieldDefinitions(*A)[1]->FieldOrigin.Str(), "t.Name");
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*A));
  EXPECT_FALSE(TDataCursorTestPeer::EOF_(*A));

  TDataCursor X(Db, false);
  X.SetTableName("t");
  TDataCursorTestPeer::Exclusive(X) = true;
  // The failed open has to undo itself: the cursor stays closed and holds no table, so the same X
  // can try again further down.
  EXPECT_EQ(ErrorOf([&] { X.OpenCursor(false, false); }), QORVEL_OSEACCES);
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(X));
  EXPECT_EQ(TDataCursorTestPeer::DataTable(X), nullptr);
  // The name is fixed while the cursor is open, and the error code differs from the one for a
  // malformed name.
  EXPECT_EQ(ErrorOf([&] { A->SetTableName("other"); }), QORVEL_TABLEOPEN);
  A->OpenCursor(false, false);  // already open: nothing
  // Both shared cursors must be gone before X can have the table to itself; deleting an open
  // cursor releases its hold.
  delete A;
  delete B;
  X.OpenCursor(false, false);
  EXPECT_TRUE(TDataCursorTestPeer::IsOpen(X));
  TDataCursor Y(Db, false);
  Y.SetTableName("t");
  // The refusal works the other way round too: a cursor that asks for shared use cannot join an
  // exclusive one.
  EXPECT_EQ(ErrorOf([&] { Y.OpenCursor(false, false); }), QORVEL_OSEACCES);
  X.CloseCursor(true);
  X.CloseCursor(true);  // closed: nothing
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(X));
}

TEST_F(CursorOpenTest, CloseClearsCallbacksAndResetFreesEverything) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t");
  int Calls = 0;
  // The lambda captures nothing, so the counter reaches it through the client data pointer.
  C->SetLogCallback(&Calls, [](void* Data, const std::string&) { ++*static_cast<int*>(Data); });
  C->DoLog("one");
  EXPECT_EQ(Calls, 1);
  C->CloseCursor(true);
  // The count stays at 1 because closing removed the callback; DoLog itself may still be called on
  // a closed cursor.
  C->DoLog("two");
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(TDataCursorTestPeer::CurrentRecord(*C), nullptr);
  C->OpenCursor(false, false);
  EXPECT_TRUE(TDataCursorTestPeer::IsOpen(*C));
  EXPECT_TRUE(TDataCursorTestPeer::BOF(*C) && TDataCursorTestPeer::EOF_(*C));  // an empty table has no position
  // Reset is called on an open cursor here, so it has to close it as well as give up the filter
  // bitmap, and the delete that follows must cope with a cursor already reset.
  C->Reset();
  EXPECT_FALSE(TDataCursorTestPeer::IsOpen(*C));
  EXPECT_EQ(TDataCursorTestPeer::FilterBitmap(*C), nullptr);
  delete C;
}

// A callback filter keeping the record whose ID is 3; each call counts in
// the int its client data points at.
bool KeepThreeCounting(void* ClientData, TDataCursor*, uint16_t, const uint8_t* Record, int32_t) {
  ++*static_cast<int*>(ClientData);
  int32_t V;
  // The value starts one byte after the field's offset, behind the null flag, so its address may
  // be unaligned and is copied rather than cast.
  std::memcpy(&V, Record + IntOffset + 1, 4);
  return V == 3;
}

// Closing drops every filter: the reopened cursor knows none of the old
// handles and shows every record, in physical order as well.
TEST_F(CursorOpenTest, CloseDropsTheFilters) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(5));
  TDataCursor* C = NewCursor(Db, "t");
  int Calls = 0;
  int32_t H = 0;
  // The new filter's handle comes back in H; the filter has no effect on the count until it is
  // activated.
  C->AddFilter(&Calls, nullptr, nullptr, false, KeepThreeCounting, true, true, false, false, H);
  C->ActivateFilter(H);
  EXPECT_EQ(C->GetRecordCount(), 1);
  C->CloseCursor(true);
  EXPECT_TRUE(TDataCursorTestPeer::Filters(*C).empty());
  C->OpenCursor(false, false);
  EXPECT_EQ(ErrorOf([&] { C->FindFilter(H); }), QORVEL_NOSUCHFILTER);
  EXPECT_EQ(C->GetRecordCount(), 5);
  C->SetIndexPos(PhysicalIndexPos);
  // Counting starts again at zero after the reopen, so a single call from a leftover filter during
  // the count or the walk would show.
  Calls = 0;
  EXPECT_EQ(C->GetRecordCount(), 5);
  EXPECT_EQ(Walk(*C).size(), 5u);
  EXPECT_EQ(Calls, 0);
  delete C;
}

// New client data reaches every assigned callback and every callback
// filter; unset callbacks and expression filters keep what they had.
TEST_F(CursorOpenTest, CheckCallbacksRepointsCallbacksAndCallbackFilters) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(5));
  TDataCursor* C = NewCursor(Db, "t");
  int Old = 0, New = 0;
  C->SetLogCallback(&Old, [](void* Data, const std::string&) { ++*static_cast<int*>(Data); });
  int32_t Callback = 0, Expression = 0;
  const std::string Text = "ID > 1";
  C->AddFilter(&Old, nullptr, nullptr, false, KeepThreeCounting, true, true, false, false, Callback);
  C->AddFilter(nullptr, &Text, nullptr, true, nullptr, false, true, false, false, Expression);
  // Neither filter is active yet, so no record has been tested with the old pointer, and Old can
  // be expected to stay 0 to the end.
  C->CheckCallbacks(&New);
  EXPECT_EQ(C->FindFilter(Callback)->FClientData, &New);
  EXPECT_EQ(C->FindFilter(Expression)->FClientData, nullptr);
  EXPECT_EQ(TDataCursorTestPeer::ProgressClientData(*C), nullptr);
  C->DoLog("one");
  C->ActivateFilter(Callback);
  EXPECT_EQ(C->GetRecordCount(), 1);
  EXPECT_EQ(Old, 0);
  // This is a lower bound: one log line and five records make 6, and the filter may be asked about
  // a record more than once.
  EXPECT_GE(New, 1 + 5);  // the log line and each record the filter read
  delete C;
}

TEST_F(CursorOpenTest, MemoryDatabaseTablesOpenLikeDiskTables) {
  TDataDirectory* Memory = OpenDatabase(Session, "Memory", " ");
  // Stops here if the database is not in memory, since the rest would then prove nothing about
  // memory tables.
  ASSERT_TRUE(Memory->GetInMemory());
  CreateTable(Memory, "m", {MakeIndex("ByID", {{1}}, true)});
  Fill(Memory, "m", Numbers(20));
  TDataCursor* C = NewCursor(Memory, "m");
  C->SetIndexName("ByID");
  std::vector<int32_t> Expected;
  for (int I = 1; I <= 20; ++I) Expected.push_back(I);
  EXPECT_EQ(Walk(*C), Expected);
  delete C;
}

TEST_F(CursorOpenTest, ChangesOfAnotherProcessAreSeenByASharedCursorOnly) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(3));
  TDataCursor* Shared = NewCursor(Db, "t");
  EXPECT_EQ(Shared->GetRecordCount(), 3);
  const std::string Folder = Dir;
  TChildScript Child({[&] {
    TChildDatabase Other(Folder);
    TDataTable* T = Open(Other.Db, "t");
    Append(T, 99);
    Close(Other.Db, T);
    return 0;
  }});
  // Waits until the child has appended and closed its table; refreshing earlier could still find 3
  // records.
  ASSERT_EQ(Child.Next(), 0);
  Shared->Refresh();
  EXPECT_EQ(Shared->GetRecordCount(), 4);
  // The refresh must also take over the table's stamp, otherwise the next detection would report
  // the same change again.
  EXPECT_EQ(TDataCursorTestPeer::LastDataUpdateStamp(*Shared),
            TDataCursorTestPeer::DataTable(*Shared)->GetLastDataUpdateStamp());
  delete Shared;
}

TEST_F(CursorOpenTest, StrictChangeDetectionRefreshesOnTheReadLock) {
  CreateTable(Db, "t", {});
  Fill(Db, "t", Numbers(3));
  Session->FStrictChangeDetection = true;
  TDataCursor* C = NewCursor(Db, "t");
  const std::string Folder = Dir;
  TChildScript Child({[&] {
    TChildDatabase Other(Folder);
    TDataTable* T = Open(Other.Db, "t");
    Append(T, 50);
    Append(T, 51);
    Close(Other.Db, T);
    return 0;
  }});
  ASSERT_EQ(Child.Next(), 0);
  // There is no Refresh call here: moving to the start must itself notice the two appended
  // records, 3 + 2 = 5.
  C->SetToBegin();
  EXPECT_EQ(C->GetRecordCount(), 5);
  delete C;
}

TEST_F(CursorOpenTest, AnExclusiveCursorNeverSeesAStampDifference) {
  CreateTable(Db, "t", {});
  TDataCursor* C = NewCursor(Db, "t", true);
  // Shifting the cursor's own stamp imitates a change by someone else without a second process.
  // The same difference is ignored while the flag is set and reported once it is cleared.
  TDataCursorTestPeer::LastDataUpdateStamp(*C) += 5;
  EXPECT_FALSE(C->PerformChangeDetection());
  TDataCursorTestPeer::Exclusive(*C) = false;
  EXPECT_TRUE(C->PerformChangeDetection());
  // Puts the flag back so that the cursor closes in the mode it was opened in.
  TDataCursorTestPeer::Exclusive(*C) = true;
  delete C;
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

TEST_F(CursorOpenTest, ForeignNewerAndLockedTablesAreRefusedAndLeaveTheCursorClosed) {
  CreateTable(Db, "newer", {});
  CreateTable(Db, "foreign", {});
  TFieldDefinition Field = IntField();
  Close(Db, Db->CreateDataTable("vault", 0, 1, 0, true, "secret", "", 1024, 512, 0, 1, &Field, 0, {}, false,
                                false, false));
  // With no password left in the session, opening "vault" has to fail on rights.
  Session->DeleteAllPasswords();
  // Writes straight into the file, past the engine's table code, so the next open meets the
  // changed bytes.
  auto PatchFile = [&](const std::string& Name, int64_t Offset, const void* Bytes, int32_t Size) {
    TEngineFile F;
    F.SetFileName(Dir + Name);
    F.OpenFile();
    F.WriteAt(Offset, Bytes, Size);
    F.CloseFile();
  };
  const uint8_t Newer = 7;
  PatchFile("newer.dat", 8, &Newer, 1);
  // The thirteen bytes not listed are zero, and all sixteen are written.
  const uint8_t Garbage[16] = {1, 2, 3};
  PatchFile("foreign.dat", 9, Garbage, 16);
  const std::pair<const char*, uint16_t> Cases[] = {
      {"newer", QORVEL_BADSIGNATURE}, {"foreign", QORVEL_BADSIGNATURE}, {"vault", QORVEL_NOTSUFFTABLERIGHTS}};
  for (const auto& [Name, Code] : Cases) {
    TDataCursor C(Db, false);
    C.SetTableName(Name);
    EXPECT_EQ(ErrorOf([&] { C.OpenCursor(false, false); }), Code) << Name;
    EXPECT_FALSE(TDataCursorTestPeer::IsOpen(C));
    EXPECT_EQ(TDataCursorTestPeer::DataTable(C), nullptr);
    EXPECT_FALSE(Db->DataTableExists(Name, true, false)) << Name;
  }
  // The file of "vault" was never patched, so the password alone is enough to make the open
  // succeed.
  Session->AddPassword("secret");
  TDataCursor C(Db, false);
  C.SetTableName("vault");
  C.OpenCursor(false, false);
  EXPECT_TRUE(TDataCursorTestPeer::IsOpen(C));
}

}  // namespace
}  // namespace qorvel

namespace qorvel {
namespace {

// A user who may only read the table's files (a child that drops root) opens
// the table read-only, and is refused an exclusive open it could not hold.
TEST_F(CursorOpenTest, ReadOnlyFilesOpenReadOnlyAndRefuseExclusiveUse) {
  CreateTable(Db, "ro", {});
  Fill(Db, "ro", Numbers(3));
  for (const char* File : {"ro.dat", "ro.idx"}) ASSERT_EQ(::chmod((Dir + File).c_str(), 0444), 0);
  // Lets users other than the owner enter the folder, while writing in it stays with the owner.
  ASSERT_EQ(::chmod(Dir.c_str(), 0755), 0);
  const std::string Folder = Dir;
  TChildScript Child({[&] {
    // Root is not bound by the permission bits, so the child must give it up first. The group has
    // to change before the user, because afterwards the process no longer has the right to do so.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 1;
    if (::access(Folder.c_str(), X_OK) != 0) return 2;  // the folder is out of this user's reach
    TChildDatabase Other(Folder);
    TDataCursor Exclusive(Other.Db, false);
    Exclusive.SetTableName("ro");
    TDataCursorTestPeer::Exclusive(Exclusive) = true;
    // Each check returns its own number, which tells the parent which step failed.
    if (ErrorOf([&] { Exclusive.OpenCursor(false, false); }) != QORVEL_OSEACCES) return 3;
    TDataCursor Shared(Other.Db, false);
    Shared.SetTableName("ro");
    Shared.OpenCursor(false, false);
    if (!TDataCursorTestPeer::ReadOnly(Shared)) return 4;
    if (Shared.GetRecordCount() != 3) return 5;
    return 0;
  }});
  const int Result = Child.Next();
  // Just the unreachable folder skips the test; any other nonzero result fails it below.
  if (Result == 2) GTEST_SKIP() << "the test folder cannot be reached by an unprivileged user";
  EXPECT_EQ(Result, 0);
}

}  // namespace
}  // namespace qorvel
