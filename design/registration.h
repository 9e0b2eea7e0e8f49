// The design-time library's registration with a design host: the splash
// and about entries, the palette page with the component classes, the
// property editors, the structure-view node types and the property
// categories; and the editors and helpers the registrations use.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/designhost.h"
#include "host/propeditors.h"

namespace qorvel {

class TRemoteBrowseSession;

inline constexpr const char* QORVELPaletteName = "QORVEL";
inline constexpr const char* QORVELProductName = "QORVEL";
inline constexpr const char* QORVELSplashBitmap = "SPLASH";

// The component classes in palette order (those that exist).
const std::vector<TComponentClassInfo>& QORVELPaletteClasses();
// Classes that registrations name but that are not on the palette (bases).
const std::vector<TComponentClassInfo>& QORVELBaseClasses();

void RegisterWithSplashScreen(TDesignHost& Host);
// Adds the about-box entry and keeps its handle; UnRegisterAboutBox takes
// it out again while the host's service still exists (it also runs when
// the library unloads).
void RegisterAboutBox(TDesignHost& Host);
void UnRegisterAboutBox();
// Everything, in the order a host expects.
void Register(TDesignHost& Host);

// Node names the structure view looks nodes up by.
std::string SprigQORVELSessionName(const std::string& SessionName, const std::string& DefaultSessionName);
std::string SprigQORVELImpliedSessionName(const std::string& SessionName);
std::string SprigQORVELImpliedDatabaseName(const std::string& DatabaseName);

// The host's folder browser, started on Path; true with Path replaced when
// a folder was chosen. The IDE's windows are disabled while it is shown.
bool BrowseForDatabaseDirectory(TDesignHost& Host, std::string& Path);

// Directory of a database: a dialog button that opens the folder browser.
class TQORVELDatabaseDirectoryProperty : public TStringProperty {
public:
  using TStringProperty::TStringProperty;
  uint32_t GetAttributes() const override { return paDialog; }
  void Edit() override;
};

// RemoteDatabase of a database: a dialog button that opens the remote
// database browser on the database's session, which must be remote.
class TQORVELDatabaseRemoteDatabaseProperty : public TStringProperty {
public:
  // The database's session as the browser sees it; nullptr when the
  // session is local.
  using TSessionOf = std::function<TRemoteBrowseSession*(TComponent& Database)>;
  TQORVELDatabaseRemoteDatabaseProperty(TDesignHost& Host, TComponent& Component, TPropertyAccess Access,
                                        TSessionOf SessionOf)
      : TStringProperty(Host, Component, std::move(Access)), FSessionOf(std::move(SessionOf)) {}
  uint32_t GetAttributes() const override { return paDialog; }
  void Edit() override;

private:
  TSessionOf FSessionOf;
};

// A string property whose drop-down lists names that a source function
// gives for the edited component (session names, the databases of its
// session, the tables of its database, its table's indexes).
class TQORVELNameListProperty : public TDBStringProperty {
public:
  using TNames = std::function<std::vector<std::string>(TComponent& Component)>;
  TQORVELNameListProperty(TDesignHost& Host, TComponent& Component, TPropertyAccess Access, TNames Names)
      : TDBStringProperty(Host, Component, std::move(Access)), FNames(std::move(Names)) {}

protected:
  void GetValueList(std::vector<std::string>& List) override;

private:
  TNames FNames;
};
class TQORVELSessionNameProperty : public TQORVELNameListProperty {
  using TQORVELNameListProperty::TQORVELNameListProperty;
};
class TQORVELDatabaseNameProperty : public TQORVELNameListProperty {
  using TQORVELNameListProperty::TQORVELNameListProperty;
};
class TQORVELTableNameProperty : public TQORVELNameListProperty {
  using TQORVELNameListProperty::TQORVELNameListProperty;
};
class TQORVELIndexNameProperty : public TQORVELNameListProperty {
  using TQORVELNameListProperty::TQORVELNameListProperty;
};
class TQORVELIndexFieldNamesProperty : public TQORVELNameListProperty {
  using TQORVELNameListProperty::TQORVELNameListProperty;
};

// An index definition as the index editors list it.
struct TIndexListEntry {
  std::string Name;
  std::string Fields;
  bool Descending = false;
  bool Expression = false;
};
// The IndexName list: every definition's name, in definition order.
std::vector<std::string> IndexNameList(const std::vector<TIndexListEntry>& Definitions);
// The IndexFieldNames list: the Fields text of every definition that is
// neither descending nor built on an expression and has fields, in order.
std::vector<std::string> IndexFieldNamesList(const std::vector<TIndexListEntry>& Definitions);

// Params of a query: the collection editor without add, delete or move,
// since the parameters come from the SQL text.
class TQORVELQueryParamsProperty : public TCollectionProperty {
public:
  using TCollectionProperty::TCollectionProperty;
  TCollectionEditorOptions GetEditorOptions() const override { return {false, false, false}; }
  std::string CollectionClassName() const override { return "TQORVELParams"; }
};

}  // namespace qorvel
