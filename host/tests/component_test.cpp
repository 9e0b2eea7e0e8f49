/*
 * Checks ownership, naming, notifications and loading state of components. A probe class records
 * the notifications it receives and counts its Loaded calls, so the tests can compare what a
 * component was told after an owned or watched one is deleted.
 */
#include "host/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorvel {
namespace {

struct Probe : TComponent {
  using TComponent::TComponent;
  void Notification(TComponent* C, TOperation Op) override {
    TComponent::Notification(C, Op);
    // The sign gives the operation and the rest the name at that moment, so "-Session1" also shows
    // that the name is still readable during removal.
    Seen.push_back((Op == TOperation::opInsert ? "+" : "-") + C->Name());
  }
  void Loaded() override { ++LoadedCount; }
  std::vector<std::string> Seen;
  int LoadedCount = 0;
};

TEST(HostComponent, OwnerFreesOwnedAndNamesAreUnique) {
  auto* Owner = new Probe;
  auto* A = new Probe(Owner);
  A->SetName("Engine1");
  auto* B = new TComponent(Owner);
  EXPECT_THROW(B->SetName("ENGINE1"), EComponentError);
  EXPECT_THROW(B->SetName("1bad"), EComponentError);
  B->SetName("Session1");
  EXPECT_EQ(Owner->FindComponent("session1"), B);
  EXPECT_EQ(Owner->ComponentCount(), 2);
  delete B;
  EXPECT_EQ(Owner->ComponentCount(), 1);
  EXPECT_EQ(Owner->Seen.back(), "-Session1");
  delete Owner;  // frees A; ASan reports a leak or double free otherwise
}

TEST(HostComponent, FreeNotificationAndState) {
  Probe Watcher;
  auto* Other = new TComponent;
  Other->SetName("Db");
  // Other has no owner, so this request is the sole link through which Watcher learns of its
  // deletion.
  Watcher.FreeNotification(Other);
  delete Other;
  ASSERT_EQ(Watcher.Seen.size(), 1u);
  EXPECT_EQ(Watcher.Seen[0], "-Db");

  Probe Parent;
  // Set before the child exists, so the child has to take the state from its owner when it is
  // created.
  Parent.SetDesigning(true);
  auto* Child = new Probe(&Parent);
  EXPECT_TRUE(Child->Designing());
  Child->BeginLoading();
  EXPECT_TRUE(Child->Loading());
  Child->EndLoading();
  EXPECT_FALSE(Child->Loading());
  EXPECT_EQ(Child->LoadedCount, 1);
}

TEST(HostComponent, AssignRefusesUnknownPairs) {
  TComponent A, B;
  EXPECT_THROW(A.Assign(B), EConvertError);
}

}  // namespace
}  // namespace qorvel
