/*
 * Turns a component tree into bytes and back in two stages, with TFormComponent as the form in
 * between. Saving runs ComponentImage, which collects properties from the root and its owned
 * components, then WriteFormImage, which passes the result through TImageWriter. Loading parses
 * the whole image with ReadFormImage before ReadComponentImage touches the root. Writer and reader
 * must mirror each other: a change to the order or width of a field in one needs the same change
 * in the other.
 */
#include "host/formimage.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace qorvel {

namespace {

constexpr char Magic[4] = {'Q', 'F', 'I', '1'};
// The fewest bytes each repeated element can take, used to bound counts.
constexpr int64_t MinPropertyBytes = 4 + 1 + 1;
constexpr int64_t MinPropertiesBytes = 4;
// Two string lengths, a property count and a child count, all zero: 16 bytes. With 40 bytes left,
// at most 40 / 16 = 2 children can be claimed.
constexpr int64_t MinComponentBytes = 4 + 4 + 4 + 4;

// Folds only ASCII A to Z; other bytes, such as those of accented letters, must match exactly.
bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
           auto L = [](unsigned char C) { return C >= 'A' && C <= 'Z' ? C + 32 : C; };
           return L(static_cast<unsigned char>(X)) == L(static_cast<unsigned char>(Y));
         });
}

[[noreturn]] void Bad(const std::string& What) { throw EReadError("Invalid form image: " + What); }

class TImageWriter {
public:
  explicit TImageWriter(TStream& S) : FStream(S) {}
  void Bytes(const void* P, size_t N) {
    // WriteBuffer takes a signed 32-bit length, so a larger size would be cut by the cast below.
    if (N > static_cast<size_t>(INT32_MAX)) throw EWriteError("Form image value too large");
    FStream.WriteBuffer(P, static_cast<int32_t>(N));
  }
  void U8(uint8_t V) { Bytes(&V, 1); }
  void U32(size_t V) {
    if (V > UINT32_MAX) throw EWriteError("Form image value too large");
    uint8_t B[4];
    const auto X = static_cast<uint32_t>(V);
    // Shifting puts the low byte first whatever the host's byte order: 0x01020304 goes out as 04
    // 03 02 01.
    for (int I = 0; I < 4; ++I) B[I] = static_cast<uint8_t>(X >> (8 * I));
    Bytes(B, 4);
  }
  void U64(uint64_t X) {
    uint8_t B[8];
    for (int I = 0; I < 8; ++I) B[I] = static_cast<uint8_t>(X >> (8 * I));
    Bytes(B, 8);
  }
  void Str(const std::string& S) {
    U32(S.size());
    if (!S.empty()) Bytes(S.data(), S.size());
  }
  void Properties(const TFormProperties& P) {
    U32(P.List.size());
    for (const TFormProperty& Prop : P.List) {
      Str(Prop.Name);
      U8(static_cast<uint8_t>(Prop.Kind));
      switch (Prop.Kind) {
        case TFormValueKind::fvBoolean: U8(Prop.Boolean ? 1 : 0); break;
        case TFormValueKind::fvInteger: U64(static_cast<uint64_t>(Prop.Integer)); break;
        case TFormValueKind::fvFloat: {
          uint64_t X;
          // Copies the bits instead of converting the value, so 1.5 is not stored as the integer
          // 1.
          std::memcpy(&X, &Prop.Float, 8);
          U64(X);
          break;
        }
        case TFormValueKind::fvString:
        case TFormValueKind::fvBinary: Str(Prop.Text); break;
        case TFormValueKind::fvCollection:
          U32(Prop.Items.size());
          for (const TFormProperties& Item : Prop.Items) Properties(Item);
          break;
      }
    }
  }
  void Component(const TFormComponent& C) {
    Str(C.ClassName);
    Str(C.Name);
    Properties(C.Properties);
    U32(C.Children.size());
    for (const TFormComponent& Child : C.Children) Component(Child);
  }

private:
  TStream& FStream;
};

class TImageReader {
public:
  explicit TImageReader(TStream& S) : FStream(S) {
    // The budget starts at the stream's current position, so an image may follow other data. At or
    // past the end it is 0 and the first read fails.
    const int64_t Size = S.GetSize(), Pos = S.GetPosition();
    FRemaining = Size > Pos ? Size - Pos : 0;
  }
  void Bytes(void* P, int64_t N) {
    if (N > FRemaining) Bad("truncated");
    FStream.ReadBuffer(P, static_cast<int32_t>(N));
    FRemaining -= N;
  }
  uint8_t U8() {
    uint8_t V;
    Bytes(&V, 1);
    return V;
  }
  uint32_t U32() {
    uint8_t B[4];
    Bytes(B, 4);
    uint32_t X = 0;
    for (int I = 0; I < 4; ++I) X |= static_cast<uint32_t>(B[I]) << (8 * I);
    return X;
  }
  uint64_t U64() {
    uint8_t B[8];
    Bytes(B, 8);
    uint64_t X = 0;
    for (int I = 0; I < 8; ++I) X |= static_cast<uint64_t>(B[I]) << (8 * I);
    return X;
  }
  std::string Str() {
    const uint32_t N = U32();
    if (N > FRemaining) Bad("text length beyond the image");
    std::string S(N, '\0');
    if (N) Bytes(S.data(), N);
    return S;
  }
  // A count of elements of at least MinBytes each.
  uint32_t Count(int64_t MinBytes) {
    const uint32_t N = U32();
    // Bounds what the callers reserve: with 60 bytes left and 6 per property, a count of 11 is
    // refused.
    if (static_cast<int64_t>(N) > FRemaining / MinBytes) Bad("count beyond the image");
    return N;
  }
  // Component and Properties each take a level. A child sits one level below its parent and its
  // properties one below that, so a limit of 32 allows at most 31 nested components.
  void Enter() {
    if (++FDepth > MaxFormImageDepth) Bad("nested too deeply");
  }
  void Leave() { --FDepth; }

  TFormProperties Properties() {
    Enter();
    TFormProperties P;
    const uint32_t N = Count(MinPropertyBytes);
    P.List.reserve(N);
    for (uint32_t I = 0; I < N; ++I) {
      TFormProperty Prop;
      Prop.Name = Str();
      const uint8_t Kind = U8();
      switch (Kind) {
        case 1: {
          const uint8_t B = U8();
          if (B > 1) Bad("Boolean value out of range");
          Prop.Boolean = B == 1;
          break;
        }
        case 2: Prop.Integer = static_cast<int64_t>(U64()); break;
        case 3: {
          const uint64_t X = U64();
          std::memcpy(&Prop.Float, &X, 8);
          break;
        }
        case 4:
        case 5: Prop.Text = Str(); break;
        case 6: {
          const uint32_t Items = Count(MinPropertiesBytes);
          Prop.Items.reserve(Items);
          for (uint32_t J = 0; J < Items; ++J) Prop.Items.push_back(Properties());
          break;
        }
        default: Bad("unknown value kind " + std::to_string(Kind));
      }
      // Set only after the switch, which has refused every number outside 1 to 6, so the cast
      // can't yield an undeclared kind.
      Prop.Kind = static_cast<TFormValueKind>(Kind);
      P.List.push_back(std::move(Prop));
    }
    Leave();
    return P;
  }
  TFormComponent Component() {
    Enter();
    TFormComponent C;
    C.ClassName = Str();
    C.Name = Str();
    C.Properties = Properties();
    const uint32_t N = Count(MinComponentBytes);
    C.Children.reserve(N);
    for (uint32_t I = 0; I < N; ++I) C.Children.push_back(Component());
    Leave();
    return C;
  }

private:
  TStream& FStream;
  int64_t FRemaining = 0;
  int FDepth = 0;
};

// Appends without looking for an existing property of that name. The reference points into List
// and holds only until the next append to it.
TFormProperty& AddProperty(TFormProperties& P, const std::string& Name, TFormValueKind Kind) {
  TFormProperty& Prop = P.List.emplace_back();
  Prop.Name = Name;
  Prop.Kind = Kind;
  return Prop;
}

void CheckKind(const TFormProperty& P, TFormValueKind Kind) {
  if (P.Kind != Kind) Bad("property '" + P.Name + "' has the wrong kind of value");
}

// A static inside a function is created on first use, so classes can be registered from the
// initializers of other globals.
std::mutex& RegistrySection() {
  static std::mutex Section;
  return Section;
}
std::map<std::string, TComponentFactory>& Registry() {
  static std::map<std::string, TComponentFactory> Map;
  return Map;
}

// The properties of a component without IFormStreamable are dropped silently; otherwise each is
// passed on in stored order, duplicates included.
void LoadProperties(TComponent& C, const TFormComponent& Image) {
  auto* S = dynamic_cast<IFormStreamable*>(&C);
  if (!S) return;
  for (const TFormProperty& P : Image.Properties.List) S->ReadProperty(P);
}

}  // namespace

void TFormProperties::AddBoolean(const std::string& Name, bool Value) {
  AddProperty(*this, Name, TFormValueKind::fvBoolean).Boolean = Value;
}
void TFormProperties::AddInteger(const std::string& Name, int64_t Value) {
  AddProperty(*this, Name, TFormValueKind::fvInteger).Integer = Value;
}
void TFormProperties::AddFloat(const std::string& Name, double Value) {
  AddProperty(*this, Name, TFormValueKind::fvFloat).Float = Value;
}
void TFormProperties::AddString(const std::string& Name, const std::string& Value) {
  AddProperty(*this, Name, TFormValueKind::fvString).Text = Value;
}
void TFormProperties::AddBinary(const std::string& Name, const std::string& Bytes) {
  AddProperty(*this, Name, TFormValueKind::fvBinary).Text = Bytes;
}
// Fill the items before adding another property to this set: growing List can move the property
// and leave the reference dangling.
std::vector<TFormProperties>& TFormProperties::AddCollection(const std::string& Name) {
  return AddProperty(*this, Name, TFormValueKind::fvCollection).Items;
}

const TFormProperty* TFormProperties::Find(const std::string& Name) const {
  for (const TFormProperty& P : List)
    if (SameText(P.Name, Name)) return &P;
  return nullptr;
}

bool TFormProperty::AsBoolean() const {
  CheckKind(*this, TFormValueKind::fvBoolean);
  return Boolean;
}
int64_t TFormProperty::AsInteger() const {
  CheckKind(*this, TFormValueKind::fvInteger);
  return Integer;
}
double TFormProperty::AsFloat() const {
  if (Kind == TFormValueKind::fvInteger) return static_cast<double>(Integer);
  CheckKind(*this, TFormValueKind::fvFloat);
  return Float;
}
const std::string& TFormProperty::AsString() const {
  CheckKind(*this, TFormValueKind::fvString);
  return Text;
}
const std::string& TFormProperty::AsBinary() const {
  CheckKind(*this, TFormValueKind::fvBinary);
  return Text;
}
const std::vector<TFormProperties>& TFormProperty::AsCollection() const {
  CheckKind(*this, TFormValueKind::fvCollection);
  return Items;
}
// Both bounds are allowed. The check lets a caller narrow the result: with 0 and 255, a stored 256
// raises instead of wrapping to 0 in a byte.
int64_t TFormProperty::AsIntegerIn(int64_t Min, int64_t Max) const {
  const int64_t V = AsInteger();
  if (V < Min || V > Max) Bad("property '" + Name + "' out of range");
  return V;
}

void WriteFormImage(TStream& Stream, const TFormComponent& Image) {
  TImageWriter W(Stream);
  W.Bytes(Magic, 4);
  W.Component(Image);
}

// Leaves the stream just after the image; bytes beyond it are not looked at.
TFormComponent ReadFormImage(TStream& Stream) {
  TImageReader R(Stream);
  char M[4];
  R.Bytes(M, 4);
  if (std::memcmp(M, Magic, 4) != 0) Bad("not a form image");
  return R.Component();
}

void RegisterComponentClass(const std::string& ClassName, TComponentFactory Factory) {
  std::lock_guard Guard(RegistrySection());
  // Registering a name again replaces its factory. Class names are matched with exact letter case,
  // unlike property names in Find.
  Registry()[ClassName] = std::move(Factory);
}

// The root is described even when it isn't streamable, then with no properties, because the loader
// checks its class name.
TFormComponent ComponentImage(const TComponent& Root) {
  auto Describe = [](const TComponent& C) {
    TFormComponent Image;
    Image.ClassName = C.ClassName();
    Image.Name = C.Name();
    if (auto* S = dynamic_cast<const IFormStreamable*>(&C)) S->WriteProperties(Image.Properties);
    return Image;
  };
  TFormComponent Image = Describe(Root);
  for (int I = 0; I < Root.ComponentCount(); ++I) {
    const TComponent* Child = Root.Components(I);
    if (dynamic_cast<const IFormStreamable*>(Child)) Image.Children.push_back(Describe(*Child));
  }
  return Image;
}

void WriteComponentImage(TStream& Stream, const TComponent& Root) { WriteFormImage(Stream, ComponentImage(Root)); }

// A malformed image raises before Root is changed. A later fault, such as an unknown class, leaves
// the properties already set and the children already made in place.
void ReadComponentImage(TStream& Stream, TComponent& Root) {
  const TFormComponent Image = ReadFormImage(Stream);
  if (Image.ClassName != Root.ClassName()) Bad("the image is of a " + Image.ClassName + ", not a " + Root.ClassName());
  std::vector<TComponent*> Loading{&Root};
  auto EndAll = [&Loading] {
    // Visits the last index down to 1: with three children 3, 2, 1. The root at 0 comes after
    // them.
    for (size_t I = Loading.size(); I-- > 1;) Loading[I]->EndLoading();
    Loading[0]->EndLoading();
  };
  Root.BeginLoading();
  try {
    LoadProperties(Root, Image);
    for (const TFormComponent& ChildImage : Image.Children) {
      // An unnamed child can't be matched, so each load makes a new one.
      TComponent* Child = ChildImage.Name.empty() ? nullptr : Root.FindComponent(ChildImage.Name);
      if (Child && Child->ClassName() != ChildImage.ClassName)
        Bad("'" + ChildImage.Name + "' is a " + Child->ClassName() + ", not a " + ChildImage.ClassName);
      if (!Child) {
        TComponentFactory Factory;
        {
          // The factory is copied and the lock released before the call; a factory that registers
          // classes itself would otherwise lock the same mutex twice.
          std::lock_guard Guard(RegistrySection());
          auto It = Registry().find(ChildImage.ClassName);
          if (It != Registry().end()) Factory = It->second;
        }
        if (!Factory) Bad("class " + ChildImage.ClassName + " not found");
        Child = Factory(&Root);
        if (!ChildImage.Name.empty()) Child->SetName(ChildImage.Name);
      }
      Child->BeginLoading();
      // Listed only after BeginLoading, so that EndAll, which also runs when a property raises,
      // doesn't end loading on a component that never began it.
      Loading.push_back(Child);
      LoadProperties(*Child, ChildImage);
    }
  } catch (...) {
    EndAll();
    throw;
  }
  EndAll();
}

}  // namespace qorvel
