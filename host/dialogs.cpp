/*
 * Keeps one process-wide hook for each dialog behind a shared mutex: the setters replace it, and
 * the Show functions copy it out and run the copy.
 */
#include "host/dialogs.h"

#include <mutex>

namespace qorvel {

namespace {

std::mutex& HookSection() {
  static std::mutex Section;
  return Section;
}
TPasswordDialogHook& PasswordHook() {
  static TPasswordDialogHook Hook;
  return Hook;
}
TRemoteLoginDialogHook& LoginHook() {
  static TRemoteLoginDialogHook Hook;
  return Hook;
}

}  // namespace

void SetPasswordDialogHook(TPasswordDialogHook Hook) {
  std::lock_guard Guard(HookSection());
  PasswordHook() = std::move(Hook);
}

void SetRemoteLoginDialogHook(TRemoteLoginDialogHook Hook) {
  std::lock_guard Guard(HookSection());
  LoginHook() = std::move(Hook);
}

bool ShowPasswordDialog(IDBSession& Session) {
  TPasswordDialogHook Hook;
  {
    std::lock_guard Guard(HookSection());
    // The hook is copied so that it runs with the mutex released; a hook that installs another
    // would otherwise deadlock on it.
    Hook = PasswordHook();
  }
  return Hook ? Hook(Session) : false;
}

bool ShowRemoteLoginDialog(std::string& UserName, std::string& Password) {
  TRemoteLoginDialogHook Hook;
  {
    std::lock_guard Guard(HookSection());
    Hook = LoginHook();
  }
  return Hook ? Hook(UserName, Password) : false;
}

}  // namespace qorvel
