// Loads libqorveldesign.so the way a design host does, calls its exported
// registration entry point and checks what it registered. Run by CTest with
// the library's path.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "host/designhost.h"

int main(int Argc, char** Argv) {
  if (Argc != 2) {
    std::fprintf(stderr, "usage: designload LIBRARY\n");
    return 2;
  }
  void* Library = dlopen(Argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!Library) {
    std::fprintf(stderr, "designload: %s\n", dlerror());
    return 1;
  }
  using TRegister = void (*)(qorvel::TDesignHost*);
  auto Register = reinterpret_cast<TRegister>(dlsym(Library, "QORVELDesignRegister"));
  if (!Register) {
    std::fprintf(stderr, "designload: no registration entry point\n");
    return 1;
  }
  int Failures = 0;
  {
    qorvel::TDesignHost Host;
    Register(&Host);
    const bool PaletteOk = !Host.Palette().empty() && Host.Palette().back().Page == "QORVEL" &&
                           Host.Palette().back().ClassName == "TQORVELEngine";
    const bool SplashOk = Host.SplashEntries().size() == 1 && Host.AboutBoxServices()->Entries().size() == 1;
    if (!PaletteOk || !SplashOk) {
      std::fprintf(stderr, "designload: registration incomplete\n");
      ++Failures;
    }
  }
  // Unloading takes the about-box entry out; the host is gone, which it
  // must notice.
  dlclose(Library);
  std::printf("designload: %s\n", Failures ? "FAILED" : "registration recorded");
  return Failures ? 1 : 0;
}
