// A headless IDE design host: the design-time services a plug-in library
// registers with (component palette, property editors, property
// categories, structure-view node types, splash screen, about box, folder
// browser), recording each registration in order so that a test, or a host
// that draws, can read them back and use them.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/component.h"

namespace qorvel {

class TDesignHost;
class TPropertyEditor;
class TSprig;

// A component class as the palette knows it: its name, its base class's
// name (so that registrations for a base apply to descendants), and how to
// make one.
struct QORVEL_API TComponentClassInfo {
  std::string ClassName;
  std::string ParentClassName;
  std::function<TComponent*(TComponent* Owner)> Create;
};

// How an editor reads and writes one property of a component.
struct QORVEL_API TPropertyAccess {
  std::string Name;
  std::function<std::string(TComponent&)> Get;
  std::function<void(TComponent&, const std::string&)> Set;
};

using TPropertyEditorFactory =
    std::function<std::unique_ptr<TPropertyEditor>(TDesignHost& Host, TComponent& Component)>;
using TSprigFactory = std::function<std::unique_ptr<TSprig>(TComponent* Item)>;

struct QORVEL_API TPaletteRegistration {
  std::string Page;
  std::string ClassName;
};
struct QORVEL_API TPropertyEditorRegistration {
  std::string PropertyType;  // the property's type name ("string", "TQORVELParams")
  std::string ComponentClass;
  std::string PropertyName;
  std::string EditorClass;
  TPropertyAccess Access;
  TPropertyEditorFactory Create;
};
struct QORVEL_API TSprigRegistration {
  std::string ComponentClass;
  std::string SprigClass;
  TSprigFactory Create;
};
struct QORVEL_API TCategoryRegistration {
  std::string Category;
  std::string ComponentClass;
  // A name that ends in '*' matches every property beginning with the rest.
  std::vector<std::string> Properties;
};

// The splash screen's product lines.
struct QORVEL_API TSplashEntry {
  std::string Product;
  std::string Version;
  std::string Bitmap;
};

// The about box keeps one entry per plug-in under a handle of its own.
class QORVEL_API TAboutBoxServices {
public:
  struct TEntry {
    int32_t Handle;
    std::string Title;
    std::string Description;
    std::string Bitmap;
  };
  int32_t AddPluginInfo(const std::string& Title, const std::string& Description, const std::string& Bitmap);
  // False for a handle it does not hold.
  bool RemovePluginInfo(int32_t Handle);
  const std::vector<TEntry>& Entries() const { return FEntries; }

private:
  std::vector<TEntry> FEntries;
  int32_t FNextHandle = 1;
};

// What the folder browser is asked to show, and what it answers.
struct QORVEL_API TFolderBrowseRequest {
  std::string Title;
  std::string Owner;                // the IDE's active form
  bool FileSystemFoldersOnly = true;
  bool ShowEditBox = true;
  size_t PathBufferSize = 261;
  // Called once the browser is ready: returns the folder to select first.
  std::function<std::string()> OnInitialized;
};
// The developer's side: true with the chosen folder, false when cancelled.
using TFolderBrowser = std::function<bool(const TFolderBrowseRequest& Request, std::string& Folder)>;

class QORVEL_API TDesignHost {
public:
  TDesignHost();
  ~TDesignHost();
  TDesignHost(const TDesignHost&) = delete;
  TDesignHost& operator=(const TDesignHost&) = delete;

  // --- What a library registers ---
  void RegisterComponents(const std::string& Page, const std::vector<TComponentClassInfo>& Classes);
  // Classes that are not on the palette but that registrations name (bases).
  void RegisterClasses(const std::vector<TComponentClassInfo>& Classes);
  void RegisterPropertyEditor(TPropertyEditorRegistration Registration);
  void RegisterSprigType(const std::string& ComponentClass, const std::string& SprigClass, TSprigFactory Create);
  void RegisterPropertiesInCategory(const std::string& Category, const std::string& ComponentClass,
                                    const std::vector<std::string>& Properties);
  void AddSplashEntry(const std::string& Product, const std::string& Version, const std::string& Bitmap);
  // Shared so that a library unloaded after the host can tell it is gone.
  std::shared_ptr<TAboutBoxServices> AboutBoxServices() const { return FAboutBox; }

  // --- What was registered, in order ---
  const std::vector<TPaletteRegistration>& Palette() const { return FPalette; }
  const std::vector<TPropertyEditorRegistration>& PropertyEditors() const { return FEditors; }
  const std::vector<TSprigRegistration>& SprigTypes() const { return FSprigs; }
  const std::vector<TCategoryRegistration>& Categories() const { return FCategories; }
  const std::vector<TSplashEntry>& SplashEntries() const { return FSplash; }

  // --- Using the registrations ---
  // A class registered on the palette, or nullptr.
  const TComponentClassInfo* FindClass(const std::string& ClassName) const;
  // True when ClassName is BaseName or derives from it through registered
  // classes.
  bool InheritsFrom(const std::string& ClassName, const std::string& BaseName) const;
  TComponent* CreateComponent(const std::string& ClassName, TComponent* Owner) const;
  // The editor the host would use for a component's property: the last
  // registration whose class the component's class inherits from.
  std::unique_ptr<TPropertyEditor> EditorFor(TComponent& Component, const std::string& PropertyName);
  // The node the structure view makes for a component: the registration of
  // the nearest class, or nullptr when none applies.
  std::unique_ptr<TSprig> SprigFor(TComponent& Component) const;
  // The categories a property falls in, in registration order.
  std::vector<std::string> CategoriesOf(const std::string& ClassName, const std::string& PropertyName) const;

  // --- Services the library calls ---
  std::string ActiveFormName = "MainForm";
  TFolderBrowser FolderBrowser;
  // The other IDE windows are disabled while a modal browser is shown.
  bool WindowsEnabled() const { return FWindowsEnabled; }
  void DisableWindows() { FWindowsEnabled = false; }
  void EnableWindows() { FWindowsEnabled = true; }

private:
  // Distance from ClassName up to BaseName (0 when equal), -1 when unrelated.
  int ClassDistance(const std::string& ClassName, const std::string& BaseName) const;

  std::vector<TComponentClassInfo> FClasses;
  std::vector<TPaletteRegistration> FPalette;
  std::vector<TPropertyEditorRegistration> FEditors;
  std::vector<TSprigRegistration> FSprigs;
  std::vector<TCategoryRegistration> FCategories;
  std::vector<TSplashEntry> FSplash;
  std::shared_ptr<TAboutBoxServices> FAboutBox;
  bool FWindowsEnabled = true;
};

}  // namespace qorvel
