// Library start-up and finalization, and form images of the engine, session
// and database components: every setting comes back, no password goes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "components/database.h"
#include "components/engine.h"
#include "components/library.h"
#include "components/session.h"
#include "host/classes.h"
#include "host/formimage.h"

namespace qorvel {
namespace {

// These tests work on the process-wide engine instance, so whatever one of them changes would
// reach the next. TearDown also runs after a failed ASSERT, and it stops the engine before
// resetting the settings. The first test has already called FinishLibrary itself, so that call
// must bear being repeated.
struct LibraryTest : ::testing::Test {
  void TearDown() override {
    FinishLibrary();
    EngineInstance()->SetActive(false);
    EngineInstance()->Initialize();
  }
};

// Searches the raw bytes of the whole stream, whatever its current position. Text is found only
// where it is stored as one unbroken run of the same bytes.
bool Contains(const TMemoryStream& S, const std::string& Text) {
  const auto& D = S.Data();
  return std::search(D.begin(), D.end(), Text.begin(), Text.end()) != D.end();
}

TEST_F(LibraryTest, StartUpMakesTheDefaultsAndFinalizationFreesEverySession) {
  ASSERT_EQ(Engine(), nullptr);
  StartLibrary();
  ASSERT_NE(Engine(), nullptr);
  ASSERT_NE(Session(), nullptr);
  EXPECT_EQ(Session()->SessionName(), "Default");
  EXPECT_TRUE(Session()->IsDefault());
  EXPECT_FALSE(Engine()->Active());
  // Kept to compare with the session after the second StartLibrary, which must neither replace nor
  // recreate the default one.
  TQORVELSession* Default = Session();
  StartLibrary();  // once only
  EXPECT_EQ(Session(), Default);
  // Never deleted here: FinishLibrary has to free it, although it is open and was not made by the
  // library. The pointer must not be used after that call.
  auto* Left = new TQORVELSession();  // an application's session left behind
  Left->SetSessionName("Left");
  Left->Open();
  FinishLibrary();
  EXPECT_EQ(Engine(), nullptr);
  EXPECT_EQ(Session(), nullptr);
  EXPECT_EQ(EngineInstance()->GetSessionCount(), 0);
  EXPECT_FALSE(EngineInstance()->GetActive());
}

TEST_F(LibraryTest, FormImagesCarryEverySettingButNoPassword) {
  StartLibrary();
  TMemoryStream Image;
  {
    // The form owns the three components created with it as owner, and the block's end destroys
    // them all. The image is therefore read back when the first components, and the session name
    // "Sales", are gone.
    TComponent Form;
    Form.SetName("Form1");
    auto* E = new TQORVELEngine(&Form);
    E->SetName("Engine1");
    E->SetMaxTableDataBufferSize(100000);
    E->SetTableIndexExtension("ix");
    E->SetServerMainPort(4000);
    // Each password has a text of its own, so a failure below tells which one reached the image.
    E->SetServerEncryptionPassword("engine-traffic-secret");
    E->SetServerConfigPassword("engine-config-secret");
    auto* S = new TQORVELSession(&Form);
    S->SetName("Session1");
    S->SetSessionName("Sales");
    S->SetSessionType(stRemote);
    S->SetRemoteHost("db.example");
    S->SetRemotePort(1234);
    S->SetRemoteUser("bob");
    S->SetRemotePassword("bob-login-secret");
    S->SetRemoteEncryption(true);
    S->SetRemoteEncryptionPassword("session-traffic-secret");
    S->SetProgressSteps(5);
    auto* D = new TQORVELDatabase(&Form);
    D->SetName("Database1");
    D->SetSessionName("Sales");
    D->SetDatabaseName("Orders");
    D->SetRemoteDatabase("orders");
    D->SetKeepTablesOpen(true);
    D->SetKeepConnection(false);
    WriteComponentImage(Image, Form);
  }
  for (const char* Secret : {"engine-traffic-secret", "engine-config-secret", "bob-login-secret",
                             "session-traffic-secret", "quintbarrow"})
    EXPECT_FALSE(Contains(Image, Secret)) << Secret;
  // Shows that the search does find stored text, without which the absences above would prove
  // little. The login password also begins with these letters, but it has just been shown to be
  // absent, so the match comes from the user name.
  EXPECT_TRUE(Contains(Image, "bob"));

  // Engine settings are held by the shared instance. Without this reset the 100000, ".ix" and 4000
  // set above could still be there, and the checks would pass even if the image carried none of
  // them.
  EngineInstance()->Initialize();
  TComponent Form;
  Form.SetName("Form1");
  // Writing left the position at the end of the stream, so it must go back to the start before
  // reading.
  Image.SetPosition(0);
  ReadComponentImage(Image, Form);
  auto* E = dynamic_cast<TQORVELEngine*>(Form.FindComponent("Engine1"));
  auto* S = dynamic_cast<TQORVELSession*>(Form.FindComponent("Session1"));
  auto* D = dynamic_cast<TQORVELDatabase*>(Form.FindComponent("Database1"));
  // dynamic_cast gives null both for a component that was not found and for one of another class,
  // so this one check covers both.
  ASSERT_TRUE(E && S && D);
  EXPECT_EQ(E->MaxTableDataBufferSize(), 100000);
  EXPECT_EQ(E->TableIndexExtension(), ".ix");
  EXPECT_EQ(E->ServerMainPort(), 4000);
  // A password is left out of the image, so after a load the default is in force again, and the
  // application has to set its own once more.
  EXPECT_TRUE(EngineInstance()->UsesDefaultServerPasswords());
  EXPECT_EQ(S->SessionName(), "Sales");
  EXPECT_EQ(S->SessionType(), stRemote);
  EXPECT_EQ(S->RemoteHost(), "db.example");
  EXPECT_EQ(S->RemotePort(), 1234);
  EXPECT_EQ(S->RemoteUser(), "bob");
  EXPECT_TRUE(S->RemoteEncryption());
  EXPECT_TRUE(S->UsesDefaultEncryptionPassword());
  EXPECT_EQ(S->ProgressSteps(), 5);
  EXPECT_EQ(D->DatabaseName(), "Orders");
  EXPECT_EQ(D->RemoteDatabase(), "orders");
  EXPECT_TRUE(D->KeepTablesOpen());
  EXPECT_FALSE(D->KeepConnection());
  EXPECT_EQ(D->Session(), S);  // bound by name once loaded
}

// The image is put together by hand because the component writer leaves passwords out. Refusing to
// write them is not enough: one named in an image from elsewhere must not take effect either.
TEST_F(LibraryTest, AnImageNamingAPasswordPropertyDoesNotSetIt) {
  StartLibrary();
  TFormComponent Root;
  Root.ClassName = "TComponent";
  TFormComponent Child;
  Child.ClassName = "TQORVELSession";
  Child.Name = "Session1";
  // A plain property beside the password one. That it arrives shows the child's properties were
  // really read, so the untouched password is not just the result of a failed load.
  Child.Properties.AddString("SessionName", "Old");
  Child.Properties.AddString("RemoteEncryptionPassword", "planted");
  Root.Children.push_back(Child);
  TMemoryStream Image;
  WriteFormImage(Image, Root);
  Image.SetPosition(0);
  TComponent Form;
  ReadComponentImage(Image, Form);
  auto* S = dynamic_cast<TQORVELSession*>(Form.FindComponent("Session1"));
  ASSERT_NE(S, nullptr);
  EXPECT_EQ(S->SessionName(), "Old");
  EXPECT_TRUE(S->UsesDefaultEncryptionPassword());
}

}  // namespace
}  // namespace qorvel
