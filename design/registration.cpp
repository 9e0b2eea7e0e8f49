#include "design/registration.h"

#include <memory>

#include "components/engine.h"
#include "design/browsedatabase.h"
#include "foundation/ansicase.h"
#include "host/sysutils.h"

namespace qorvel {

namespace {

template <typename TClass>
TComponentClassInfo ClassInfo(const char* Name, const char* Parent) {
  return {Name, Parent, [](TComponent* Owner) -> TComponent* { return new TClass(Owner); }};
}

bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

// The about-box entry while it is registered.
std::weak_ptr<TAboutBoxServices> AboutBoxService;
int32_t AboutBoxHandle = 0;

// Takes the about-box entry out when the library unloads.
struct TAboutBoxFinalizer {
  ~TAboutBoxFinalizer() { UnRegisterAboutBox(); }
} AboutBoxFinalizer;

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
  // The palette's order is TQORVELTable, TQORVELQuery, TQORVELUpdateSQL,
  // TQORVELDatabase, TQORVELSession, TQORVELEngine; each class joins here
  // with one line, in that place, once it exists.
  static const std::vector<TComponentClassInfo> Classes = {
      ClassInfo<TQORVELEngine>("TQORVELEngine", "TComponent"),
  };
  return Classes;
}

const std::vector<TComponentClassInfo>& QORVELBaseClasses() {
  // TQORVELDataSet (from TComponent) and TQORVELDBDataSet (from
  // TQORVELDataSet) join here once they exist; the table and query name
  // TQORVELDBDataSet as their base.
  static const std::vector<TComponentClassInfo> Classes = {};
  return Classes;
}

void RegisterWithSplashScreen(TDesignHost& Host) {
  Host.AddSplashEntry(QORVELProductName, "4.43 Build 1", QORVELSplashBitmap);
}

void RegisterAboutBox(TDesignHost& Host) {
  UnRegisterAboutBox();
  std::shared_ptr<TAboutBoxServices> Service = Host.AboutBoxServices();
  if (!Service) return;
  AboutBoxHandle = Service->AddPluginInfo(
      std::string(QORVELProductName) + " 4.43 Build 1",
      "Data-access components for the QORVEL database engine: local and remote sessions, databases, tables, "
      "queries and update SQL objects, with the engine and server settings.",
      QORVELSplashBitmap);
  AboutBoxService = Service;
}

void UnRegisterAboutBox() {
  if (std::shared_ptr<TAboutBoxServices> Service = AboutBoxService.lock()) Service->RemovePluginInfo(AboutBoxHandle);
  AboutBoxService.reset();
  AboutBoxHandle = 0;
}

void Register(TDesignHost& Host) {
  RegisterWithSplashScreen(Host);
  RegisterAboutBox(Host);
  Host.RegisterComponents(QORVELPaletteName, QORVELPaletteClasses());
  Host.RegisterClasses(QORVELBaseClasses());
  // Property editors, in this order once their classes exist:
  //   Directory, RemoteDatabase of TQORVELDatabase (Directory and
  //   RemoteDatabase editors); SessionName of TQORVELDatabase, then of
  //   TQORVELDBDataSet; DatabaseName of TQORVELDBDataSet; TableName,
  //   IndexName, IndexFieldNames and MasterFields of TQORVELTable; Params
  //   of TQORVELQuery (TQORVELQueryParamsProperty).
  // Structure-view nodes, in this order once their classes exist:
  //   TQORVELSession, TQORVELDatabase, TQORVELUpdateSQL, TQORVELDataSet,
  //   TQORVELDBDataSet, TQORVELTable, TQORVELQuery.
  for (const TCategoryRow& Row : CategoryRows())
    if (Host.FindClass(Row.ClassName)) Host.RegisterPropertiesInCategory(Row.Category, Row.ClassName, Row.Properties);
}

std::string SprigQORVELSessionName(const std::string& SessionName, const std::string& DefaultSessionName) {
  if (SessionName.empty() || SameName(SessionName, DefaultSessionName)) return "<DefaultQORVELSession>";
  return SessionName;
}

std::string SprigQORVELImpliedSessionName(const std::string& SessionName) {
  return "<ImpliedQORVELSession>." + SessionName;
}

std::string SprigQORVELImpliedDatabaseName(const std::string& DatabaseName) {
  return "<ImpliedQORVELDatabase>." + DatabaseName;
}

bool BrowseForDatabaseDirectory(TDesignHost& Host, std::string& Path) {
  if (!Host.FolderBrowser) return false;
  TFolderBrowseRequest Request;
  Request.Title = "Select Database Directory";
  Request.Owner = Host.ActiveFormName;
  Request.FileSystemFoldersOnly = true;
  Request.ShowEditBox = true;
  Request.PathBufferSize = 261;
  const std::string Start = Path;
  Request.OnInitialized = [Start] { return Start; };
  std::string Chosen;
  bool Ok = false;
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
  if (FNames) List = FNames(GetComponent());
}

std::vector<std::string> IndexNameList(const std::vector<TIndexListEntry>& Definitions) {
  std::vector<std::string> Names;
  for (const TIndexListEntry& D : Definitions) Names.push_back(D.Name);
  return Names;
}

std::vector<std::string> IndexFieldNamesList(const std::vector<TIndexListEntry>& Definitions) {
  std::vector<std::string> Fields;
  for (const TIndexListEntry& D : Definitions)
    if (!D.Descending && !D.Expression && !D.Fields.empty()) Fields.push_back(D.Fields);
  return Fields;
}

void TQORVELDatabaseDirectoryProperty::Edit() {
  std::string Path = GetValue();
  if (BrowseForDatabaseDirectory(Designer(), Path)) SetValue(Path);
}

void TQORVELDatabaseRemoteDatabaseProperty::Edit() {
  std::string Name = GetValue();
  TRemoteBrowseSession* Session = FSessionOf ? FSessionOf(GetComponent()) : nullptr;
  if (!Session)
    throw Exception(
        "The TQORVELDatabase component must be connected to a remote session in order to access this property "
        "editor");
  if (ExecuteBrowseDatabaseDialog(*Session, Name)) SetValue(Name);
}

}  // namespace qorvel
