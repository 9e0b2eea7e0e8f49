// The host framework's component model: persistent objects that copy
// themselves with Assign, and components that own other components, carry
// a name unique among their owner's components, keep a state set (loading,
// design mode, destroying) and tell each other when one goes away.
#pragma once

#include "host/export.h"
#include <cstdint>
#include <string>
#include <vector>

#include "host/object.h"
#include "host/sysutils.h"

namespace qorvel {

// Copying between persistent objects. Assign asks the source to AssignTo
// this object; the base AssignTo refuses with EConvertError naming both
// classes, so an unsupported pair fails loudly instead of copying nothing.
class QORVEL_API TPersistent : public TObject {
public:
  virtual void Assign(const TPersistent& Source);
  virtual std::string ClassName() const { return "TPersistent"; }

protected:
  virtual void AssignTo(TPersistent& Dest) const;
};

enum TComponentStateBit : uint8_t {
  csLoading = 1 << 0,
  csDesigning = 1 << 1,
  csDestroying = 1 << 2,
};

enum class TOperation { opInsert, opRemove };

class QORVEL_API TComponent : public TPersistent {
public:
  // Owned by Owner (which frees it) when Owner is given.
  explicit TComponent(TComponent* Owner = nullptr);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string ClassName() const override { return "TComponent"; }

  TComponent* Owner() const { return FOwner; }
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  TComponent* Components(int Index) const { return FComponents.at(static_cast<size_t>(Index)); }
  TComponent* FindComponent(const std::string& Name) const;

  const std::string& Name() const { return FName; }
  // A name must be an identifier (or empty) and unique among the owner's
  // components, ignoring case; else EComponentError.
  virtual void SetName(const std::string& NewName);

  uint8_t ComponentState() const { return FComponentState; }
  bool Designing() const { return FComponentState & csDesigning; }
  bool Loading() const { return FComponentState & csLoading; }
  bool Destroying() const { return FComponentState & csDestroying; }
  void SetDesigning(bool Value);

  // Loading brackets: properties are set between them; Loaded runs once
  // they all are.
  void BeginLoading() { FComponentState |= csLoading; }
  void EndLoading();

  // Asks AComponent to tell this one when it goes away.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

protected:
  virtual void Loaded() {}
  // An owned component was added or removed, or a component this one asked
  // for free notification is going away.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

private:
  void Insert(TComponent* AComponent);
  void Remove(TComponent* AComponent);

  TComponent* FOwner = nullptr;
  std::vector<TComponent*> FComponents;
  std::vector<TComponent*> FFreeNotifies;
  std::string FName;
  uint8_t FComponentState = 0;
};

class QORVEL_API EComponentError : public Exception { using Exception::Exception; };

}  // namespace qorvel
