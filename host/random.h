// The process's pseudo-random generator.
#pragma once

#include <cstdint>

namespace qorvel {

// Seeds the generator from the clock.
void Randomize();
// A number from 0 to Range - 1 (0 when Range is 0 or less). Safe from any thread.
int32_t Random(int32_t Range);

}  // namespace qorvel
