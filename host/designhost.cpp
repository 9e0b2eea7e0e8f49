/*
 * Stores what a plug-in library registers in vectors, in call order, and answers lookups by
 * scanning them. Registrations name classes by string and are not checked on arrival, so an editor
 * or category may come before the class it names. Lookups climb the parent names in FClasses
 * through ClassDistance, so that a registration for a base serves its descendants.
 */
#include "host/designhost.h"

#include <algorithm>

#include "host/propeditors.h"
#include "host/sprigs.h"

namespace qorvel {

int32_t TAboutBoxServices::AddPluginInfo(const std::string& Title, const std::string& Description,
                                         const std::string& Bitmap) {
  // Handles count up from 1 and are not reused after a removal, so an old handle cannot come to
  // mean a newer entry.
  const int32_t Handle = FNextHandle++;
  FEntries.push_back({Handle, Title, Description, Bitmap});
  return Handle;
}

bool TAboutBoxServices::RemovePluginInfo(int32_t Handle) {
  auto It = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& E) { return E.Handle == Handle; });
  if (It == FEntries.end()) return false;
  FEntries.erase(It);
  return true;
}

TDesignHost::TDesignHost() : FAboutBox(std::make_shared<TAboutBoxServices>()) {}
TDesignHost::~TDesignHost() = default;

void TDesignHost::RegisterComponents(const std::string& Page, const std::vector<TComponentClassInfo>& Classes) {
  for (const TComponentClassInfo& C : Classes) {
    FPalette.push_back({Page, C.ClassName});
    // The first registration of a class name wins, while the palette gains an entry each time, so
    // one class can stand on several pages.
    if (!FindClass(C.ClassName)) FClasses.push_back(C);
  }
}

void TDesignHost::RegisterClasses(const std::vector<TComponentClassInfo>& Classes) {
  for (const TComponentClassInfo& C : Classes)
    if (!FindClass(C.ClassName)) FClasses.push_back(C);
}

void TDesignHost::RegisterPropertyEditor(TPropertyEditorRegistration Registration) {
  FEditors.push_back(std::move(Registration));
}

void TDesignHost::RegisterSprigType(const std::string& ComponentClass, const std::string& SprigClass,
                                    TSprigFactory Create) {
  FSprigs.push_back({ComponentClass, SprigClass, std::move(Create)});
}

void TDesignHost::RegisterPropertiesInCategory(const std::string& Category, const std::string& ComponentClass,
                                               const std::vector<std::string>& Properties) {
  FCategories.push_back({Category, ComponentClass, Properties});
}

void TDesignHost::AddSplashEntry(const std::string& Product, const std::string& Version, const std::string& Bitmap) {
  FSplash.push_back({Product, Version, Bitmap});
}

const TComponentClassInfo* TDesignHost::FindClass(const std::string& ClassName) const {
  // The result points into FClasses, so it holds only until more classes are registered, which may
  // move the elements.
  for (const TComponentClassInfo& C : FClasses)
    if (C.ClassName == ClassName) return &C;
  return nullptr;
}

int TDesignHost::ClassDistance(const std::string& ClassName, const std::string& BaseName) const {
  std::string Current = ClassName;
  // A chain is never longer than the classes known, so a cycle ends too.
  for (size_t Steps = 0; Steps <= FClasses.size(); ++Steps) {
    // Comparing before the lookup lets a base match even if it is not registered itself. With
    // TLeaf under TMid under TBase, the distance from TLeaf to TBase is found at step 2.
    if (Current == BaseName) return static_cast<int>(Steps);
    const TComponentClassInfo* Info = FindClass(Current);
    if (!Info || Info->ParentClassName.empty()) return -1;
    Current = Info->ParentClassName;
  }
  return -1;
}

bool TDesignHost::InheritsFrom(const std::string& ClassName, const std::string& BaseName) const {
  return ClassDistance(ClassName, BaseName) >= 0;
}

TComponent* TDesignHost::CreateComponent(const std::string& ClassName, TComponent* Owner) const {
  const TComponentClassInfo* Info = FindClass(ClassName);
  return Info && Info->Create ? Info->Create(Owner) : nullptr;
}

std::unique_ptr<TPropertyEditor> TDesignHost::EditorFor(TComponent& Component, const std::string& PropertyName) {
  // Walks backwards so that the latest matching registration wins; one without a factory is passed
  // over and an earlier one can serve.
  for (auto It = FEditors.rbegin(); It != FEditors.rend(); ++It)
    if (It->PropertyName == PropertyName && InheritsFrom(Component.ClassName(), It->ComponentClass) && It->Create)
      return It->Create(*this, Component);
  return nullptr;
}

std::unique_ptr<TSprig> TDesignHost::SprigFor(TComponent& Component) const {
  const TSprigRegistration* Best = nullptr;
  int BestDistance = -1;
  for (const TSprigRegistration& R : FSprigs) {
    const int D = ClassDistance(Component.ClassName(), R.ComponentClass);
    // Distances of 2, 1 and 1 pick the third registration, since <= lets a later one replace an
    // equal one.
    if (D >= 0 && (BestDistance < 0 || D <= BestDistance)) Best = &R, BestDistance = D;
  }
  return Best && Best->Create ? Best->Create(&Component) : nullptr;
}

std::vector<std::string> TDesignHost::CategoriesOf(const std::string& ClassName,
                                                   const std::string& PropertyName) const {
  std::vector<std::string> Result;
  for (const TCategoryRegistration& R : FCategories) {
    if (!InheritsFrom(ClassName, R.ComponentClass)) continue;
    const bool Match = std::any_of(R.Properties.begin(), R.Properties.end(), [&](const std::string& P) {
      // The star is left out of the comparison: "Data*" compares four characters, so DataSource
      // matches and Dat does not. A lone star matches every property.
      if (!P.empty() && P.back() == '*') return PropertyName.compare(0, P.size() - 1, P, 0, P.size() - 1) == 0;
      return P == PropertyName;
    });
    if (Match && std::find(Result.begin(), Result.end(), R.Category) == Result.end()) Result.push_back(R.Category);
  }
  return Result;
}

}  // namespace qorvel
