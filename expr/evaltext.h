// The text routines the evaluator calls on null-terminated buffers, with
// sizes computed in 64 bits so that a replacement can never wrap.
#pragma once

#include <cstdint>

namespace qorvel::evaltext {

bool Like(uint32_t Locale, const char* Value, const char* Pattern, char Escape);
void TrimBoth(char* Buffer, char Ch);
void TrimLeft(char* Buffer, char Ch);
void TrimRight(char* Buffer, char Ch);
int32_t Pos(const char* Search, const char* Text);
int32_t Occurs(const char* Search, const char* Text);
int64_t ReplaceSize(const char* Search, const char* Replacement, const char* Text);
void Replace(const char* Search, const char* Replacement, const char* Source, char* Destination);

}  // namespace qorvel::evaltext
