/*
 * Tests a table that gives objects integer handles, and a section that readers share and a writer
 * holds alone. Handles start at 1; an object removed or never added has handle 0. Helper objects
 * count their destructor runs in an int owned by the test, which shows what the table frees when
 * it is destroyed.
 */
#include "foundation/handleobjects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "foundation/rwsection.h"
#include "host/sysutils.h"

namespace qorvel {
namespace {

struct TCounted : THandleObject {
  explicit TCounted(int* Freed) : FFreed(Freed) {}
  ~TCounted() override { ++*FFreed; }
  int* FFreed;
};

TEST(HandleObjectsTest, CapacityAndReuse) {
  int Freed = 0;
  {
    THandleObjects T(64, false);
    std::vector<TCounted*> Objs;
    for (int I = 0; I < 64; ++I) {
      Objs.push_back(new TCounted(&Freed));
      EXPECT_EQ(T.AddObject(Objs.back(), false), I + 1);
    }
    EXPECT_TRUE(T.RemoveObject(Objs[1], false));
    EXPECT_EQ(Objs[1]->Handle(), 0);
    EXPECT_FALSE(T.RemoveObject(Objs[1], false));  // handle 0
    EXPECT_EQ(T.FindObject(2), nullptr);
    EXPECT_EQ(T.AddObject(Objs[1], false), 2);
    EXPECT_EQ(T.FindObject(2), Objs[1]);

    // Lives on the stack, so the refused add must not leave it in the table, which deletes what it
    // holds.
    TCounted Extra(&Freed);
    try {
      T.AddObject(&Extra, false);
      FAIL() << "no capacity error";
    } catch (const Exception& E) {
      EXPECT_STREQ(E.what(), "Handle objects container capacity (64) exceeded");
    }
    EXPECT_EQ(Extra.Handle(), 0);

    // Only the slot is emptied; the kept handle lets SetObject put the object back in the same
    // place.
    T.ClearObject(Objs[9]);
    EXPECT_FALSE(T.ObjectExists(10));
    EXPECT_EQ(Objs[9]->Handle(), 10);  // keeps its number
    T.SetObject(Objs[9]);
    EXPECT_EQ(T.FindObject(10), Objs[9]);
    EXPECT_FALSE(T.ObjectExists(0));
    EXPECT_FALSE(T.ObjectExists(65));
    EXPECT_EQ(T.FindObject(65), nullptr);

    // Iteration starts after the given handle, so 60 yields 61, 62, 63 and 64.
    int32_t H = 60;
    THandleObject* O = nullptr;
    int Seen = 0;
    while (T.NextObject(H, O)) {
      EXPECT_EQ(O->Handle(), H);
      ++Seen;
    }
    EXPECT_EQ(Seen, 4);
    EXPECT_EQ(O, nullptr);
    Freed = 0;
  }
  EXPECT_EQ(Freed, 64 + 1);  // the table frees its 64, Extra goes out of scope
}

struct TSelfRemoving : THandleObject {
  TSelfRemoving(THandleObjects* Table, int* Freed) : FTable(Table), FFreed(Freed) {}
  ~TSelfRemoving() override {
    // Also runs while the table is being destroyed, so the table must still accept this call then.
    FTable->RemoveObject(this, true);
    ++*FFreed;
  }
  THandleObjects* FTable;
  int* FFreed;
};

TEST(HandleObjectsTest, LockableObjects) {
  int Freed = 0;
  auto T = std::make_unique<THandleObjects>(32, true);
  auto* A = new TSelfRemoving(T.get(), &Freed);
  EXPECT_EQ(T->AddObject(A, true), 1);
  const auto Start = std::chrono::steady_clock::now();
  // AddObject already locked A, and the same thread cannot lock it twice. The 20 ms minimum fits
  // two 10 ms pauses between three tries.
  EXPECT_FALSE(T->LockObject(A, 3, 10));
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(20));
  EXPECT_TRUE(T->UnlockObject(A));
  EXPECT_FALSE(T->UnlockObject(A));
  EXPECT_TRUE(T->LockObject(A, 1, 0));

  // A handle whose lock is still held: the new object stays registered.
  auto* B = new TSelfRemoving(T.get(), &Freed);
  EXPECT_EQ(T->AddObject(B, false), 2);
  EXPECT_TRUE(T->LockObject(B, 1, 0));
  EXPECT_TRUE(T->RemoveObject(B, false));  // lock kept with handle 2
  try {
    T->AddObject(B, true);
    FAIL() << "no lock error";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Cannot lock new handle object (2)");
  }
  EXPECT_TRUE(T->ObjectExists(2));

  THandleObjects Plain(32, false);
  TCounted C(&Freed);
  Plain.AddObject(&C, true);
  EXPECT_FALSE(Plain.LockObject(&C, 1, 0));
  EXPECT_FALSE(Plain.UnlockObject(&C));
  // Drops C without deleting it, which matters because C is on the stack.
  Plain.ClearObjects();
  EXPECT_FALSE(Plain.ObjectExists(1));

  T.reset();  // frees A and B; their own RemoveObject calls find nothing to release
  EXPECT_EQ(Freed, 2);
}

TEST(ReadWriteSectionTest, ReadersShareWriterExcludes) {
  TReadWriteSection S;
  EXPECT_TRUE(S.BeginRead(0));
  EXPECT_TRUE(S.BeginRead(0));
  EXPECT_TRUE(S.EndRead());
  EXPECT_TRUE(S.EndRead());
  EXPECT_FALSE(S.EndRead());
  EXPECT_TRUE(S.BeginWrite(0));
  // EndRead must not release the writer's hold: the EndWrite after it still succeeds.
  EXPECT_FALSE(S.EndRead());
  EXPECT_TRUE(S.EndWrite());
  EXPECT_FALSE(S.EndWrite());
}

}  // namespace
}  // namespace qorvel
