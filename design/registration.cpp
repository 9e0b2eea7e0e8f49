/*
 * Registers the QORVEL components with a design host and supplies the design-time helpers behind
 * their property editors. Register drives the sequence: splash and about-box entries, classes,
 * property editors, sprigs, and last the property categories, which depend on the classes already
 * being known. The editors and sprigs reach a component through access objects built here from its
 * getters and setters, while the name lists are looked up through the global engine instance at
 * the time they are asked for. The about-box entry is the one registration remembered in
 * file-level state, because it has to be withdrawn when the library unloads.
 */
#include "design/registration.h"

#include <memory>

#include "components/database.h"
#include "components/engine.h"
#include "components/session.h"
#include "design/browsedatabase.h"
#include "design/registrationparts.h"
#include "engine/engineinstance.h"
#include "foundation/ansicase.h"
#include "host/stringlist.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

// A base that the palette never makes.
TComponentClassInfo BaseInfo(const char* Name, const char* Parent) { return {Name, Parent, {}}; }

std::vector<std::string> ListOf(const TStringList& List) {
  std::vector<std::string> Names;
  for (int I = 0; I < List.Count(); ++I) Names.push_back(List.Strings(I));
  return Names;
}

// A session component as the remote database browser sees it: while the
// session is inactive every call raises the session's own error without
// activating it.
class TSessionComponentBrowse : public TRemoteBrowseSession {
public:
  explicit TSessionComponentBrowse(TQORVELSession& Session) : FSession(Session) {}
  std::string GetRemoteServerName() override { return Live().GetRemoteServerName(); }
  void GetRemoteDatabaseNames(std::vector<std::string>& Names) override { Live().GetRemoteDatabaseNames(Names); }
  std::string RemoteHost() const override { return FSession.RemoteHost(); }
  std::string RemoteAddress() const override { return FSession.RemoteAddress(); }

private:
  // Checks the component's own state before Handle() is dereferenced, which is what makes the
  // component's error come first. The adapter is a temporary that lasts for the one forwarded
  // call, so no engine session is held between calls.
  TDataSessionBrowse Live() {
    FSession.CheckActive();
    return TDataSessionBrowse(*FSession.Handle());
  }
  TQORVELSession& FSession;
};

// An attached session wins over the name. The result is null when the lookup finds nothing or
// finds a registered session that is not a TQORVELSession.
TQORVELSession* DatabaseSessionOf(TQORVELDatabase& Database) {
  if (Database.Session()) return Database.Session();
  return dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(Database.SessionName()));
}

// Unlike DatabaseSessionOf, an unknown name is not the end of the search: the session the engine
// returns for an empty name stands in. Callers must still handle null, since that lookup can fail
// too or yield another type.
TQORVELSession* SessionNamed(const std::string& SessionName) {
  TRegisteredSession* S = EngineInstance()->FindSession(SessionName);
  if (!S) S = EngineInstance()->FindSession("");
  return dynamic_cast<TQORVELSession*>(S);
}

void RegisterPropertyEditors(TDesignHost& Host) {
  // The same access object goes to the host and into the editor factory, so both read and write
  // the property through the same getter and setter.
  const TPropertyAccess Directory =
      StringAccess<TQORVELDatabase>("Directory", &TQORVELDatabase::Directory, &TQORVELDatabase::SetDirectory);
  Host.RegisterPropertyEditor({"string", "TQORVELDatabase", "Directory", "TQORVELDatabaseDirectoryProperty",
                               Directory, PlainFactory<TQORVELDatabaseDirectoryProperty>(Directory)});

  const TPropertyAccess Remote = StringAccess<TQORVELDatabase>("RemoteDatabase", &TQORVELDatabase::RemoteDatabase,
                                                               &TQORVELDatabase::SetRemoteDatabase);
  Host.RegisterPropertyEditor(
      {"string", "TQORVELDatabase", "RemoteDatabase", "TQORVELDatabaseRemoteDatabaseProperty", Remote,
       [Remote](TDesignHost& H, TComponent& C) -> std::unique_ptr<TPropertyEditor> {
         // The browse view lives as long as the editor.
         auto View = std::make_shared<std::unique_ptr<TSessionComponentBrowse>>();
         // The resolver runs each time the editor asks for a session. Holding the view through a
         // shared_ptr keeps the lambda copyable, which a captured unique_ptr would not, and all
         // copies share one view.
         return std::make_unique<TQORVELDatabaseRemoteDatabaseProperty>(
             H, C, Remote, [View](TComponent& Database) -> TRemoteBrowseSession* {
               TQORVELSession* S = DatabaseSessionOf(dynamic_cast<TQORVELDatabase&>(Database));
               // A missing or local session yields null, which the editor's Edit turns into its
               // explanatory exception.
               if (!S || S->SessionType() != stRemote) return nullptr;
               *View = std::make_unique<TSessionComponentBrowse>(*S);
               // The pointer stays owned by View. It is valid until the next call replaces the
               // view or the last copy of the lambda goes away, so callers must not keep or delete
               // it.
               return View->get();
             });
       }});

  // The component is ignored because the session names come from the engine and are the same for
  // every database.
  const auto Sessions = [](TComponent&) { return SessionNameList(); };
  const TPropertyAccess DatabaseSession = StringAccess<TQORVELDatabase>(
      "SessionName", &TQORVELDatabase::SessionName, &TQORVELDatabase::SetSessionName);
  Host.RegisterPropertyEditor({"string", "TQORVELDatabase", "SessionName", "TQORVELSessionNameProperty",
                               DatabaseSession,
                               NameListFactory<TQORVELSessionNameProperty>(DatabaseSession, Sessions)});
  RegisterDataSetPropertyEditors(Host);
}

void RegisterSprigTypes(TDesignHost& Host) {
  // Each sprig type starts from a fresh base access and adds the accessors its component has; a
  // session gets no database name accessors. The reference casts throw std::bad_cast if a sprig is
  // paired with a component of another class.
  TQORVELNodeAccess Session = DesignNodeAccessBase();
  Session.SessionName = [](const TComponent& C) { return dynamic_cast<const TQORVELSession&>(C).SessionName(); };
  Session.SetSessionName = [](TComponent& C, const std::string& V) {
    dynamic_cast<TQORVELSession&>(C).SetSessionName(V);
  };
  Host.RegisterSprigType("TQORVELSession", "TQORVELSessionSprig", SprigFactory<TQORVELSessionSprig>(Session));
  TQORVELNodeAccess DatabaseAccess = DesignNodeAccessBase();
  DatabaseAccess.SessionName = [](const TComponent& C) {
    return dynamic_cast<const TQORVELDatabase&>(C).SessionName();
  };
  DatabaseAccess.SetSessionName = [](TComponent& C, const std::string& V) {
    dynamic_cast<TQORVELDatabase&>(C).SetSessionName(V);
  };
  DatabaseAccess.DatabaseName = [](const TComponent& C) {
    return dynamic_cast<const TQORVELDatabase&>(C).DatabaseName();
  };
  DatabaseAccess.SetDatabaseName = [](TComponent& C, const std::string& V) {
    dynamic_cast<TQORVELDatabase&>(C).SetDatabaseName(V);
  };
  Host.RegisterSprigType("TQORVELDatabase", "TQORVELDatabaseSprig",
                         SprigFactory<TQORVELDatabaseSprig>(DatabaseAccess));

  RegisterDataSetSprigTypes(Host);
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

// The about-box entry while it is registered.
std::weak_ptr<TAboutBoxServices> AboutBoxService;
// Meaningful only while AboutBoxService still points to a live service; both are set and reset
// together.
int32_t AboutBoxHandle = 0;

// Takes the about-box entry out when the library unloads.
struct TAboutBoxFinalizer {
  // The finalizer is declared after AboutBoxService and AboutBoxHandle, so it is destroyed before
  // the weak pointer and can still use it.
  ~TAboutBoxFinalizer() { UnRegisterAboutBox(); }
} AboutBoxFinalizer;

// One category and class may appear together in one row, and a class or a property may appear in
// several: RemoteDatabase of TQORVELDatabase is listed under both Database and Remote.
struct TCategoryRow {
  const char* Category;
  const char* ClassName;
  std::vector<std::string> Properties;
};

// Every property category of the components, in registration order. A row
// is registered once its class is known to the host, so classes that join
// the palette bring their categories with them.
const std::vector<TCategoryRow>& CategoryRows() {
  static const std::vector<TCategoryRow> Rows = {
      {"Action", "TQORVELDataSet", {"Active"}},
      {"Database", "TQORVELDataSet",
       {"AutoDisplayLabels", "CopyOnAppend", "Before*", "After*", "OnNewRecord", "OnUpdateRecord"}},
      {"Progress", "TQORVELDataSet",
       {"OnAlterProgress", "OnCopyProgress", "OnExportProgress", "OnImportProgress", "OnIndexProgress",
        "OnLoadFromStreamProgress", "OnOptimizeProgress", "OnRepairProgress", "OnSaveToStreamProgress",
        "OnUpgradeProgress", "OnVerifyProgress"}},
      {"Log", "TQORVELDataSet", {"OnRepairLog", "OnUpgradeLog", "OnVerifyLog"}},
      {"Error", "TQORVELDataSet", {"OnDataLost", "OnEditError", "OnDeleteError", "OnPostError", "OnCachedUpdateError"}},
      {"Database", "TQORVELDBDataSet", {"EngineVersion", "DatabaseName", "SessionName"}},
      {"Database", "TQORVELTable", {"Exclusive", "ReadOnly", "Before*", "After*"}},
      {"Linkage", "TQORVELTable", {"MasterFields"}},
      {"Database", "TQORVELQuery", {"MaxRowCount", "ReadOnly", "Before*", "After*", "OnGetParams"}},
      {"Progress", "TQORVELQuery", {"OnQueryProgress", "OnSaveProgress"}},
      {"Error", "TQORVELQuery", {"OnQueryError"}},
      {"Database", "TQORVELUpdateSQL", {"ModifySQL", "InsertSQL", "DeleteSQL"}},
      {"Action", "TQORVELDatabase", {"Connected"}},
      {"Database", "TQORVELDatabase",
       {"EngineVersion", "SessionName", "DatabaseName", "Directory", "RemoteDatabase", "KeepConnection",
        "KeepTablesOpen", "Before*", "After*"}},
      {"Remote", "TQORVELDatabase", {"RemoteDatabase"}},
      {"Progress", "TQORVELDatabase", {"OnBackupProgress", "OnRestoreProgress"}},
      {"Log", "TQORVELDatabase", {"OnBackupLog", "OnRestoreLog"}},
      {"Action", "TQORVELSession", {"Active"}},
      {"Database", "TQORVELSession",
       {"EngineVersion", "AutoSessionName", "Session*", "DatabaseName", "KeepConnections", "ProgressSteps",
        "ForceBufferFlush", "PrivateDir", "StrictChangeDetection", "Before*", "After*", "OnPassword", "OnShutdown",
        "OnStartup"}},
      {"Locking", "TQORVELSession", {"Lock*"}},
      {"Remote", "TQORVELSession", {"Remote*", "OnRemote*"}},
      {"Action", "TQORVELEngine", {"Active"}},
      {"Database", "TQORVELEngine",
       {"Engine*", "Functions", "TableFilterIndexThreshhold", "CreateTempTablesInDatabase", "Before*", "After*",
        "OnCompress", "OnDecompress", "OnCrypto*", "OnEncryptBlock", "OnDecryptBlock", "OnCustomFunction", "OnText*",
        "OnInsertError", "OnUpdateError", "OnDeleteError"}},
      {"Server", "TQORVELEngine", {"Server*", "OnServer*"}},
      {"Locking", "TQORVELEngine", {"LockFileName", "TableRead*", "TableTrans*", "TableWrite*"}},
      {"Tables", "TQORVELEngine", {"MaxTable*", "TableData*", "TableIndex*", "TableBlob*", "LargeFileSupport"}},
  };
  return Rows;
}

}  // namespace

const std::vector<TComponentClassInfo>& QORVELPaletteClasses() {
  static const std::vector<TComponentClassInfo> Classes = [] {
    // Built once, on first use. The data set classes come first and the other three follow; the
    // load check compares the palette with this exact order, so a new class or a reordering has to
    // be matched there.
    std::vector<TComponentClassInfo> List = DataSetPaletteClasses();
    List.push_back(ClassInfo<TQORVELDatabase>("TQORVELDatabase", "TComponent"));
    List.push_back(ClassInfo<TQORVELSession>("TQORVELSession", "TComponent"));
    List.push_back(ClassInfo<TQORVELEngine>("TQORVELEngine", "TComponent"));
    return List;
  }();
  return Classes;
}

const std::vector<TComponentClassInfo>& QORVELBaseClasses() {
  // The bases as the components derive them, so that what is registered
  // for a base reaches the table and the query.
  static const std::vector<TComponentClassInfo> Classes = {
      BaseInfo("TDataSet", "TComponent"),
      BaseInfo("TQORVELBaseDataSet", "TDataSet"),
      BaseInfo("TQORVELDataSet", "TQORVELBaseDataSet"),
      BaseInfo("TQORVELDBDataSet", "TQORVELDataSet"),
      BaseInfo("TQORVELDataSetUpdateObject", "TComponent"),
      BaseInfo("TQORVELSQLUpdateObject", "TQORVELDataSetUpdateObject"),
  };
  return Classes;
}

void RegisterWithSplashScreen(TDesignHost& Host) {
  Host.AddSplashEntry(QORVELProductName, "4.43 Build 1", QORVELSplashBitmap);
}

void RegisterAboutBox(TDesignHost& Host) {
  // Withdraws an earlier entry first, so registering twice leaves one entry and not two. If the
  // host then has no about-box service, the state stays cleared.
  UnRegisterAboutBox();
  std::shared_ptr<TAboutBoxServices> Service = Host.AboutBoxServices();
  if (!Service) return;
  AboutBoxHandle = Service->AddPluginInfo(
      std::string(QORVELProductName) + " 4.43 Build 1",
      "Data-access components for the QORVEL database engine: local and remote sessions, databases, tables, "
      "queries and update SQL objects, with the engine and server settings.",
      QORVELSplashBitmap);
  // Stored only after the entry was added, so if AddPluginInfo throws, a later UnRegisterAboutBox
  // finds no service and removes nothing.
  AboutBoxService = Service;
}

void UnRegisterAboutBox() {
  // The weak pointer does not keep the host's service alive. When the host has gone before the
  // library unloads, lock() gives null and the removal is skipped. Resetting the state afterwards
  // makes repeated calls harmless.
  if (std::shared_ptr<TAboutBoxServices> Service = AboutBoxService.lock()) Service->RemovePluginInfo(AboutBoxHandle);
  AboutBoxService.reset();
  AboutBoxHandle = 0;
}

void Register(TDesignHost& Host) {
  RegisterWithSplashScreen(Host);
  RegisterAboutBox(Host);
  Host.RegisterComponents(QORVELPaletteName, QORVELPaletteClasses());
  // Must come before the category loop: TQORVELDataSet is a base and not a palette class, and its
  // rows are registered only if FindClass finds it.
  Host.RegisterClasses(QORVELBaseClasses());
  RegisterPropertyEditors(Host);
  RegisterSprigTypes(Host);
  for (const TCategoryRow& Row : CategoryRows())
    if (Host.FindClass(Row.ClassName)) Host.RegisterPropertiesInCategory(Row.Category, Row.ClassName, Row.Properties);
}

std::string SprigQORVELSessionName(const std::string& SessionName, const std::string& DefaultSessionName) {
  // With "Main" as the default session name, both an empty name and "MAIN" give the fixed label,
  // while "Orders" is returned unchanged. Letter case is ignored, so different spellings of the
  // default share one label.
  if (SessionName.empty() || SameName(SessionName, DefaultSessionName)) return "<DefaultQORVELSession>";
  return SessionName;
}

// The prefix keeps an implied session apart from a real one of the same name: "Orders" becomes
// "<ImpliedQORVELSession>.Orders".
std::string SprigQORVELImpliedSessionName(const std::string& SessionName) {
  return "<ImpliedQORVELSession>." + SessionName;
}

std::string SprigQORVELImpliedDatabaseName(const std::string& DatabaseName) {
  return "<ImpliedQORVELDatabase>." + DatabaseName;
}

// Path is both the starting folder and the result. It is written only on success, so a false
// return or an exception leaves the caller's value as it was.
bool BrowseForDatabaseDirectory(TDesignHost& Host, std::string& Path) {
  if (!Host.FolderBrowser) return false;
  TFolderBrowseRequest Request;
  Request.Title = "Select Database Directory";
  Request.Owner = Host.ActiveFormName;
  Request.FileSystemFoldersOnly = true;
  Request.ShowEditBox = true;
  Request.PathBufferSize = 261;
  const std::string Start = Path;
  // The callback holds its own copy of the starting path and does not refer to the caller's
  // string.
  Request.OnInitialized = [Start] { return Start; };
  std::string Chosen;
  bool Ok = false;
  // Every way out of the browser call must pass EnableWindows, or the host's windows would stay
  // disabled; hence the catch block that restores them and rethrows.
  Host.DisableWindows();
  try {
    Ok = Host.FolderBrowser(Request, Chosen);
  } catch (...) {
    Host.EnableWindows();
    throw;
  }
  Host.EnableWindows();
  // A chosen item without a file-system path, or one longer than the
  // browser's buffer, is no answer.
  if (!Ok || Chosen.empty() || Chosen.size() >= Request.PathBufferSize) return false;
  Path = Chosen;
  return true;
}

void TQORVELNameListProperty::GetValueList(std::vector<std::string>& List) {
  // The list is replaced, not extended. Without a name source it is left as the caller passed it.
  if (FNames) List = FNames(GetComponent());
}

std::vector<std::string> IndexNameList(const std::vector<TIndexListEntry>& Definitions) {
  std::vector<std::string> Names;
  for (const TIndexListEntry& D : Definitions) Names.push_back(D.Name);
  return Names;
}

std::vector<std::string> IndexFieldNamesList(const std::vector<TIndexListEntry>& Definitions) {
  std::vector<std::string> Fields;
  // Only a plain ascending index can be expressed as a list of field names. Given "City;Name"
  // ascending and "Date" descending, the result holds just "City;Name"; IndexNameList would return
  // the names of both.
  for (const TIndexListEntry& D : Definitions)
    if (!D.Descending && !D.Expression && !D.Fields.empty()) Fields.push_back(D.Fields);
  return Fields;
}

TQORVELNodeAccess DesignNodeAccessBase() {
  TQORVELNodeAccess A;
  // Evaluated on each call and not captured once, so a default session that is renamed or created
  // later is picked up. Without one the answer is an empty string.
  A.DefaultSessionName = [] {
    auto* S = dynamic_cast<TQORVELSession*>(EngineInstance()->FindSession(""));
    return S ? S->SessionName() : std::string();
  };
  return A;
}

std::vector<std::string> SessionNameList() {
  TStringList List;
  EngineInstance()->GetSessionNames(List);
  return ListOf(List);
}

std::vector<std::string> DatabaseNamesOf(const std::string& SessionName) {
  TQORVELSession* S = SessionNamed(SessionName);
  // No usable session means an empty list and not an error, so a drop-down simply shows nothing.
  if (!S) return {};
  TStringList List;
  S->GetDatabaseNames(List);
  return ListOf(List);
}

std::vector<std::string> TableNamesOf(const std::string& SessionName, const std::string& DatabaseName) {
  TQORVELSession* S = SessionNamed(SessionName);
  if (!S) return {};
  TStringList List;
  S->GetTableNames(DatabaseName, List);
  return ListOf(List);
}

TDesignDatabase OpenDesignDatabase(const std::string& SessionName, const std::string& DatabaseName) {
  TQORVELSession* S = SessionNamed(SessionName);
  if (!S) return {};
  TQORVELDatabase* D = S->OpenDatabase(DatabaseName);
  // The caller gets the handle together with the action that closes the database through the
  // session that opened it. The action holds plain pointers, so it must run while the session and
  // the database still exist. Without a session the result is empty and there is nothing to close.
  return {D->Handle(), [S, D] { S->CloseDatabase(D); }};
}

void TQORVELDatabaseDirectoryProperty::Edit() {
  std::string Path = GetValue();
  // SetValue runs only for an accepted folder, so cancelling does not touch the property.
  if (BrowseForDatabaseDirectory(Designer(), Path)) SetValue(Path);
}

void TQORVELDatabaseRemoteDatabaseProperty::Edit() {
  std::string Name = GetValue();
  // Null covers both an editor without a resolver and a database without a remote session. A
  // remote session that is merely inactive passes this test and raises its own error when the
  // dialog asks for the server name.
  TRemoteBrowseSession* Session = FSessionOf ? FSessionOf(GetComponent()) : nullptr;
  if (!Session)
    throw Exception(
        "The TQORVELDatabase component must be connected to a remote session in order to access this property "
        "editor");
  // Name goes in as the database to preselect and comes back as the choice; the property is set
  // only when the developer confirmed.
  if (ExecuteBrowseDatabaseDialog(*Session, Name)) SetValue(Name);
}

}  // namespace qorvel
