// Start-up and finalization of the engine shared library. Nothing refers to
// this file, so only the shared library (linked with every archive member)
// carries it; programs linked to the static libraries start the defaults
// themselves.
//
// A namespace-scope object rather than constructor and destructor
// attributes: its constructor runs when the library is loaded, and since the
// engine instance (a function-local static) is made during it, the
// instance is destroyed only after this object's destructor has run.
#include "components/library.h"

namespace qorvel {
namespace {

struct TLibraryLifetime {
  TLibraryLifetime() { StartLibrary(); }
  ~TLibraryLifetime() { FinishLibrary(); }
  TLibraryLifetime(const TLibraryLifetime&) = delete;
  TLibraryLifetime& operator=(const TLibraryLifetime&) = delete;
};

TLibraryLifetime LibraryLifetime;

}  // namespace
}  // namespace qorvel
