// Form images: the stored form of a component tree (a root component and
// the components it owns) with their published and defined properties, so
// that a form can be saved and loaded again.
//
// The byte format (all integers little-endian):
//
//   image      := "QFI1" component
//   component  := string ClassName, string Name, properties,
//                 uint32 ChildCount, component * ChildCount
//   properties := uint32 Count, property * Count
//   property   := string Name, uint8 Kind, value
//   value      := Kind 1 Boolean: uint8 0 or 1
//                 Kind 2 Integer: int64
//                 Kind 3 Float:   IEEE double (8 bytes)
//                 Kind 4 String:  string (8-bit text)
//                 Kind 5 Binary:  string (raw bytes of a defined property)
//                 Kind 6 Collection: uint32 ItemCount, properties * ItemCount
//   string     := uint32 Length, Length bytes
//
// The reader trusts nothing: every count and length is checked against the
// bytes that remain before anything is allocated, nesting (children and
// collections together) is limited to MaxFormImageDepth, and any fault
// raises EReadError.
//
// What a component writes is its own choice (IFormStreamable): properties
// at their default are usually left out, and secrets are never written.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/classes.h"
#include "host/component.h"

namespace qorvel {

inline constexpr int MaxFormImageDepth = 32;

enum class TFormValueKind : uint8_t { fvBoolean = 1, fvInteger = 2, fvFloat = 3, fvString = 4, fvBinary = 5, fvCollection = 6 };

struct TFormProperty;

// An ordered set of named properties: a component's, or one collection
// item's.
class QORVEL_API TFormProperties {
public:
  void AddBoolean(const std::string& Name, bool Value);
  void AddInteger(const std::string& Name, int64_t Value);
  void AddFloat(const std::string& Name, double Value);
  void AddString(const std::string& Name, const std::string& Value);
  void AddBinary(const std::string& Name, const std::string& Bytes);
  // The items of a collection property, to be filled by the caller.
  std::vector<TFormProperties>& AddCollection(const std::string& Name);
  // The first property of that name (letter case ignored), or nullptr.
  const TFormProperty* Find(const std::string& Name) const;

  std::vector<TFormProperty> List;
};

struct QORVEL_API TFormProperty {
  std::string Name;
  TFormValueKind Kind = TFormValueKind::fvInteger;
  bool Boolean = false;
  int64_t Integer = 0;
  double Float = 0;
  std::string Text;  // String and Binary
  std::vector<TFormProperties> Items;  // Collection

  // Typed reads; a property of another kind raises EReadError.
  bool AsBoolean() const;
  int64_t AsInteger() const;
  // Integer values are accepted where a float is read.
  double AsFloat() const;
  const std::string& AsString() const;
  const std::string& AsBinary() const;
  const std::vector<TFormProperties>& AsCollection() const;
  // AsInteger checked against [Min, Max] (EReadError outside).
  int64_t AsIntegerIn(int64_t Min, int64_t Max) const;
};

struct TFormComponent {
  std::string ClassName;
  std::string Name;
  TFormProperties Properties;
  std::vector<TFormComponent> Children;
};

QORVEL_API void WriteFormImage(TStream& Stream, const TFormComponent& Image);
QORVEL_API TFormComponent ReadFormImage(TStream& Stream);

// What a component implements to take part in form images.
class QORVEL_API IFormStreamable {
public:
  virtual ~IFormStreamable() = default;
  virtual void WriteProperties(TFormProperties& Properties) const = 0;
  // One property read back; unknown names are ignored. Runs while the
  // component is loading.
  virtual void ReadProperty(const TFormProperty& Property) = 0;
};

// Makes a component of a registered class for the loader.
using TComponentFactory = std::function<TComponent*(TComponent* Owner)>;
QORVEL_API void RegisterComponentClass(const std::string& ClassName, TComponentFactory Factory);

// Root and the components it owns that implement IFormStreamable (one
// level, in their order).
QORVEL_API TFormComponent ComponentImage(const TComponent& Root);
QORVEL_API void WriteComponentImage(TStream& Stream, const TComponent& Root);
// Loads an image into Root: the root's properties, then each child into
// the owned component of that name, made through its registered class when
// Root has none (else EReadError). Every loaded component is in the
// loading state while its properties are set; Loaded runs for the children
// and then the root once everything is read.
QORVEL_API void ReadComponentImage(TStream& Stream, TComponent& Root);

}  // namespace qorvel
