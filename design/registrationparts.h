// What the registration's translation units hand each other. The session
// and database headers and the dataset headers declare same-named event
// types and definitions differently, so no unit includes both sides: the
// calls between them carry names and engine handles only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "design/registration.h"
#include "design/structurenodes.h"
#include "host/propeditors.h"
#include "host/sprigs.h"

namespace qorvel {

class TDataDirectory;
class TIndexDefs;

// --- Registration helpers of both sides ---
template <typename TClass>
TComponentClassInfo ClassInfo(const char* Name, const char* Parent) {
  return {Name, Parent, [](TComponent* Owner) -> TComponent* { return new TClass(Owner); }};
}

// A string property read and written through a component's own accessors,
// so that the setters' checks (an open database, an active dataset) hold.
template <typename TClass, typename TGet, typename TSet>
TPropertyAccess StringAccess(const char* Name, TGet Get, TSet Set) {
  return {Name, [Get](TComponent& C) { return std::string((dynamic_cast<TClass&>(C).*Get)()); },
          [Set](TComponent& C, const std::string& V) { (dynamic_cast<TClass&>(C).*Set)(V); }};
}

template <typename TSprigClass>
TSprigFactory SprigFactory(TQORVELNodeAccess Access) {
  return [Access](TComponent* Item) -> std::unique_ptr<TSprig> {
    return std::make_unique<TSprigClass>(Item, Access);
  };
}

template <typename TEditor>
TPropertyEditorFactory NameListFactory(TPropertyAccess Access, TQORVELNameListProperty::TNames Names) {
  return [Access, Names](TDesignHost& Host, TComponent& C) -> std::unique_ptr<TPropertyEditor> {
    return std::make_unique<TEditor>(Host, C, Access, Names);
  };
}

template <typename TEditor>
TPropertyEditorFactory PlainFactory(TPropertyAccess Access) {
  return [Access](TDesignHost& Host, TComponent& C) -> std::unique_ptr<TPropertyEditor> {
    return std::make_unique<TEditor>(Host, C, Access);
  };
}

// --- The session side (registration.cpp) ---
// Node access with the default session's name and class filled in.
TQORVELNodeAccess DesignNodeAccessBase();
// The session named SessionName, else the default session; empty lists
// when there is none.
std::vector<std::string> DatabaseNamesOf(const std::string& SessionName);
std::vector<std::string> TableNamesOf(const std::string& SessionName, const std::string& DatabaseName);
// Opens DatabaseName in that session; Close closes it again. Handle stays
// nullptr (and Close empty) when there is no session.
struct TDesignDatabase {
  TDataDirectory* Handle = nullptr;
  std::function<void()> Close;
};
TDesignDatabase OpenDesignDatabase(const std::string& SessionName, const std::string& DatabaseName);

// --- The dataset side (registrationdatasets.cpp) ---
// TQORVELTable, TQORVELQuery and TQORVELUpdateSQL, in palette order.
std::vector<TComponentClassInfo> DataSetPaletteClasses();
// The editors of the datasets' properties, in registration order.
void RegisterDataSetPropertyEditors(TDesignHost& Host);
// The nodes of the update SQL object and the datasets, in order.
void RegisterDataSetSprigTypes(TDesignHost& Host);

// --- Index definitions (registrationindexdefs.cpp) ---
using TIndexDefsPtr = std::unique_ptr<TIndexDefs, void (*)(TIndexDefs*)>;
TIndexDefsPtr NewIndexDefs();
void ClearIndexDefs(TIndexDefs& Defs);
void AddIndexDef(TIndexDefs& Defs, const std::string& Name, const std::string& Fields, uint8_t Options);

}  // namespace qorvel
