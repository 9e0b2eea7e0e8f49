// Failed logins: the limiter's per-address state on its own clock, the
// secret comparison, the address form the patterns see, and the limits as a
// real server applies them on both ports.
#include "barelogin.h"
#include "mainrequestfixture.h"
#include "server/loginlimiter.h"

namespace qorvel {
namespace {

using namespace servertest;
using namespace std::chrono_literals;
using TClock = TLoginLimiter::TClock;

// With the delay at 100 ms and the cap at 700 ms, each further failure doubles the wait until the
// cap holds it. The time is passed into the calls, so the test never sleeps.
TEST(LoginLimiterTest, FailuresGrowTheDelayUpToItsCapAndALoginClearsThem) {
  TLoginLimits L;
  L.LoginDelayMs = 100;
  L.MaxLoginDelayMs = 700;
  // Zero switches the lockout off. Five failures in a row therefore still give LockedOut false,
  // and only the delay is under test.
  L.LoginLockoutFailures = 0;
  TLoginLimiter Limiter(L);
  const TClock::time_point T0{};
  EXPECT_EQ(Limiter.Attempt("10.0.0.1", T0).DelayMs, 0) << "a first attempt never waits";
  // One failure gives 100, two 200, three 400. The fourth would give 800 but is cut to the cap of
  // 700, and the fifth stays there.
  for (int64_t Expected : {100, 200, 400, 700, 700}) {
    Limiter.Failed("10.0.0.1", T0);
    const TLoginLimiter::TVerdict V = Limiter.Attempt("10.0.0.1", T0);
    EXPECT_FALSE(V.LockedOut);
    EXPECT_EQ(V.DelayMs, Expected);
  }
  // Attempt was asked six times for this address and Failed was called five times. A count of 5
  // shows that asking for a verdict is not itself counted as a failure.
  EXPECT_EQ(Limiter.Failures("10.0.0.1", T0), 5);
  EXPECT_EQ(Limiter.Attempt("10.0.0.2", T0).DelayMs, 0) << "another address is not affected";
  EXPECT_EQ(Limiter.Attempt("::ffff:10.0.0.1", T0).DelayMs, 700) << "the mapped form is the same address";
  // Success drops the whole count rather than one step of it, so the next verdict has no delay at
  // all.
  Limiter.Succeeded("10.0.0.1");
  EXPECT_EQ(Limiter.Failures("10.0.0.1", T0), 0);
  EXPECT_EQ(Limiter.Attempt("10.0.0.1", T0).DelayMs, 0);
}

TEST(LoginLimiterTest, LockoutRefusesTheAddressUntilItExpires) {
  TLoginLimits L;
  L.LoginLockoutFailures = 3;
  L.LoginLockoutSeconds = 60;
  TLoginLimiter Limiter(L);
  const TClock::time_point T0{};
  // Two failures stay one short of the threshold of three. The third, below, starts the lockout at
  // T0.
  for (int I = 0; I < 2; ++I) Limiter.Failed("10.0.0.1", T0);
  EXPECT_FALSE(Limiter.Attempt("10.0.0.1", T0).LockedOut);
  Limiter.Failed("10.0.0.1", T0);
  EXPECT_TRUE(Limiter.Attempt("10.0.0.1", T0).LockedOut);
  EXPECT_TRUE(Limiter.Attempt("10.0.0.1", T0 + 59s).LockedOut);
  // Attempts refused meanwhile do not stretch it.
  Limiter.Failed("10.0.0.1", T0 + 30s);
  EXPECT_FALSE(Limiter.Attempt("10.0.0.2", T0 + 30s).LockedOut);
  // The lockout runs from T0 up to, but not including, T0 + 60s. Had the failure at T0 + 30s
  // extended it, the address would still be locked until T0 + 90s.
  const TLoginLimiter::TVerdict After = Limiter.Attempt("10.0.0.1", T0 + 60s);
  EXPECT_FALSE(After.LockedOut);
  // A zero delay shows that the old count went with the lockout, and that the failure reported
  // during it left nothing behind.
  EXPECT_EQ(After.DelayMs, 0) << "the address starts afresh";
}

TEST(LoginLimiterTest, QuietAddressesAreForgottenAndTheTableStaysBounded) {
  TLoginLimits L;
  L.LoginForgetSeconds = 100;
  L.MaxLoginAddresses = 3;
  L.LoginLockoutFailures = 0;
  TLoginLimiter Limiter(L);
  const TClock::time_point T0{};
  Limiter.Failed("10.0.0.1", T0);
  // The count lasts while less than LoginForgetSeconds has passed since the failure: it is still
  // there at 99 seconds and gone at exactly 100.
  EXPECT_EQ(Limiter.Failures("10.0.0.1", T0 + 99s), 1);
  EXPECT_EQ(Limiter.Failures("10.0.0.1", T0 + 100s), 0);
  // Four addresses in a table of three: the stalest goes.
  for (int I = 1; I <= 4; ++I) Limiter.Failed("10.0.1." + std::to_string(I), T0 + std::chrono::seconds(I));
  // At T0 + 5s none of these four is old enough to be forgotten, so the zero can only come from
  // the limit of three entries. The address that failed at T0 + 1s is the oldest of them and makes
  // room for the one of T0 + 4s.
  EXPECT_EQ(Limiter.Failures("10.0.1.1", T0 + 5s), 0);
  for (int I = 2; I <= 4; ++I) EXPECT_EQ(Limiter.Failures("10.0.1." + std::to_string(I), T0 + 5s), 1);
}

TEST(LoginLimiterTest, SecretsCompareByEveryByte) {
  struct TCase {
    // These are std::string and not C strings because some cases hold a zero byte. Compared as C
    // strings, "a\0b" and "a\0c" would both end after the "a" and look equal.
    std::string A, B;
    bool Same;
  } Cases[] = {{"", "", true},          {"secret", "secret", true}, {"secret", "secreT", false},
               {"secret", "secre", false}, {"", "x", false},       {std::string("a\0b", 3), std::string("a\0c", 3), false},
               {"secret", std::string("secret\0", 7), false}};
  for (const TCase& C : Cases) {
    // Both orders are tried so that the shorter secret stands once on each side. A comparison that
    // ran over the length of one side only would accept "secre" against "secret" in one of them.
    EXPECT_EQ(SameSecret(C.A, C.B), C.Same) << C.A << " / " << C.B;
    EXPECT_EQ(SameSecret(C.B, C.A), C.Same) << C.B << " / " << C.A;
  }
}

// The configuration keeps its file in the test's scratch folder.
class AddressPatternTest : public TConfigTest {};

TEST_F(AddressPatternTest, MappedAddressesMeetThePatternsOfTheirIPv4Form) {
  struct TCase {
    const char* Address;
    const char* Normal;
  } Forms[] = {{"192.168.1.7", "192.168.1.7"},       {"::ffff:192.168.1.7", "192.168.1.7"},
               {"::FFFF:192.168.1.7", "192.168.1.7"}, {"0:0:0:0:0:ffff:c0a8:107", "192.168.1.7"},
               {"[::ffff:192.168.1.7]", "192.168.1.7"}, {"::1", "::1"},
               {"fe80::ffff:192.168.1.7", "fe80::ffff:192.168.1.7"}, {"not an address", "not an address"}};
  // The hexadecimal groups c0a8:107 are the bytes 192, 168, 1 and 7, hence the same IPv4 address.
  // The fe80 form keeps its text because a mapped address has only zero bits before its ffff
  // group.
  for (const TCase& F : Forms) EXPECT_EQ(NormalizeIPAddress(F.Address), F.Normal) << F.Address;

  auto Config = Make();
  struct TMatch {
    std::vector<std::string> Authorized, Blocked;
    const char* Address;
    bool Allowed;
  } Matches[] = {
      {{"*"}, {"192.168.1.*"}, "::ffff:192.168.1.7", false},
      {{"*"}, {"192.168.1.*"}, "0:0:0:0:0:ffff:c0a8:107", false},
      {{"*"}, {"192.168.1.*"}, "::ffff:192.168.2.7", true},
      {{"10.*"}, {}, "::ffff:10.1.2.3", true},
      {{"10.*"}, {}, "::ffff:11.1.2.3", false},
      {{"10.*"}, {}, "10.1.2.3", true},
      {{"*"}, {"127.0.0.1"}, "[::ffff:127.0.0.1]", false},
  };
  for (const TMatch& M : Matches) {
    // Each row replaces both pattern lists while the other settings stay the same. A blocked
    // pattern wins over an authorized "*", and an address that matches no authorized pattern is
    // refused even with nothing blocked.
    Config->ModifyServer(false, 100, 300, 30, 43200, 64, "", M.Authorized, M.Blocked);
    EXPECT_EQ(Config->CheckIPAddress(M.Address), M.Allowed) << M.Address;
  }
}

class LoginLimitsTest : public ServerThreadTest {
protected:
  // The same server again with other limits (on a new port).
  void Restart(const TLoginLimits& Limits) {
    // The clients go first because they are connected to the server about to be destroyed. Options
    // and settings are copied into locals before the reset, since nothing can be read from the
    // server after it. "bob" is not added again: he comes back through the configuration file
    // named in the settings.
    Clients.clear();
    TServerOptions O = Server->Options();
    O.LoginLimits = Limits;
    const TDataServerSettings S = Server->Settings();
    Server.reset();
    Server = std::make_unique<TQorvelDataServer>(S, O);
    Server->StartMainServer();
  }
  // Waits of one or two milliseconds keep repeated failures fast. The lockout settings keep their
  // defaults unless a test changes them.
  static TLoginLimits Quick() {
    TLoginLimits L;
    L.LoginDelayMs = 1;
    L.MaxLoginDelayMs = 2;
    return L;
  }
  uint16_t BareLogin(TDataSocket& Socket, const std::string& User, const std::string& Password) {
    // The block is made with the password "traffic", the same one the fixture gives the server as
    // its encryption password.
    const std::vector<uint8_t> Block = LoginBlock(User, Password, "traffic");
    return Exchange(Socket, BareWire, REQUEST_LOGIN, [&](TWireMessage& M) {
      M.PackValue<int32_t>(static_cast<int32_t>(Block.size()));
      M.Pack(Block.data(), static_cast<int32_t>(Block.size()));
    });
  }
};

TEST_F(LoginLimitsTest, FailuresAreKeptPerAddressAndARightLoginClearsThem) {
  TLoginLimiter& Limiter = Server->LoginLimiter();
  for (int32_t Failures = 1; Failures <= 2; ++Failures) {
    TDataSession& C = NewClient("wrong");
    C.Connect();
    // The 1 is what EngineCode returns for EAbort, which is how a refused login ends in a session.
    // It is not an engine error code.
    EXPECT_EQ(EngineCode([&] { C.Login(); }), 1);
    EXPECT_EQ(Limiter.Failures("127.0.0.1"), Failures);
  }
  const int64_t Delay = Limiter.Attempt("127.0.0.1").DelayMs;
  EXPECT_GT(Delay, Limiter.Limits().LoginDelayMs) << "the second failure made the wait longer";
  EXPECT_EQ(Limiter.Failures("127.0.0.2"), 0);
  TDataSession& C = NewClient();
  C.Connect();
  EXPECT_NO_THROW(C.Login()) << "the right password still gets in, after the wait";
  EXPECT_EQ(Limiter.Failures("127.0.0.1"), 0);
}

TEST_F(LoginLimitsTest, ALockedOutAddressIsRefusedEvenTheRightPasswordUntilTheLockoutEnds) {
  TLoginLimits L = Quick();
  L.LoginLockoutFailures = 2;
  // The server uses its own clock here, so the test has to wait the lockout out. One second keeps
  // that short, and the sleep of 1100 ms below passes it with a margin.
  L.LoginLockoutSeconds = 1;
  Restart(L);
  // Another address locked out changes nothing for this one.
  for (int I = 0; I < 2; ++I) Server->LoginLimiter().Failed("10.9.9.9");
  ASSERT_TRUE(Server->LoginLimiter().Attempt("10.9.9.9").LockedOut);
  {
    TDataSession& C = NewClient();
    C.Connect();
    EXPECT_NO_THROW(C.Login());
    C.Logout();
  }
  for (int I = 0; I < 2; ++I) {
    TDataSession& C = NewClient("wrong");
    C.Connect();
    EXPECT_EQ(EngineCode([&] { C.Login(); }), 1);
  }
  TDataSession& Locked = NewClient();
  Locked.Connect();
  // A wrong password would also give 1, so the code alone does not prove a lockout. The log line
  // checked next tells the two apart.
  EXPECT_EQ(EngineCode([&] { Locked.Login(); }), 1) << "locked out: the right password is refused";
  EXPECT_TRUE(Logged("Login refused, too many failed logins from this address"));
  std::this_thread::sleep_for(1100ms);
  TDataSession& C = NewClient();
  C.Connect();
  EXPECT_NO_THROW(C.Login()) << "the lockout has ended";
}

TEST_F(LoginLimitsTest, AConnectionEndsAfterItsThirdFailedLogin) {
  Restart(Quick());
  TDataSocket& S = BareSocket();
  ASSERT_EQ(Exchange(S, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }), 0);
  // The three failures must share one connection, because the limit tested here belongs to the
  // connection and not to the address.
  for (int I = 0; I < 3; ++I) EXPECT_EQ(BareLogin(S, "bob", "wrong"), QORVEL_REMOTEINVLOGIN) << I;
  EXPECT_EQ(BareLogin(S, "bob", "secret"), 0xFFFF) << "the fourth attempt finds the connection closed";
  // A fresh connection may still log in.
  TDataSocket& T = BareSocket();
  // The call to BareSocket destroyed the first socket, so S must not be used from here on. The new
  // connection needs its own handshake before a login. It comes from the same address, so this
  // test also relies on the default lockout not starting at three failures.
  ASSERT_EQ(Exchange(T, BareWire, REQUEST_CONNECTPARAMS, [](TWireMessage& M) { PackHandshake(M); }), 0);
  EXPECT_EQ(BareLogin(T, "bob", "secret"), 0);
}

TEST_F(LoginLimitsTest, TheAdministrationPortCountsForTheSameAddress) {
  Server->StartAdminServer();
  TDataSession& A = NewClient("wrong", true);
  A.SetUserName("Admin");
  // NewClient has set the main port, so it is replaced before Connect. The administration server
  // must already be running for its port to be known.
  A.FPort = Server->AdminPort();
  A.Connect();
  EXPECT_EQ(EngineCode([&] { A.Login(); }), 1);
  EXPECT_EQ(Server->LoginLimiter().Failures("127.0.0.1"), 1);
  TDataSession& C = NewClient();
  C.Connect();
  EXPECT_NO_THROW(C.Login());
  // The failure came in on the administration port and the login on the main port. That the login
  // clears it shows both ports use one limiter.
  EXPECT_EQ(Server->LoginLimiter().Failures("127.0.0.1"), 0);
}

}  // namespace
}  // namespace qorvel
