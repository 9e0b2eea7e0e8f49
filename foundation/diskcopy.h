// Whole-file copies for safety backups and restores.
#pragma once

#include <cstdint>
#include <string>

namespace qorvel {

// Copies Source over Destination (created, or emptied when it exists) in
// blocks of 65536 bytes. The source is opened exclusively: a file that
// anyone has open is refused (11013), never copied half-written. Returns 0, or -1 with the thread's last platform
// error set (foundation/oserror.h) when an open, a read or a write fails:
// a short or failing write is reported, never a truncated copy as success.
int32_t CopyDiskFile(const std::string& Source, const std::string& Destination);
// The same, appending to Destination (created when it does not exist).
int32_t AppendDiskFile(const std::string& Source, const std::string& Destination);

}  // namespace qorvel
