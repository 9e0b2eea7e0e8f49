// Session and database components for the dataset-side design tests, made
// in a unit of their own: the session headers and the dataset headers do
// not go into one unit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/component.h"

namespace qorvel {

std::unique_ptr<TComponent> MakeSession(const std::string& SessionName);
// A database component of the session named SessionName ("" the default).
std::unique_ptr<TComponent> MakeDatabase(const std::string& SessionName, const std::string& DatabaseName,
                                         const std::string& Directory);
// Databases bound to the session named SessionName, temporary ones included.
int BoundDatabaseCount(const std::string& SessionName);
class TIndexDefs;
std::vector<std::string> IndexDefNames(const TIndexDefs& Defs);
// Puts the engine back to its defaults after a test.
void ResetEngine();

}  // namespace qorvel
