// The entry point a design host calls when it loads the library.
#include "design/registration.h"

extern "C" __attribute__((visibility("default"))) void QORVELDesignRegister(qorvel::TDesignHost* Host) {
  if (Host) qorvel::Register(*Host);
}
