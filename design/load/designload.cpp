// Loads libqorveldesign.so the way a design host does, calls its exported
// registration entry point and checks what it registered. Run by CTest with
// the library's path.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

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
    const std::vector<std::string> Expected = {"TQORVELTable",    "TQORVELQuery",   "TQORVELUpdateSQL",
                                               "TQORVELDatabase", "TQORVELSession", "TQORVELEngine"};
    std::vector<std::string> Palette;
    for (const qorvel::TPaletteRegistration& P : Host.Palette())
      if (P.Page == "QORVEL") Palette.push_back(P.ClassName);
    // Every class can be made through the loaded library.
    bool PaletteOk = Palette == Expected && Host.PropertyEditors().size() == 10 && Host.SprigTypes().size() == 7;
    for (const std::string& Name : Expected) {
      qorvel::TComponent* Made = Host.CreateComponent(Name, nullptr);
      PaletteOk = PaletteOk && Made && Made->ClassName() == Name;
      delete Made;
    }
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
