// The design-time library's registration with a design host: the splash
// and about entries, the palette page with the component classes, the
// property editors, the structure-view node types and the property
// categories; and the editors and helpers the registrations use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/designhost.h"
#include "host/propeditors.h"

namespace qorvel {

class TRemoteBrowseSession;
class TIndexDefs;
class TQORVELDBDataSet;
class TQORVELTable;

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

// While it lives, a closed dataset that has no engine database of its own
// works in the database its DatabaseName names, opened through its session
// (the one its SessionName names, else the default session; a temporary
// database for a folder) and closed again afterwards. A dataset that is
// open or already bound is left alone.
class TDesignDatabaseBinding {
public:
  explicit TDesignDatabaseBinding(TQORVELDBDataSet& DataSet);
  ~TDesignDatabaseBinding();
  TDesignDatabaseBinding(const TDesignDatabaseBinding&) = delete;
  TDesignDatabaseBinding& operator=(const TDesignDatabaseBinding&) = delete;

private:
  TQORVELDBDataSet& FDataSet;
  std::function<void()> FClose;
};

// The value lists of the name editors, drawn from the components.
std::vector<std::string> SessionNameList();
std::vector<std::string> DatabaseNameList(const TQORVELDBDataSet& DataSet);
std::vector<std::string> TableNameList(TQORVELTable& Table);
// The table's index definitions, read afresh from its table.
std::vector<TIndexListEntry> TableIndexList(TQORVELTable& Table);

// MasterFields of a table: the master-detail link designer, run on a
// temporary copy of the edited table that is opened for the edit; the
// edited table takes the copy's link and index only when the designer
// reports a change.
class TQORVELTableFieldLinkProperty : public TFieldLinkProperty {
public:
  TQORVELTableFieldLinkProperty(TDesignHost& Host, TComponent& Component, TPropertyAccess Access);
  ~TQORVELTableFieldLinkProperty() override;
  void Edit() override;

  bool GetIndexBased() const override { return true; }
  std::vector<std::string> GetIndexNames() override;
  std::string GetIndexName() override;
  void SetIndexName(const std::string& Value) override;
  std::string GetIndexFieldNames() override;
  void SetIndexFieldNames(const std::string& Value) override;
  std::string GetMasterFields() override;
  void SetMasterFields(const std::string& Value) override;
  std::vector<std::string> GetIndexFieldList() override;
  // The copy while the designer runs (nullptr otherwise) and its index
  // definitions, refilled on each GetIndexNames.
  TQORVELTable* Table() const { return FTable.get(); }
  TIndexDefs* IndexDefs() const { return FIndexDefs.get(); }

private:
  TQORVELTable& Copy() const;
  void Release();
  std::unique_ptr<TQORVELTable> FTable;
  std::unique_ptr<TIndexDefs, void (*)(TIndexDefs*)> FIndexDefs{nullptr, nullptr};
  std::unique_ptr<TDesignDatabaseBinding> FBinding;
};

// Params of a query: the collection editor without add, delete or move,
// since the parameters come from the SQL text.
class TQORVELQueryParamsProperty : public TCollectionProperty {
public:
  using TCollectionProperty::TCollectionProperty;
  TCollectionEditorOptions GetEditorOptions() const override { return {false, false, false}; }
  std::string CollectionClassName() const override { return "TQORVELParams"; }
};

}  // namespace qorvel
