// The root of the class hierarchy: an object that lists own and free through
// a base reference.
#pragma once

namespace qorvel {

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};

}  // namespace qorvel
