// OAuth 2.0 sign-in and fetching with tokens, against real peers on loopback: the authorization server of
// oauth_server.py (auto-consent, PKCE check, refresh grants, revocation, introspection) and Dovecot with its
// oauth2 password database behind TLS of the test CA. The browser's part is played by the test following the
// authorization page's redirect. Fetch runs are driven on the test's thread through RunCheck, and once by
// varnokd.

#include "proxy/OAuth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "FetchTestSupport.h"
#include "OAuthTestSupport.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Secrets.h"
#include "platform/Settings.h"
#include "platform/TableStore.h"
#include "proxy/ImapWatcher.h"
#include "proxy/OAuthAccounts.h"
#include "proxy/Pop3ReadThread.h"
#include "proxy/Pop3ServerModule.h"
#include "proxy/ProxyState.h"
#include "testsupport/Certificates.h"
#include "testsupport/Dovecot.h"
#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using fetchtest::MakeMail;
using fetchtest::TAccountRow;
using fetchtest::TFetchWorld;
using fetchtest::WaitUntil;
using oauthtest::FollowAsBrowser;
using oauthtest::TAuthorizationServer;
using proxy::TOAuthError;
using proxy::TOAuthFailure;
using testsupport::TDovecot;

// The loopback address of the TLS tests: the test CA's certificate names it, and port 995 there is the POP3S
// port that no other test program binds.
constexpr const char* kHost = "127.0.0.43";

// Signs in through the whole flow, the test following the authorization page as the browser would.
proxy::TOAuthTokens SignIn(const proxy::TOAuthSettings& settings) {
    proxy::TOAuthSignIn signIn(settings);
    auto browser = std::async(std::launch::async, [url = signIn.Url()] { return FollowAsBrowser(url); });
    proxy::TOAuthTokens tokens = signIn.Finish(30s);
    EXPECT_EQ(browser.get(), 200) << "the browser is shown the page of a successful sign-in";
    return tokens;
}

// The failure of a sign-in, or none.
std::optional<TOAuthFailure> SignInFailure(const proxy::TOAuthSettings& settings, std::string* text = nullptr) {
    try {
        SignIn(settings);
        return std::nullopt;
    } catch (const TOAuthError& error) {
        if (text != nullptr) *text = error.what();
        return error.Kind();
    }
}

TEST(OAuthCore, PkceIsS256OfARandomVerifier) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(proxy::PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    proxy::TPkce first = proxy::MakePkce(), second = proxy::MakePkce();
    EXPECT_EQ(first.Verifier.size(), 43u);
    EXPECT_EQ(first.Verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(first.Challenge, proxy::PkceChallenge(first.Verifier));
    EXPECT_NE(first.Verifier, second.Verifier);
}

TEST(OAuthCore, TheAuthorizationPageAsksForACodeWithPkceAndState) {
    testsupport::TTestUser user;
    // An administrator's client id serves every user who has none of their own.
    platform::TRegistry machine(platform::TRootKey::LocalMachine);
    ASSERT_TRUE(machine.OpenKey(platform::SettingsSectionPath(proxy::kOAuthSection), true));
    ASSERT_TRUE(machine.WriteString("GoogleClientId", "id of the admin"));
    ASSERT_TRUE(machine.WriteString("GoogleClientSecret", "secret of the admin"));
    const proxy::TOAuthPreset* google = proxy::FindOAuthPreset("google");
    ASSERT_NE(google, nullptr);
    EXPECT_EQ(proxy::PresetSettings(*google).ClientId, "id of the admin");
    EXPECT_EQ(proxy::PresetSettings(*google).ClientSecret, "secret of the admin");
    // The user's own wins.
    platform::TSettingsSection::ForWriting(proxy::kOAuthSection).WriteText("GoogleClientId", "id of the user");
    const proxy::TOAuthSettings settings = proxy::PresetSettings(*google);
    EXPECT_EQ(settings.ClientId, "id of the user");
    EXPECT_EQ(google->Pop3Port, 995);
    const std::string url = proxy::AuthorizationUrl(settings, "http://127.0.0.1:4711/", "the-state", "the-challenge");
    for (const char* part :
         {"https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id=id%20of%20the%20user&",
          "redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2F", "&scope=https%3A%2F%2Fmail.google.com%2F%20openid%20email",
          "&state=the-state", "&code_challenge=the-challenge&code_challenge_method=S256",
          "&access_type=offline&prompt=consent"})
        EXPECT_NE(url.find(part), std::string::npos) << part << " in " << url;
    const proxy::TOAuthPreset* microsoft = proxy::FindOAuthPreset("microsoft");
    ASSERT_NE(microsoft, nullptr);
    EXPECT_EQ(std::string(microsoft->Pop3Host), "outlook.office365.com");
    EXPECT_NE(std::string(microsoft->Scope).find("offline_access"), std::string::npos);
}

// The loopback listener takes only the provider's answer to its own sign-in.
TEST(OAuthCore, TheLoopbackListenerTakesOnlyTheAnswerToItsSignIn) {
    struct TCase {
        const char* Label;
        std::vector<std::string> Requests;  // paths with queries, sent in order
        std::optional<TOAuthFailure> Failure;
    } cases[] = {
        {"a forged state and another page are ignored",
         {"?code=forged&state=other", "favicon.ico", "?code=c1&state=S"},
         {}},
        {"consent refused", {"?error=access_denied&state=S"}, TOAuthFailure::Denied},
        {"the client unknown to the provider", {"?error=unauthorized_client&state=S"}, TOAuthFailure::InvalidClient},
        {"nothing comes back", {}, TOAuthFailure::TimedOut},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        proxy::TLoopbackRedirect redirect;
        ASSERT_TRUE(redirect.RedirectUri().starts_with("http://127.0.0.1:"));
        auto browser = std::async(std::launch::async, [&] {
            for (const std::string& request : c.Requests) FollowAsBrowser(redirect.RedirectUri() + request);
        });
        try {
            EXPECT_EQ(redirect.WaitForCode("S", c.Failure ? 2s : 30s), "c1");
            EXPECT_FALSE(c.Failure);
        } catch (const TOAuthError& error) {
            EXPECT_EQ(c.Failure, error.Kind()) << error.what();
        }
        browser.get();
    }
    // Cancelling from another thread ends the wait at once.
    proxy::TLoopbackRedirect redirect;
    auto cancel = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        redirect.Cancel();
    });
    try {
        redirect.WaitForCode("S", 60s);
        ADD_FAILURE() << "the wait ended with a code";
    } catch (const TOAuthError& error) {
        EXPECT_EQ(error.Kind(), TOAuthFailure::Cancelled);
    }
}

// Tokens go over TLS, or to this machine over plain HTTP; an address is judged by what a URL parser makes of
// it, so that user information cannot pass another host off as this one.
TEST(OAuthCore, TokensGoOnlyToHttpsOrToThisMachine) {
    struct TCase {
        const char* Url;
        bool Safe;
    } cases[] = {
        {"https://login.microsoftonline.com/common/oauth2/v2.0/token", true},
        {"HTTPS://oauth2.googleapis.com/token", true},
        {"http://127.0.0.1:8080/token", true},
        {"http://127.0.0.1/token", true},
        {"http://127.45.6.7:99/token", true},
        {"http://127.1:8080/token", true},
        {"http://localhost:8080/token", true},
        {"http://LocalHost/token", true},
        {"http://[::1]:8080/token", true},
        {"http://[0:0:0:0:0:0:0:1]/token", true},
        // User information before another host: the host is evil.example.
        {"http://localhost:@evil.example/token", false},
        {"http://127.0.0.1:x@evil.example/token", false},
        {"http://[::1]:1@evil.example/token", false},
        // User information is refused even where the host is safe: no endpoint needs it.
        {"https://user:secret@login.example/token", false},
        {"http://user@127.0.0.1/token", false},
        {"https://:@login.example/token", false},
        // Plain HTTP elsewhere, and names that only begin like this machine's.
        {"http://auth.example/token", false},
        {"http://127.0.0.1.evil.example/token", false},
        {"http://localhost.evil.example/token", false},
        {"http://128.0.0.1/token", false},
        {"http://[::2]/token", false},
        {"http://[::ffff:10.0.0.1]/token", false},
        // Not HTTP at all, or not an address.
        {"ftp://127.0.0.1/token", false},
        {"file:///etc/passwd", false},
        {"127.0.0.1/token", false},
        {"https//login.example/token", false},
        {"", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(proxy::SafeEndpoint(c.Url), c.Safe) << c.Url;
    // Every call that sends a token or a code refuses such an endpoint before it sends anything.
    proxy::TOAuthSettings evil;
    evil.AuthorizeUrl = "https://login.example/authorize";
    evil.TokenUrl = evil.RevokeUrl = "http://localhost:@evil.example/token";
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { proxy::RefreshAccessToken(evil, "rt-secret"); },
             [&] { proxy::ExchangeCode(evil, "code", "verifier", "http://127.0.0.1:1/"); },
             [&] { proxy::RevokeToken(evil, "rt-secret"); }}) {
        try {
            call();
            ADD_FAILURE() << "sent to evil.example";
        } catch (const TOAuthError& error) {
            EXPECT_EQ(error.Kind(), TOAuthFailure::Other);
            EXPECT_NE(std::string(error.what()).find("no token is sent"), std::string::npos) << error.what();
        }
    }
    // The provider's page, where the user types a password, is no less the provider's.
    evil.AuthorizeUrl = "http://127.0.0.1:x@evil.example/authorize";
    EXPECT_THROW(proxy::TOAuthSignIn{evil}, TOAuthError);
}

TEST(OAuthCore, SignInAndRefreshAgainstTheAuthorizationServer) {
    TAuthorizationServer server;
    proxy::TOAuthTokens tokens = SignIn(server.Settings());
    EXPECT_FALSE(tokens.AccessToken.empty());
    EXPECT_FALSE(tokens.RefreshToken.empty());
    EXPECT_EQ(tokens.ExpiresIn, 3600s);
    EXPECT_EQ(tokens.AccountName, TAuthorizationServer::kEmail);
    EXPECT_EQ(server.Stats()["code_grants"], 1);

    // A refresh without rotation keeps the refresh token; with rotation the new one replaces it.
    proxy::TOAuthTokens refreshed = proxy::RefreshAccessToken(server.Settings(), tokens.RefreshToken);
    EXPECT_NE(refreshed.AccessToken, tokens.AccessToken);
    EXPECT_TRUE(refreshed.RefreshToken.empty());
    server.Set("rotate", "1");
    refreshed = proxy::RefreshAccessToken(server.Settings(), tokens.RefreshToken);
    ASSERT_FALSE(refreshed.RefreshToken.empty());
    EXPECT_NE(refreshed.RefreshToken, tokens.RefreshToken);
    struct TCase {
        const char* Label;
        std::string RefreshToken, ClientId;
        TOAuthFailure Failure;
    } refusals[] = {
        {"the rotated-away refresh token", tokens.RefreshToken, TAuthorizationServer::kClientId,
         TOAuthFailure::InvalidGrant},
        {"a client id the provider does not know", refreshed.RefreshToken, "wrong-client",
         TOAuthFailure::InvalidClient},
    };
    for (const TCase& c : refusals) {
        SCOPED_TRACE(c.Label);
        try {
            proxy::RefreshAccessToken(server.Settings(c.ClientId), c.RefreshToken);
            ADD_FAILURE() << "refreshed";
        } catch (const TOAuthError& error) {
            EXPECT_EQ(error.Kind(), c.Failure);
            EXPECT_EQ(std::string(error.what()).find(c.RefreshToken), std::string::npos) << "no token in a message";
        }
    }
    // Revoked, the refresh token gives nothing more.
    proxy::RevokeToken(server.Settings(), refreshed.RefreshToken);
    EXPECT_THROW(proxy::RefreshAccessToken(server.Settings(), refreshed.RefreshToken), TOAuthError);
}

TEST(OAuthCore, EveryFailedSignInHasItsClearReason) {
    TAuthorizationServer server;
    std::string text;
    EXPECT_EQ(SignInFailure(server.Settings("wrong-client"), &text), TOAuthFailure::InvalidClient);
    EXPECT_NE(text.find("client id"), std::string::npos) << text;
    server.Set("give_refresh", "0");
    EXPECT_EQ(SignInFailure(server.Settings(), &text), TOAuthFailure::NoRefreshToken);
    EXPECT_NE(text.find("no refresh token"), std::string::npos) << text;
    server.Set("give_refresh", "1");
    server.Set("consent", "0");
    proxy::TOAuthSignIn denied(server.Settings());
    auto browser = std::async(std::launch::async, [url = denied.Url()] { return FollowAsBrowser(url); });
    try {
        denied.Finish(30s);
        ADD_FAILURE() << "signed in without consent";
    } catch (const TOAuthError& error) {
        EXPECT_EQ(error.Kind(), TOAuthFailure::Denied);
        EXPECT_NE(std::string(error.what()).find("denied"), std::string::npos) << error.what();
    }
    browser.get();
    // A token endpoint that is neither HTTPS nor on this machine never gets a code or a refresh token.
    proxy::TOAuthSettings plain = server.Settings();
    plain.TokenUrl = "http://auth.example/token";
    try {
        proxy::RefreshAccessToken(plain, "rt-secret");
        ADD_FAILURE() << "sent over plain HTTP";
    } catch (const TOAuthError& error) {
        EXPECT_EQ(error.Kind(), TOAuthFailure::Other);
        EXPECT_NE(std::string(error.what()).find("https://"), std::string::npos) << error.what();
    }
}

// A world with the authorization server, the test CA and an account whose fetch thread the test runs by hand.
class OAuthFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TDovecot::Available()) GTEST_SKIP() << "Dovecot is not installed";
        proxy::CurrentUserId = 1;
    }
    // Dovecot on kHost with TLS (STLS on its port, POP3S on 995 when `pop3s`), taking tokens with `mechanisms`
    // (none: passwords only).
    std::unique_ptr<TDovecot> StartDovecot(const std::string& mechanisms, bool tls = true, bool pop3s = false,
                                           bool imap = false) {
        TDovecot::TOptions options;
        options.Imap = imap;
        options.Address = kHost;
        if (tls) {
            options.CertFile = FCertificates.CertFile();
            options.KeyFile = FCertificates.KeyFile();
        }
        options.TlsPort = pop3s ? proxy::kPop3sPort : 0;
        options.IntrospectionPort = mechanisms.empty() ? 0 : FServer.Port();
        options.OAuthMechanisms = mechanisms;
        return std::make_unique<TDovecot>(options);
    }
    // An account of `port` signed in through the flow, and its fetch thread.
    proxy::TPop3ReadThread& SignedInAccount(uint16_t port) {
        FThread.reset();
        FModule.reset();
        TAccountRow row;
        row.Host = kHost;
        row.Port = port;
        row.Password = "";
        FAccountId = FWorld.AddAccount(row);
        proxy::TOAuthAccount account;
        account.Settings = FServer.Settings();
        proxy::TOAuthTokens tokens = SignIn(account.Settings);
        account.RefreshToken = tokens.RefreshToken;
        account.SignedInAs = tokens.AccountName;
        FModule = std::make_unique<proxy::TdmPop3Server>();
        {
            std::scoped_lock lock(FModule->DatabaseLock);
            proxy::SaveOAuthAccount(FModule->Database(), FAccountId, account, true);
        }
        FThread = std::make_unique<proxy::TPop3ReadThread>(*FModule, platform::SystemClock());
        FThread->AccountId = FAccountId;
        FThread->Host = kHost;
        FThread->Port = port;
        FThread->UserName = TDovecot::kUser;
        FThread->TimeoutSeconds = 10;
        FThread->SpamAction = proxy::hsLocalDelete;
        return *FThread;
    }
    proxy::TOAuthAccount StoredSignIn() {
        std::scoped_lock lock(FModule->DatabaseLock);
        return proxy::ReadOAuthAccount(FModule->Database(), FAccountId).value();
    }
    // The mechanism of each login that Dovecot logged, in order.
    static std::vector<std::string> LoginMethods(const TDovecot& dovecot) {
        std::vector<std::string> methods;
        const std::string log = dovecot.Log();
        for (std::size_t at = log.find("Login: user=<testuser>"); at != std::string::npos;
             at = log.find("Login: user=<testuser>", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            std::size_t method = line.find("method=");
            methods.push_back(line.substr(method + 7, line.find(',', method) - method - 7) +
                              (line.find(", TLS") != std::string::npos ? " TLS" : ""));
        }
        return methods;
    }
    // Searches every file of the user's folders (settings, data folder, mail tables), the install folder and
    // `more` for the tokens the server gave, in clear.
    void ExpectNoTokenInFiles(const std::vector<std::string>& more = {}) {
        const std::vector<std::string> tokens = FServer.IssuedTokens();
        ASSERT_FALSE(tokens.empty());
        std::vector<std::string> files = more;
        for (const std::string& root : {FWorld.User().Root(), FWorld.InstallDirectory()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                if (entry.is_regular_file()) files.push_back(entry.path().string());
        ASSERT_GT(files.size(), 3u);
        for (const std::string& file : files) {
            const std::string content = testsupport::ReadFile(file);
            for (const std::string& token : tokens)
                EXPECT_EQ(content.find(token), std::string::npos) << "a token in clear in " << file;
        }
    }

    testsupport::TTestCertificates FCertificates{{std::string("IP:") + kHost}};
    testsupport::TScopedEnv FTrust{"SSL_CERT_FILE", FCertificates.CaFile().c_str()};
    TAuthorizationServer FServer;
    TFetchWorld FWorld;
    std::unique_ptr<proxy::TdmPop3Server> FModule;
    std::unique_ptr<proxy::TPop3ReadThread> FThread;
    int32_t FAccountId = 0;
    fetchtest::TBeepRecorder FBeeps;
};

TEST_F(OAuthFetchTest, EachMechanismFromCapaOverStlsAndPop3s) {
    struct TCase {
        const char* Label;
        const char* Mechanisms;
        bool Pop3s;
        const char* Chosen;
    } cases[] = {
        {"XOAUTH2 alone, over STLS", "xoauth2", false, "XOAUTH2"},
        {"OAUTHBEARER alone, over STLS", "oauthbearer", false, "OAUTHBEARER"},
        {"both, over POP3S on port 995: OAUTHBEARER", "xoauth2 oauthbearer", true, "OAUTHBEARER"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        std::unique_ptr<testsupport::TFixedPortLock> portLock;
        if (c.Pop3s) {
            portLock = std::make_unique<testsupport::TFixedPortLock>();
            if (!testsupport::CanBindTcp(kHost, proxy::kPop3sPort)) {
                std::cerr << "port 995 cannot be bound (it needs root): POP3S with a token was not tried\n";
                continue;
            }
        }
        std::unique_ptr<TDovecot> dovecot = StartDovecot(c.Mechanisms, true, c.Pop3s);
        const std::string mail = MakeMail("a@good.example", std::string("Token ") + c.Chosen, c.Label);
        dovecot->AddMessage(mail);
        const std::size_t before = FWorld.StoredMessages().size();
        proxy::TPop3ReadThread& thread = SignedInAccount(c.Pop3s ? proxy::kPop3sPort : dovecot->Port());
        thread.RunCheck();
        EXPECT_EQ(FBeeps.Take(), std::vector<std::string>{});
        std::vector<fetchtest::TStoredMessage> stored = FWorld.StoredMessages();
        ASSERT_EQ(stored.size(), before + 1);
        EXPECT_EQ(stored.back().Data, mail);
        EXPECT_TRUE(dovecot->Messages().empty());
        EXPECT_EQ(thread.Pop3Client->TokenMechanism(), c.Chosen);
        EXPECT_EQ(LoginMethods(*dovecot), std::vector<std::string>{std::string(c.Chosen) + " TLS"});
    }
    ExpectNoTokenInFiles();
}

TEST_F(OAuthFetchTest, TheAccessTokenIsRenewedWithoutTheUser) {
    std::unique_ptr<TDovecot> dovecot = StartDovecot("xoauth2 oauthbearer");
    proxy::TPop3ReadThread& thread = SignedInAccount(dovecot->Port());
    const std::string signedInWith = StoredSignIn().RefreshToken;
    struct TStep {
        const char* Label;
        std::function<void()> Before;
        int Refreshes;  // the refresh grants so far, after the run
        int Refused;    // the access tokens that Dovecot found inactive so far
    } steps[] = {
        {"the first run takes an access token", [] {}, 1, 0},
        {"a token of an hour serves the next run", [] {}, 1, 0},
        {"a token taken back before its time is renewed once",
         [&] {
             FServer.Set("expires_in", "60");
             FServer.ExpireAccessTokens();
         },
         2, 1},
        {"a token that expires within minutes is renewed before the run", [] {}, 3, 1},
        {"a rotated refresh token is kept", [&] { FServer.Set("rotate", "1"); }, 4, 1},
        {"and the new one serves the next renewal", [] {}, 5, 1},
    };
    int n = 0;
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Label);
        step.Before();
        const std::string run = std::to_string(++n);
        const std::string mail = MakeMail("a@good.example", "Run " + run, run);
        dovecot->AddMessage(mail);
        thread.RunCheck();
        EXPECT_EQ(FBeeps.Take(), std::vector<std::string>{});
        std::vector<fetchtest::TStoredMessage> stored = FWorld.StoredMessages();
        ASSERT_EQ(stored.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(stored.back().Data, mail);
        EXPECT_TRUE(dovecot->Messages().empty());
        std::map<std::string, int> stats = FServer.Stats();
        EXPECT_EQ(stats["refresh_grants"], step.Refreshes);
        EXPECT_EQ(stats["introspections"] - stats["active"], step.Refused);
    }
    EXPECT_EQ(FServer.Stats()["refused_refresh"], 0);
    // Rotated twice: the stored refresh token is the newest, encrypted.
    const std::string stored = StoredSignIn().RefreshToken;
    EXPECT_NE(stored, signedInWith);
    EXPECT_TRUE(stored.starts_with("rt-"));
    ExpectNoTokenInFiles();
}

// An IMAP account's watch signs in with the same tokens: taken with the refresh token, and renewed once when
// the server refuses one before its time.
TEST_F(OAuthFetchTest, AnImapWatchSignsInWithTheAccountsToken) {
    if (access("/usr/lib/dovecot/imap", X_OK) != 0) GTEST_SKIP() << "Dovecot IMAP is not installed";
    std::unique_ptr<TDovecot> dovecot = StartDovecot("xoauth2 oauthbearer", true, false, true);
    SignedInAccount(dovecot->Port());
    FWorld.BlockSender("offers@junk.example");
    proxy::TImapWatcher watcher(*FModule, platform::SystemClock());
    watcher.AccountId = FAccountId;
    watcher.Host = kHost;
    watcher.Port = dovecot->Port();
    watcher.UserName = TDovecot::kUser;
    watcher.TimeoutSeconds = 10;
    watcher.CheckOnce();
    EXPECT_EQ(FServer.Stats()["refresh_grants"], 1);

    FServer.ExpireAccessTokens();
    dovecot->AddMessage(MakeMail("offers@junk.example", "Cheap pills", "pills"));
    watcher.CheckOnce();
    std::map<std::string, int> stats = FServer.Stats();
    EXPECT_EQ(stats["refresh_grants"], 2);
    EXPECT_EQ(stats["introspections"] - stats["active"], 1);
    EXPECT_TRUE(dovecot->Stored().empty());
    EXPECT_EQ(dovecot->Stored("Junk").size(), 1u);
    EXPECT_EQ(LoginMethods(*dovecot), (std::vector<std::string>{"OAUTHBEARER TLS", "OAUTHBEARER TLS"}));
    ExpectNoTokenInFiles();
}

TEST_F(OAuthFetchTest, ARevokedSignInEndsTheRunWithItsClearLineAndDeletesNothing) {
    std::unique_ptr<TDovecot> dovecot = StartDovecot("xoauth2 oauthbearer");
    proxy::TPop3ReadThread& thread = SignedInAccount(dovecot->Port());
    dovecot->AddMessage(MakeMail("a@good.example", "Before", "before"));
    thread.RunCheck();
    ASSERT_EQ(FBeeps.Take(), std::vector<std::string>{});
    ASSERT_EQ(FWorld.StoredMessages().size(), 1u);

    // The user revoked Varnok's access at the provider: the refresh token and its access tokens are dead.
    FServer.Revoke(StoredSignIn().RefreshToken);
    const std::vector<std::string> waiting = {MakeMail("b@good.example", "Kept 1", "k1"),
                                              MakeMail("c@good.example", "Kept 2", "k2")};
    for (const std::string& mail : waiting) dovecot->AddMessage(mail);
    const std::string line = std::string("sign-in for ") + TAuthorizationServer::kEmail +
                             " has expired: sign in again in the account dialog";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        thread.RunCheck();
        std::vector<std::string> beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), 1u);
        EXPECT_NE(beeps[0].find(line), std::string::npos) << beeps[0];
        EXPECT_NE(proxy::FetchFailures.Of(FAccountId).find(line), std::string::npos);
        EXPECT_EQ(dovecot->Messages(), waiting) << "nothing is deleted upstream";
        EXPECT_EQ(FWorld.StoredMessages().size(), 1u);
    }
    EXPECT_EQ(FServer.Stats()["refused_refresh"], 2);
    ExpectNoTokenInFiles();
}

TEST_F(OAuthFetchTest, NoTokenGoesToAServerWithoutTlsOrWithoutEitherMechanism) {
    struct TCase {
        const char* Label;
        const char* Mechanisms;
        bool Tls;
        const char* Line;
    } cases[] = {
        {"TLS, but SASL offers only PLAIN", "", true,
         "the server offers neither XOAUTH2 nor OAUTHBEARER (its SASL list: PLAIN)"},
        {"both mechanisms, but no TLS", "xoauth2 oauthbearer", false, "the server offers no TLS"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Label);
        std::unique_ptr<TDovecot> dovecot = StartDovecot(c.Mechanisms, c.Tls);
        const std::string mail = MakeMail("a@good.example", "Stays", "stays");
        dovecot->AddMessage(mail);
        const int introspections = FServer.Stats()["introspections"];
        SignedInAccount(dovecot->Port()).RunCheck();
        std::vector<std::string> beeps = FBeeps.Take();
        ASSERT_EQ(beeps.size(), 1u);
        EXPECT_NE(beeps[0].find(c.Line), std::string::npos) << beeps[0];
        EXPECT_EQ(dovecot->Messages(), std::vector<std::string>{mail});
        EXPECT_EQ(FServer.Stats()["introspections"], introspections) << "the server never saw a token";
        EXPECT_EQ(LoginMethods(*dovecot), std::vector<std::string>{}) << "not even a password was tried";
    }
}

// varnokd fetches a signed-in account like any other, and leaves no token in clear in its files or its lines.
TEST_F(OAuthFetchTest, VarnokdFetchesASignedInAccount) {
    std::unique_ptr<TDovecot> dovecot = StartDovecot("xoauth2");
    const std::string mail = MakeMail("a@good.example", "Through varnokd", "varnokd");
    dovecot->AddMessage(mail);
    SignedInAccount(dovecot->Port());
    {
        platform::TDatabase db(FWorld.MailDirectory(), platform::kMailDatabaseFileName);
        SQLite::Statement startUp = db.Prepare("update accounts set ChkOnStartUp=1 where ID=:ID");
        startUp.bind(":ID", FAccountId);
        startUp.exec();
    }
    FThread.reset();
    FModule.reset();
    FWorld.SetPop3Setting("ServerPort", std::to_string(testsupport::FreePort()));
    testsupport::TTempDir logs;
    const std::string stderrFile = logs.File("varnokd.err");
    const std::string program = testsupport::BuildBinDir() + "varnokd";
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(err, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool fetched = WaitUntil([&] { return !FWorld.StoredMessages().empty(); });
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(fetched) << testsupport::ReadFile(stderrFile);
    EXPECT_EQ(FWorld.StoredMessages()[0].Data, mail);
    EXPECT_TRUE(WaitUntil([&] { return dovecot->Messages().empty(); }, 10s));
    EXPECT_EQ(LoginMethods(*dovecot), std::vector<std::string>{"XOAUTH2 TLS"});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testsupport::ReadFile(stderrFile);
    ExpectNoTokenInFiles({stderrFile});
}

}  // namespace
