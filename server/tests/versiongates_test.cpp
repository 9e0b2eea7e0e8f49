// Main-port replies for clients of older versions, on the bare wire: each
// gated item is left out (or not read) for a client older than its gate and
// present for one that has reached it.
#include "barelogin.h"
#include "cursor/filters/filter.h"
#include "engine/wire/requestnames.h"
#include "expr/packedtokens.h"
#include "mainrequestfixture.h"
#include "storage/datafile.h"

namespace qorvel {
namespace {

using namespace servertest;

class VersionGateTest : public MainRequestTest {
protected:
  // A bare connection logged in as "bob" that speaks as Version.
  TDataSocket& Connect(int64_t Version) {
    TDataSocket& S = BareSocket();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [&](TWireMessage& M) { PackHandshake(M, Version); }), 0);
    Handle = BareWire.UnpackValue<int32_t>();
    BareWire.SetPeerVersion(Version);
    const std::vector<uint8_t> Block = LoginBlock("bob", "secret", "traffic");
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_LOGIN,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(static_cast<int32_t>(Block.size()));
                         M.Pack(Block.data(), static_cast<int32_t>(Block.size()));
                       }),
              0);
    return S;
  }
  // Opens a database as a client of Version sends it: the keep-open flag
  // only from 4.17 on.
  uint16_t OpenDatabase(TDataSocket& S, int64_t Version, const std::string& Name) {
    return Exchange(S, BareWire, REQUEST_OPENDATADIR, [&](TWireMessage& M) {
      M.PackString(Name);
      if (Version >= 41700) M.PackBoolean(false);
    });
  }
  int32_t OpenNumsCursor(TDataSocket& S, int64_t Version) {
    EXPECT_EQ(OpenDatabase(S, Version, "db"), 0);
    const int32_t Database = BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_CREATECURSOR, [&](TWireMessage& M) { M.PackValue<int32_t>(Database); }),
              0);
    const int32_t Cursor = BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_OPENCURSOR,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Cursor);
                         M.PackString("nums");
                         M.PackBoolean(false);
                         M.PackBoolean(false);
                       }),
              0);
    return Cursor;
  }
  // The client's position as a cursor-info part of a reply gives it.
  struct TPosition {
    std::string Bookmark;
    bool BOF = false, EOF_ = false;
  };
  TPosition UnpackCursorInfo() {
    for (int I = 0; I < 5; ++I) BareWire.UnpackValue<int32_t>();
    BareWire.UnpackValue<double>();
    BareWire.UnpackValue<int32_t>();
    TPosition P;
    BareWire.UnpackString(P.Bookmark);
    P.BOF = BareWire.UnpackBoolean();
    P.EOF_ = BareWire.UnpackBoolean();
    return P;
  }
  // A logout has no reply; the server ends the connection and the session.
  void LogOut(TDataSocket& S) {
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_LOGOUT), 0xFFFF);
    EXPECT_TRUE(Eventually([&] { return Server->GetServerSessionCount() == 0; }));
  }
  int32_t Handle = 0;
  static void PackPosition(TWireMessage& M, const TPosition& P) {
    M.Pack(P.Bookmark.data(), static_cast<int32_t>(P.Bookmark.size()));
    M.PackBoolean(P.BOF);
    M.PackBoolean(P.EOF_);
  }
};

// Versions on both sides of each gate tested below.
const int64_t Versions[] = {40500, 40600, 40800, 40900, 41000, 41100, 41500, 41600, 41700, 43900, 44000, 44300};

TEST_F(VersionGateTest, ErrorRepliesCarryLineAndColumnFromVersion409) {
  for (int64_t Version : Versions) {
    SCOPED_TRACE(Version);
    TDataSocket& S = Connect(Version);
    EXPECT_EQ(OpenDatabase(S, Version, "nodb"), QORVEL_REMOTENODB);
    std::string Text;
    for (int I = 0; I < 8; ++I) BareWire.UnpackString(Text);
    EXPECT_EQ(BareWire.RemainingReplySize(), Version >= 40900 ? 16 : 0);
  }
}

TEST_F(VersionGateTest, OlderClientsSendNeitherTheKeepOpenFlagNorTheTransactionTables) {
  for (int64_t Version : Versions) {
    SCOPED_TRACE(Version);
    TDataSocket& S = Connect(Version);
    // A server that read a missing item would refuse the request.
    ASSERT_EQ(OpenDatabase(S, Version, "db"), 0);
    const int32_t Database = BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_STARTTRANS,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Database);
                         if (Version >= 40600) M.PackValue<int32_t>(0);
                       }),
              0);
    TServerSession* Session = Server->Sessions().AcquireServerSession(Handle, false);
    ASSERT_NE(Session, nullptr);
    EXPECT_TRUE(TServerThread::FindDataDirectory(*Session, Database).InTransaction());
    EXPECT_EQ(Exchange(S, BareWire, REQUEST_ROLLBACKTRANS, [&](TWireMessage& M) { M.PackValue<int32_t>(Database); }),
              0);
  }
}

TEST_F(VersionGateTest, TheTableInformationHasItsPasswordItemFromVersion416) {
  for (int64_t Version : Versions) {
    SCOPED_TRACE(Version);
    TDataSocket& S = Connect(Version);
    OpenNumsCursor(S, Version);
    BareWire.UnpackBoolean();
    BareWire.UnpackBoolean();
    std::string Item;
    BareWire.UnpackString(Item);
    EXPECT_EQ(Item.size(), sizeof(TDataHeader));
    // The next item: the (empty) password, or at once the first field.
    BareWire.UnpackString(Item);
    EXPECT_EQ(Item.size(), Version >= 41600 ? 0 : FieldDefinitionSize);
    // Each connection is a session of its own, which opens the table anew.
    LogOut(S);
  }
}

TEST_F(VersionGateTest, CallbackFiltersFollowTheGatesOfCostsTimeAndCursorHandle) {
  for (int64_t Version : Versions) {
    SCOPED_TRACE(Version);
    TDataSocket& S = Connect(Version);
    const int32_t Cursor = OpenNumsCursor(S, Version);
    ASSERT_EQ(Exchange(S, BareWire, REQUEST_SETTOBEGIN, [&](TWireMessage& M) { M.PackValue<int32_t>(Cursor); }), 0);
    const TPosition Begin = UnpackCursorInfo();
    // Before 4.11 an extra item stands between the two flags.
    ASSERT_EQ(Exchange(S, BareWire, REQUEST_ADDCALLBACKFILTER,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Cursor);
                         M.PackBoolean(false);
                         if (Version < 41100) M.PackBoolean(true);
                         M.PackBoolean(false);
                       }),
              0);
    const int32_t Filter = BareWire.UnpackValue<int32_t>();
    uint16_t Code = Exchange(S, BareWire, REQUEST_ACTIVATEFILTER, [&](TWireMessage& M) {
      M.PackValue<int32_t>(Cursor);
      PackPosition(M, Begin);
      M.PackValue<int32_t>(Filter);
    });
    int32_t Asked = 0;
    while (Code == QORVEL_REMOTECALLBACK) {
      ++Asked;
      EXPECT_EQ(BareWire.UnpackValue<uint16_t>(), CallbackFilterRecord);
      std::string Record;
      BareWire.UnpackString(Record);
      BareWire.UnpackValue<int32_t>();
      if (Version >= 44000) {
        EXPECT_EQ(BareWire.UnpackValue<int32_t>(), Cursor);
      }
      EXPECT_EQ(BareWire.RemainingReplySize(), 0);
      Code = Exchange(S, BareWire, REQUEST_CALLBACKRESPONSE, [](TWireMessage& M) { M.PackBoolean(true); });
    }
    ASSERT_EQ(Code, 0);
    EXPECT_EQ(Asked, 5) << "each record is asked about once";
    const int32_t Before = BareWire.RemainingReplySize();
    if (Version >= 40600) BareWire.UnpackValue<double>();
    UnpackCursorInfo();
    EXPECT_EQ(BareWire.RemainingReplySize(), 0) << Before;
    LogOut(S);
  }
}

// Clients of 4.05 and older number the token kinds of a filter's tree the
// old way: the server renumbers them, and only for those clients.
TEST_F(VersionGateTest, ExpressionFiltersOfOldClientsHaveTheirTokenKindsRenumbered) {
  // The tree a client would send, as a local cursor parses it.
  TDataCursor Parser(static_cast<TDataDirectory*>(Local->OpenDataDirectory("parse", Folder, false, false, true)),
                     false);
  Parser.SetTableName("nums");
  Parser.OpenCursor(false, false);
  int32_t Parsed = 0;
  const std::string Text = "ID > 2";
  Parser.AddFilter(nullptr, &Text, nullptr, false, nullptr, false, false, false, false, Parsed);
  std::vector<uint8_t> Current;
  PackExpressionTokens(Parser.FindFilter(Parsed)->FFilterTokens, Current);
  TExpToken* Old = nullptr;
  UnpackExpressionTokens(Current.data(), static_cast<int32_t>(Current.size()), Old);
  TranslateExpressionTokens(Old);
  std::vector<uint8_t> Renumbered;
  PackExpressionTokens(Old, Renumbered);
  FreeExpressionTokens(Old);
  Parser.CloseCursor(false);
  ASSERT_NE(Current, Renumbered);

  for (int64_t Version : {int64_t{40400}, int64_t{40500}, int64_t{40600}, WireEngineVersion}) {
    SCOPED_TRACE(Version);
    TDataSocket& S = Connect(Version);
    const int32_t Cursor = OpenNumsCursor(S, Version);
    ASSERT_EQ(Exchange(S, BareWire, REQUEST_SETTOBEGIN, [&](TWireMessage& M) { M.PackValue<int32_t>(Cursor); }), 0);
    const TPosition Begin = UnpackCursorInfo();
    const std::vector<uint8_t>& Tree = Version <= 40500 ? Renumbered : Current;
    ASSERT_EQ(Exchange(S, BareWire, REQUEST_ADDEXPRFILTER,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Cursor);
                         M.PackValue<int32_t>(static_cast<int32_t>(Tree.size()));
                         M.Pack(Tree.data(), static_cast<int32_t>(Tree.size()));
                         M.PackBoolean(true);
                         M.PackBoolean(false);
                         if (Version < 41100) M.PackBoolean(false);
                         M.PackBoolean(false);
                       }),
              0);
    const int32_t Filter = BareWire.UnpackValue<int32_t>();
    ASSERT_EQ(Exchange(S, BareWire, REQUEST_ACTIVATEFILTER,
                       [&](TWireMessage& M) {
                         M.PackValue<int32_t>(Cursor);
                         PackPosition(M, Begin);
                         M.PackValue<int32_t>(Filter);
                       }),
              0);
    if (Version >= 40600) BareWire.UnpackValue<double>();
    BareWire.UnpackValue<int32_t>();
    BareWire.UnpackValue<int32_t>();
    EXPECT_EQ(BareWire.UnpackValue<int32_t>(), 3) << "the records with ID 3, 4 and 5";
    LogOut(S);
  }
}

}  // namespace
}  // namespace qorvel
