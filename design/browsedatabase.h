// The remote database browser: a modal dialog whose tree has the session's
// database server at its root and the server's databases below it; the
// developer picks one for a database component's RemoteDatabase.
#pragma once

#include <string>
#include <vector>

#include "host/forms.h"

namespace qorvel {

class TDataSession;

// What the browser asks of a remote session. Both calls raise the
// session's error when it is inactive or the server fails.
class TRemoteBrowseSession {
public:
  virtual ~TRemoteBrowseSession() = default;
  virtual std::string GetRemoteServerName() = 0;
  virtual void GetRemoteDatabaseNames(std::vector<std::string>& Names) = 0;
  virtual std::string RemoteHost() const = 0;
  virtual std::string RemoteAddress() const = 0;
};

// An engine session seen by the browser. It is active once connected and
// logged in; before that the calls raise "Cannot perform this operation on
// an inactive session" (EDatabaseError) without touching the network.
class TDataSessionBrowse : public TRemoteBrowseSession {
public:
  explicit TDataSessionBrowse(TDataSession& Session) : FSession(Session) {}
  std::string GetRemoteServerName() override;
  void GetRemoteDatabaseNames(std::vector<std::string>& Names) override;
  std::string RemoteHost() const override;
  std::string RemoteAddress() const override;

private:
  void CheckActive() const;
  TDataSession& FSession;
};

class TBrowseDatabaseDlg : public TForm {
public:
  explicit TBrowseDatabaseDlg(TComponent* Owner = nullptr);
  std::string ClassName() const override { return "TBrowseDatabaseDlg"; }

  // Fills the tree from an active remote session and preselects
  // CurDatabaseName (letter case ignored).
  void SetupDatabases(TRemoteBrowseSession& RemoteSession, const std::string& CurDatabaseName);
  void DatabaseTreeViewClick(TObject* Sender);

  TLabel* OperationLabel;
  TButton* OKButton;
  TButton* CancelButton;
  TTreeView* DatabaseTreeView;
  TImageList* DatabaseImageList;

  TTreeNode* RootNode = nullptr;
  std::string SelectedDatabase;
};

// The dialog while ExecuteBrowseDatabaseDialog runs; nullptr otherwise.
extern TBrowseDatabaseDlg* BrowseDatabaseDlg;

// Creates, fills and shows the dialog; true when the developer confirmed,
// with DatabaseName replaced by the choice. The dialog is freed in every
// case, errors of the session included.
bool ExecuteBrowseDatabaseDialog(TRemoteBrowseSession& RemoteSession, std::string& DatabaseName);

}  // namespace qorvel
