// Form images: the byte format round trip, the reader's bounds, and loading
// a component tree with the loading state and Loaded.
#include "host/formimage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qorvel {
namespace {

// Builds one component with a property of each kind the tests read back, plus one child. The order
// and lengths of the first entries matter: the damage test patches fixed byte offsets in the image
// made from it.
TFormComponent Sample() {
  TFormComponent C;
  C.ClassName = "TForm";
  C.Name = "Form1";
  C.Properties.AddBoolean("Active", true);
  C.Properties.AddInteger("Port", -12005);
  C.Properties.AddFloat("Ratio", 0.25);
  // The explicit length 3 keeps the zero byte and the "b" after it; a plain literal would stop at
  // "a".
  C.Properties.AddString("Caption", std::string("a\0b", 3));
  C.Properties.AddBinary("Data", "\x01\x02");
  auto& Items = C.Properties.AddCollection("Params");
  Items.emplace_back().AddString("Name", "p1");
  // An item without properties must still count, so the round trip expects two items.
  Items.emplace_back();
  TFormComponent Child;
  Child.ClassName = "TChild";
  Child.Name = "Child1";
  C.Children.push_back(Child);
  return C;
}

std::vector<uint8_t> Bytes(const TFormComponent& C) {
  TMemoryStream S;
  WriteFormImage(S, C);
  return S.Data();
}

TFormComponent Read(const std::vector<uint8_t>& B) {
  TMemoryStream S;
  // An empty vector may have a null data pointer, so nothing is written and the reader meets an
  // empty stream.
  if (!B.empty()) S.WriteBuffer(B.data(), int32_t(B.size()));
  // Writing leaves the position at the end, so the reader needs it moved back to the start.
  S.SetPosition(0);
  return ReadFormImage(S);
}

TEST(HostFormImage, RoundTripKeepsEveryKind) {
  const TFormComponent C = Read(Bytes(Sample()));
  EXPECT_EQ(C.Name, "Form1");
  EXPECT_TRUE(C.Properties.Find("active")->AsBoolean());
  EXPECT_EQ(C.Properties.Find("Port")->AsInteger(), -12005);
  // 0.25 is exact in binary, so comparing for equality is sound.
  EXPECT_EQ(C.Properties.Find("Ratio")->AsFloat(), 0.25);
  EXPECT_EQ(C.Properties.Find("Caption")->AsString(), std::string("a\0b", 3));
  EXPECT_EQ(C.Properties.Find("Data")->AsBinary(), "\x01\x02");
  const auto& Items = C.Properties.Find("Params")->AsCollection();
  ASSERT_EQ(Items.size(), 2u);
  EXPECT_EQ(Items[0].Find("Name")->AsString(), "p1");
  ASSERT_EQ(C.Children.size(), 1u);
  EXPECT_EQ(C.Children[0].ClassName, "TChild");
  // Asking for the wrong kind raises the same error as a damaged image, and so does a value
  // outside the caller's range: -12005 is not within 0 to 10.
  EXPECT_THROW(C.Properties.Find("Port")->AsString(), EReadError);
  EXPECT_THROW(C.Properties.Find("Port")->AsIntegerIn(0, 10), EReadError);
}

TEST(HostFormImage, DamagedImagesRaiseTheReadError) {
  const std::vector<uint8_t> Good = Bytes(Sample());
  // Every truncation fails cleanly.
  for (size_t N = 0; N < Good.size(); ++N)
    EXPECT_THROW(Read(std::vector<uint8_t>(Good.begin(), Good.begin() + long(N))), EReadError) << N;

  // Overwrites four bytes in a copy, so each case starts from the good image and has a single
  // damaged number.
  auto Patched = [&](size_t At, uint32_t Value) {
    std::vector<uint8_t> B = Good;
    std::memcpy(B.data() + At, &Value, 4);
    return B;
  };
  // magic, class name length 5, "TForm", name length 5, "Form1", property count at 22
  EXPECT_THROW(Read(Patched(0, 0x31494651 + 1)), EReadError);       // not the magic
  EXPECT_THROW(Read(Patched(4, 0xFFFFFFF0)), EReadError);           // a name longer than the image
  // The count's offset is the sum of what precedes it: 4 for the magic, 4 + 5 for the class name
  // and 4 + 5 for the name make 22.
  EXPECT_THROW(Read(Patched(22, 0x7FFFFFFF)), EReadError);          // a count no image this size holds
  std::vector<uint8_t> Kind = Good;
  // The name's length takes bytes 26 to 29 and its six letters 30 to 35, which puts the kind at
  // 36.
  Kind[36] = 9;  // the kind byte of "Active" (its name at 26)
  EXPECT_THROW(Read(Kind), EReadError);

  // Nesting beyond the limit: collections of collections.
  TFormComponent Deep;
  TFormProperties* P = &Deep.Properties;
  // Each pass adds a collection with one item and steps into that item, so the loop nests one
  // level more than MaxFormImageDepth.
  for (int I = 0; I < MaxFormImageDepth + 1; ++I) P = &P->AddCollection("c").emplace_back();
  EXPECT_THROW(Read(Bytes(Deep)), EReadError);
}

// A streamable component that writes two properties but takes back only Size, ignoring other
// names. Loaded appends to a list shared by all instances, which therefore shows the order across
// a whole tree.
struct TPart : TComponent, IFormStreamable {
  using TComponent::TComponent;
  std::string ClassName() const override { return "TPart"; }
  void WriteProperties(TFormProperties& P) const override {
    P.AddInteger("Size", Size);
    P.AddString("Secret", "");  // a component decides what it writes
  }
  void ReadProperty(const TFormProperty& P) override {
    if (P.Name == "Size") {
      // Properties must arrive between the start of loading and the call to Loaded.
      EXPECT_TRUE(Loading());
      Size = P.AsInteger();
    }
  }
  void Loaded() override { Order.push_back(Name()); }
  int64_t Size = 0;
  static inline std::vector<std::string> Order;
};

TEST(HostFormImage, ComponentTreesLoadIntoNamedOrRegisteredComponents) {
  // The reader needs this factory to create B, which the target tree below does not have.
  RegisterComponentClass("TPart", [](TComponent* Owner) { return new TPart(Owner); });
  TPart Root;
  Root.SetName("Root");
  Root.Size = 1;
  auto* A = new TPart(&Root);
  A->SetName("A");
  A->Size = 2;
  auto* B = new TPart(&Root);
  B->SetName("B");
  B->Size = 3;
  new TComponent(&Root);  // not streamable: left out
  TMemoryStream S;
  WriteComponentImage(S, Root);
  EXPECT_EQ(ComponentImage(Root).Children.size(), 2u);

  TPart Copy;
  Copy.SetName("Root");
  auto* CopyA = new TPart(&Copy);
  // A exists beforehand and must be filled in place, while B is missing and must be created under
  // Copy.
  CopyA->SetName("A");
  // The list is static, so entries from earlier loads would otherwise mix with this one.
  TPart::Order.clear();
  S.SetPosition(0);
  ReadComponentImage(S, Copy);
  EXPECT_EQ(Copy.Size, 1);
  EXPECT_EQ(CopyA->Size, 2);
  auto* CopyB = dynamic_cast<TPart*>(Copy.FindComponent("B"));
  ASSERT_NE(CopyB, nullptr);
  EXPECT_EQ(CopyB->Size, 3);
  // Children are told before the root, and the later child before the earlier, so a parent's
  // Loaded can count on finished children.
  EXPECT_EQ(TPart::Order, (std::vector<std::string>{"B", "A", "Root"}));
  EXPECT_FALSE(Copy.Loading());

  TComponent Other;
  S.SetPosition(0);
  EXPECT_THROW(ReadComponentImage(S, Other), EReadError);  // another class
}

}  // namespace
}  // namespace qorvel
