// helpinstaller and helpremover: put the product's help file into an IDE's
// help folder and list it in the IDE's help files under both roots, or take
// it out again.
#pragma once

#include <iosfwd>
#include <string>

#include "installer/progressform.h"

namespace qorvel {

// A file name with no folder part: not empty, not "." or "..", and without
// '/', '\' or NUL. The help file's name is joined to folders, so anything
// else could reach outside them.
bool IsBareFileName(const std::string& Name);

// The IDE's help folder below its installation folder.
std::string HelpFolder(const std::string& RootDir);

// Copies Source over Target through a temporary file beside Target, so that
// Target is either the old file or a whole copy; false when it fails.
bool CopyFileReplacing(const std::string& Source, const std::string& Target);

// The whole jobs with the program's arguments. Failures end them silently
// where they happen; only a registry that cannot be read or written is
// described on Diagnostics.
void RunHelpInstaller(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics);
void RunHelpRemover(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics);

}  // namespace qorvel
