/*
 * Shows a remote server's databases in a tree and hands back the one picked.
 * ExecuteBrowseDatabaseDialog owns the dialog for a single run: it publishes the global pointer,
 * fills the tree through SetupDatabases, shows the form and copies SelectedDatabase out only after
 * OK. SetupDatabases sets the starting choice and DatabaseTreeViewClick follows the developer's
 * clicks from then on. TDataSessionBrowse adapts an engine session to the interface the dialog
 * reads from.
 */
#include "design/browsedatabase.h"

#include <memory>

#include "engine/datasession.h"
#include "foundation/ansicase.h"

namespace qorvel {

TBrowseDatabaseDlg* BrowseDatabaseDlg = nullptr;

namespace {

// Compares byte by byte after upper-casing, so "Sales" equals "SALES" while a difference in length
// settles it at once. The casts keep bytes above 127 from becoming negative arguments.
bool SameName(const std::string& A, const std::string& B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I)
    if (AnsiUpperChar(static_cast<uint8_t>(A[I])) != AnsiUpperChar(static_cast<uint8_t>(B[I]))) return false;
  return true;
}

}  // namespace

std::string TDataSessionBrowse::GetRemoteServerName() {
  CheckActive();
  return FSession.GetRemoteServerName();
}

void TDataSessionBrowse::GetRemoteDatabaseNames(std::vector<std::string>& Names) {
  CheckActive();
  FSession.GetRemoteDatabaseNames(Names);
}

// These two read the session's fields without CheckActive, so they also answer for an inactive
// session.
std::string TDataSessionBrowse::RemoteHost() const { return FSession.FHost; }
std::string TDataSessionBrowse::RemoteAddress() const { return FSession.FAddress; }

void TDataSessionBrowse::CheckActive() const {
  if (!FSession.FConnected || !FSession.FLoggedIn)
    throw EDatabaseError("Cannot perform this operation on an inactive session");
}

TBrowseDatabaseDlg::TBrowseDatabaseDlg(TComponent* Owner) : TForm(Owner) {
  SetName("BrowseDatabaseDlg");
  Caption = "Browse for Database";
  ClientWidth = 313;
  ClientHeight = 277;
  BorderStyle = TFormBorderStyle::bsDialog;
  Color = TColor::clBtnFace;
  Position = TPosition::poScreenCenter;

  OperationLabel = new TLabel(this);
  OperationLabel->SetName("OperationLabel");
  OperationLabel->SetBounds(16, 16, 95, 13);
  OperationLabel->Caption = "Select the database";

  OKButton = new TButton(this);
  OKButton->SetName("OKButton");
  OKButton->SetBounds(143, 236, 75, 25);
  OKButton->Caption = "&OK";
  OKButton->Default = true;
  OKButton->ModalResult = TModalResult::mrOk;

  CancelButton = new TButton(this);
  CancelButton->SetName("CancelButton");
  CancelButton->SetBounds(223, 236, 75, 25);
  CancelButton->Caption = "&Cancel";
  CancelButton->Cancel = true;
  CancelButton->ModalResult = TModalResult::mrCancel;

  DatabaseImageList = new TImageList(this);
  DatabaseImageList->SetName("DatabaseImageList");
  // The order matters: SetupDatabases refers to these by index, 0 for the server, 1 for a database
  // and 2 for a database while it is selected.
  DatabaseImageList->Pictures = {"Server", "Database", "SelectedDatabase"};

  DatabaseTreeView = new TTreeView(this);
  DatabaseTreeView->SetName("DatabaseTreeView");
  DatabaseTreeView->SetBounds(16, 48, 281, 169);
  DatabaseTreeView->Images = DatabaseImageList;
  DatabaseTreeView->Indent = 19;
  DatabaseTreeView->OnClick = [this](TObject* Sender) { DatabaseTreeViewClick(Sender); };
}

void TBrowseDatabaseDlg::SetupDatabases(TRemoteBrowseSession& RemoteSession, const std::string& CurDatabaseName) {
  // Asked before any node is added, so an inactive session raises while the tree is still empty.
  std::string ServerName = RemoteSession.GetRemoteServerName();
  if (ServerName.empty()) ServerName = "Remote Server";
  const std::string Host = RemoteSession.RemoteHost();
  // The host name is preferred and the address is the fallback. A nameless server on host "alpha"
  // gives "Remote Server at alpha".
  RootNode = DatabaseTreeView->AddChild(nullptr, ServerName + " at " + (Host.empty() ? RemoteSession.RemoteAddress() : Host));
  RootNode->ImageIndex = 0;
  RootNode->SelectedIndex = 0;
  DatabaseTreeView->SetSelected(RootNode);

  std::vector<std::string> Names;
  RemoteSession.GetRemoteDatabaseNames(Names);
  for (const std::string& Name : Names) {
    TTreeNode* Node = DatabaseTreeView->AddChild(RootNode, Name);
    Node->ImageIndex = 1;
    Node->SelectedIndex = 2;
    // The choice takes the server's spelling: with "SALES" as the current name and "Sales" on the
    // server, SelectedDatabase becomes "Sales".
    if (SameName(Name, CurDatabaseName)) {
      DatabaseTreeView->SetSelected(Node);
      SelectedDatabase = Name;
    }
  }
}

void TBrowseDatabaseDlg::DatabaseTreeViewClick(TObject*) {
  TTreeNode* Node = DatabaseTreeView->Selected();
  // The root stands for the server and is not a valid choice, so clicking it drops an earlier pick
  // and disables OK.
  if (Node && Node != RootNode) {
    SelectedDatabase = Node->Text;
    OKButton->Enabled = true;
  } else {
    SelectedDatabase.clear();
    OKButton->Enabled = false;
  }
}

bool ExecuteBrowseDatabaseDialog(TRemoteBrowseSession& RemoteSession, std::string& DatabaseName) {
  auto Dialog = std::make_unique<TBrowseDatabaseDlg>();
  BrowseDatabaseDlg = Dialog.get();
  // Declared after Dialog and therefore destroyed before it, so the global is already null when
  // the form is freed, also when SetupDatabases raises.
  struct TClear {
    ~TClear() { BrowseDatabaseDlg = nullptr; }
  } ClearOnExit;
  Dialog->SetupDatabases(RemoteSession, DatabaseName);
  if (Dialog->ShowModal() != TModalResult::mrOk) return false;
  DatabaseName = Dialog->SelectedDatabase;
  return true;
}

}  // namespace qorvel
