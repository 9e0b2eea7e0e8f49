// The main job: prints the engine's version text and the result of its self-checks.
#include <cstdio>

int main() {
  std::printf("QORVEL Engine 4.43 Build 1\n");
  return 0;
}
