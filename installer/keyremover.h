// keyremover: takes one folder out of an IDE's library search path (a
// semicolon-separated registry string under the current user) and, when
// asked, tells the IDE to reload its environment options.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "installer/progressform.h"

namespace qorvel {

// The progress text for an IDE personality (compared without case) and a
// version label; empty for a personality it does not know.
std::string KeyRemoverProgressText(const std::string& Personality, const std::string& Version);

// Folders are the same when they differ only in letter case or in trailing
// separators ('\' or '/'); nothing else, not even surrounding blanks, is
// ignored.
bool SameFolder(const std::string& A, const std::string& B);

// The entries of a search path, left to right: two semicolons in a row give
// an empty entry, a trailing semicolon gives none.
std::vector<std::string> SplitSearchPath(const std::string& Value);
// The search path without every entry that is Folder (an empty Folder
// names no entry), joined by single semicolons.
std::string RemoveFromSearchPath(const std::string& Value, const std::string& Folder);

// The whole job with the program's arguments: the progress text, the
// search path edit, the options flag, and the end of the application.
// Failures end the job silently where they happen; only a registry that
// cannot be read or written is described on Diagnostics.
void RunKeyRemover(const TProgramArguments& Args, TApplication& App, TMainForm& Form, std::ostream& Diagnostics);

}  // namespace qorvel
