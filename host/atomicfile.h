// Replacing a file so that a reader, and the disk after a crash, hold the
// old contents or the new ones, never a part of either.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace qorvel {

// Writes the new contents into a temporary file beside Target (created
// exclusively with Mode, never through a symbolic link), syncs it, renames
// it over Target and syncs the folder, without which the rename may not
// survive a crash. Fill writes the contents to the open descriptor and
// returns false, errno set, when it fails. On a failure before the rename
// the temporary file is removed and Target is untouched; every failure
// throws std::system_error whose text names the step and the file.
void ReplaceFileAtomically(const std::string& Target, mode_t Mode, const std::function<bool(int Fd)>& Fill);
void ReplaceFileAtomically(const std::string& Target, mode_t Mode, const void* Data, size_t Size);

// Writes all Size bytes, through short writes and interruptions; false,
// errno set, on a failure.
bool WriteAllBytes(int Fd, const void* Data, size_t Size);

}  // namespace qorvel
