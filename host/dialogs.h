// The database framework's two dialog hooks: the table-password dialog and
// the remote-login dialog. The library never shows a dialog itself; an
// application that wants one installs a hook. Without a hook the caller
// behaves as if the dialog had been cancelled.
#pragma once

#include "host/export.h"
#include <functional>
#include <string>

namespace qorvel {

// What the password dialog works through: the session's table passwords.
class QORVEL_API IDBSession {
public:
  virtual ~IDBSession() = default;
  virtual void AddPassword(const std::string& Password) = 0;
  virtual void RemovePassword(const std::string& Password) = 0;
  virtual void RemoveAllPasswords() = 0;
};

// True: passwords were added, try again.
using TPasswordDialogHook = std::function<bool(IDBSession& Session)>;
// True: log in with UserName and Password as edited.
using TRemoteLoginDialogHook = std::function<bool(std::string& UserName, std::string& Password)>;

// An empty function removes a hook. The hooks are process-wide.
QORVEL_API void SetPasswordDialogHook(TPasswordDialogHook Hook);
QORVEL_API void SetRemoteLoginDialogHook(TRemoteLoginDialogHook Hook);

// Runs the hook; false when none is installed.
QORVEL_API bool ShowPasswordDialog(IDBSession& Session);
QORVEL_API bool ShowRemoteLoginDialog(std::string& UserName, std::string& Password);

}  // namespace qorvel
