// The remote database browser: its layout, and its browse of a scripted
// server's databases through a real remote session on 127.0.0.1.
#include "design/browsedatabase.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cursor/tests/remotefixture.h"
#include "engine/wire/requestnames.h"
#include "host/forms.h"

namespace qorvel {
namespace {

// The shared fixture's record helper serves the cursor tests only.
[[maybe_unused]] const auto UnusedRecordHelper = &Record;

// Checks the dialog as constructed, without running it modally, so no session or server is needed.
TEST(BrowseDatabaseForm, Layout) {
  TBrowseDatabaseDlg Dlg;
  EXPECT_EQ(Dlg.Name(), "BrowseDatabaseDlg");
  EXPECT_EQ(Dlg.Caption, "Browse for Database");
  EXPECT_EQ(Dlg.ClientWidth, 313);
  EXPECT_EQ(Dlg.ClientHeight, 277);
  EXPECT_EQ(Dlg.BorderStyle, TFormBorderStyle::bsDialog);
  EXPECT_EQ(Dlg.Color, TColor::clBtnFace);
  EXPECT_EQ(Dlg.Position, TPosition::poScreenCenter);
  struct TPlace {
    const char* Name;
    int Left, Top, Width, Height;
    const char* Caption;
  };
  const std::vector<TPlace> Places = {
      {"OperationLabel", 16, 16, 95, 13, "Select the database"},
      {"OKButton", 143, 236, 75, 25, "&OK"},
      {"CancelButton", 223, 236, 75, 25, "&Cancel"},
      {"DatabaseTreeView", 16, 48, 281, 169, ""},
  };
  for (const TPlace& P : Places) {
    const TControl* C = Dlg.FindControl(P.Name);
    ASSERT_NE(C, nullptr) << P.Name;
    // Comparing the four numbers as vectors makes one failure print the whole rectangle, with the
    // control's name beside it.
    EXPECT_EQ((std::vector<int>{C->Left, C->Top, C->Width, C->Height}),
              (std::vector<int>{P.Left, P.Top, P.Width, P.Height}))
        << P.Name;
    EXPECT_EQ(C->Caption, P.Caption) << P.Name;
  }
  EXPECT_TRUE(Dlg.OKButton->Default);
  EXPECT_EQ(Dlg.OKButton->ModalResult, TModalResult::mrOk);
  EXPECT_TRUE(Dlg.OKButton->Enabled);
  EXPECT_TRUE(Dlg.CancelButton->Cancel);
  EXPECT_EQ(Dlg.CancelButton->ModalResult, TModalResult::mrCancel);
  EXPECT_EQ(Dlg.DatabaseTreeView->Images, Dlg.DatabaseImageList);
  EXPECT_EQ(Dlg.DatabaseTreeView->Indent, 19);
  // The tree uses these pictures by index: 0 for the server, 1 for a database and 2 for a selected
  // database, as the listing test below checks.
  EXPECT_EQ(Dlg.DatabaseImageList->Pictures.size(), 3u);
}

// Runs a scripted server on its own thread while the test drives the client session and the dialog
// on the main one. Serve comes before any browse that should succeed, and its script must answer
// the requests in the order the client sends them.
class BrowseDatabaseRemote : public RemoteCursorFixture {
protected:
  // The driver is global and its lambdas capture locals of the test by reference, which are gone
  // by now, so it is cleared first.
  void TearDown() override {
    SetModalDriver(nullptr);
    RemoteCursorFixture::TearDown();
  }
  // The server takes the handshake and login, then runs Script.
  void Serve(std::function<void(TPeer&)> Script) {
    // A promise hands out its future only once, so a test can call Serve a single time. It is
    // shared because the thread's lambda captures it by copy, which a plain future does not allow.
    std::shared_future<void> Hold = Release.get_future().share();
    Server = std::thread([this, Script, Hold] {
      std::unique_ptr<TDataSocket> S = Listener.Accept(PeerTimeOut);
      if (!S) {
        ADD_FAILURE() << "no connection";
        return;
      }
      TPeer P(std::move(S), WireEngineVersion);
      Handshake(P);
      Script(P);
      // Keeps the peer, and with it the connection, alive after the script ends, until the fixture
      // releases it or 30 seconds pass.
      Hold.wait_for(std::chrono::seconds(30));
    });
    // These calls send the two requests that Handshake answers on the server thread, so on return
    // the session is ready to browse.
    Session->Connect();
    Session->Login();
  }
  // Fields must be unpacked in the order the client packed them, even those whose values are
  // dropped. A failed ASSERT here leaves only this function; the script still runs afterwards.
  static void Handshake(TPeer& P) {
    ASSERT_EQ(P.Next(), REQUEST_CONNECTPARAMS);
    P.Wire.UnpackValue<int64_t>();
    P.Wire.SetEncrypted(P.Wire.UnpackBoolean());
    std::string Process;
    P.Wire.UnpackString(Process);
    P.Wire.UnpackValue<uint32_t>();
    P.Reply(0, [](TWireMessage& M) {
      M.PackValue<int32_t>(7);
      M.PackValue<int64_t>(WireEngineVersion);
      M.PackValue<int32_t>(1);
      M.PackString("QORVELEDITION");
      M.PackString("U-1");
    });
    ASSERT_EQ(P.Next(), REQUEST_LOGIN);
    P.Reply(0);
  }
  // One browse: the server's name, then its database names.
  static void AnswerBrowse(TPeer& P, const std::string& ServerName, const std::vector<std::string>& Names) {
    // The server's name is asked for first and the database names second; a script that answered
    // in the other order would fail here.
    EXPECT_EQ(P.Next(), REQUEST_GETSERVERNAME);
    P.Reply(0, [&](TWireMessage& M) { M.PackString(ServerName); });
    EXPECT_EQ(P.Next(), REQUEST_GETDBNAMES);
    P.Reply(0, [&](TWireMessage& M) {
      // The count goes ahead of the strings, so an empty list is sent as a lone 0.
      M.PackValue<int32_t>(static_cast<int32_t>(Names.size()));
      for (const std::string& N : Names) M.PackString(N);
    });
  }
  static std::vector<std::string> Children(const TBrowseDatabaseDlg& Dlg) {
    std::vector<std::string> Names;
    for (int I = 0; I < Dlg.RootNode->Count(); ++I) Names.push_back(Dlg.RootNode->Item(I)->Text);
    return Names;
  }
};

TEST_F(BrowseDatabaseRemote, ListsTheServersDatabasesAndPreselectsTheCurrentOne) {
  // Each run of the dialog asks the server again. The second answer leaves out "Staff", so a list
  // kept from the first run would show up in the check of the children.
  Serve([](TPeer& P) {
    AnswerBrowse(P, "Hub", {"Sales", "Stock", "Staff"});
    AnswerBrowse(P, "Hub", {"Sales", "Stock"});
  });
  TDataSessionBrowse Browse(*Session);
  int Shown = 0;
  SetModalDriver([&](TForm& Form) {
    ++Shown;
    auto& Dlg = static_cast<TBrowseDatabaseDlg&>(Form);
    // The global pointer refers to the dialog while it runs and is null again once the call
    // returns, which is checked below.
    EXPECT_EQ(&Dlg, BrowseDatabaseDlg);
    EXPECT_EQ(Dlg.DatabaseTreeView->TopCount(), 1);
    EXPECT_EQ(Dlg.RootNode->Text, "Hub at 127.0.0.1");
    EXPECT_EQ(Dlg.RootNode->ImageIndex, 0);
    EXPECT_EQ(Dlg.RootNode->Item(0)->ImageIndex, 1);
    EXPECT_EQ(Dlg.RootNode->Item(0)->SelectedIndex, 2);
    EXPECT_EQ(Dlg.DatabaseTreeView->Selected()->Text, "Stock");
    Dlg.OKButton->Click();  // no click on the tree: the preselected one
  });
  // Differs from the server's "Stock" in case only: it is still preselected, and the name comes
  // back in the server's spelling.
  std::string Name = "STOCK";
  EXPECT_TRUE(ExecuteBrowseDatabaseDialog(Browse, Name));
  EXPECT_EQ(Name, "Stock");
  EXPECT_EQ(BrowseDatabaseDlg, nullptr);

  // Clicking the server disables OK and empties the choice; a database
  // enables it again.
  SetModalDriver([&](TForm& Form) {
    ++Shown;
    auto& Dlg = static_cast<TBrowseDatabaseDlg&>(Form);
    EXPECT_EQ(Children(Dlg), (std::vector<std::string>{"Sales", "Stock"}));
    Dlg.DatabaseTreeView->ClickNode(Dlg.RootNode);
    EXPECT_FALSE(Dlg.OKButton->Enabled);
    EXPECT_EQ(Dlg.SelectedDatabase, "");
    Dlg.OKButton->Click();  // disabled: nothing happens
    // mrNone means the click did not close the dialog, so the test can go on to choose a database.
    EXPECT_EQ(Dlg.ModalResult(), TModalResult::mrNone);
    Dlg.DatabaseTreeView->ClickNode(Dlg.RootNode->Item(0));
    EXPECT_TRUE(Dlg.OKButton->Enabled);
    Dlg.OKButton->Click();
  });
  EXPECT_TRUE(ExecuteBrowseDatabaseDialog(Browse, Name));
  EXPECT_EQ(Name, "Sales");
  EXPECT_EQ(Shown, 2);
}

TEST_F(BrowseDatabaseRemote, UnnamedServerWithoutDatabasesAndCancel) {
  Serve([](TPeer& P) {
    AnswerBrowse(P, "", {});
    AnswerBrowse(P, "Hub", {"Sales"});
  });
  TDataSessionBrowse Browse(*Session);
  SetModalDriver([](TForm& Form) {
    auto& Dlg = static_cast<TBrowseDatabaseDlg&>(Form);
    EXPECT_EQ(Dlg.RootNode->Text, "Remote Server at 127.0.0.1");
    EXPECT_EQ(Dlg.RootNode->Count(), 0);
    Dlg.OKButton->Click();  // OK starts enabled: an empty choice
  });
  // Matches no node, since the list is empty. OK therefore returns true and replaces the name with
  // an empty one.
  std::string Name = "Gone";
  EXPECT_TRUE(ExecuteBrowseDatabaseDialog(Browse, Name));
  EXPECT_EQ(Name, "");

  // A named host is shown instead of the address; Cancel keeps the name.
  Session->FHost = "db.example";
  SetModalDriver([](TForm& Form) {
    auto& Dlg = static_cast<TBrowseDatabaseDlg&>(Form);
    EXPECT_EQ(Dlg.RootNode->Text, "Hub at db.example");
    Dlg.CancelButton->Click();
  });
  Name = "Sales";
  EXPECT_FALSE(ExecuteBrowseDatabaseDialog(Browse, Name));
  EXPECT_EQ(Name, "Sales");
}

TEST_F(BrowseDatabaseRemote, ErrorsReachTheCallerAndFreeTheDialog) {
  // Stays false through both failures, which shows that the errors come before the dialog is run
  // modally.
  bool Shown = false;
  SetModalDriver([&](TForm&) { Shown = true; });
  // Not connected: refused before anything is sent.
  {
    TDataSessionBrowse Browse(*Session);
    std::string Name = "Sales";
    try {
      ExecuteBrowseDatabaseDialog(Browse, Name);
      ADD_FAILURE() << "no exception";
    } catch (const EDatabaseError& E) {
      EXPECT_STREQ(E.what(), "Cannot perform this operation on an inactive session");
    }
    EXPECT_EQ(BrowseDatabaseDlg, nullptr);
  }
  // A server error on the database list.
  Serve([](TPeer& P) {
    // The name request succeeds and the list request fails, so the error strikes when the browse
    // is half done.
    EXPECT_EQ(P.Next(), REQUEST_GETSERVERNAME);
    P.Reply(0, [](TWireMessage& M) { M.PackString("Hub"); });
    EXPECT_EQ(P.Next(), REQUEST_GETDBNAMES);
    P.Reply(QORVEL_REMOTEINVREQUEST, [](TWireMessage& M) { M.PackErrorItems(TWireErrorInfo{}); });
  });
  TDataSessionBrowse Browse(*Session);
  std::string Name = "Sales";
  // The server's error code passes through the dialog function to the caller, the dialog is freed,
  // and Name keeps its value.
  EXPECT_EQ(ErrorOf([&] { ExecuteBrowseDatabaseDialog(Browse, Name); }), QORVEL_REMOTEINVREQUEST);
  EXPECT_EQ(BrowseDatabaseDlg, nullptr);
  EXPECT_EQ(Name, "Sales");
  EXPECT_FALSE(Shown);
}

}  // namespace
}  // namespace qorvel
