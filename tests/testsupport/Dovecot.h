#pragma once
// A real upstream POP3 or IMAP server for tests: Dovecot, started in a private folder on a loopback address
// with one user ("testuser" / "testpass") and a Maildir, stopped at the end of the scope.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/Peers.h"
#include "testsupport/TestSupport.h"

namespace testsupport {

class TDovecot {
public:
    static constexpr const char* kUser = "testuser";
    static constexpr const char* kPassword = "testpass";

    struct TOptions {
        std::string Address = "127.0.0.1";
        uint16_t Port = 0;  // 0: a free port
        // IMAP instead of POP3, with the folders of a usual account: INBOX, and Junk, Trash, Sent, Drafts and
        // Archive with their special use (RFC 6154).
        bool Imap = false;
        // IMAP: the capabilities announced after login instead of Dovecot's own (to hide MOVE, say); empty for
        // Dovecot's.
        std::string ImapCapability;
        // With a certificate and key (PEM files), TLS is offered: STLS (STARTTLS) on Port, POP3S (IMAPS) on
        // TlsPort.
        std::string CertFile, KeyFile;
        uint16_t TlsPort = 0;
        // With an introspection port, OAuth 2.0 access tokens log in too (the oauth2 password database, which
        // asks http://127.0.0.1:PORT/introspect about each token) with these SASL mechanisms ("xoauth2",
        // "oauthbearer" or both).
        uint16_t IntrospectionPort = 0;
        std::string OAuthMechanisms = "xoauth2 oauthbearer";
    };

    // True when Dovecot is installed.
    static bool Available();

    explicit TDovecot(TOptions options);
    TDovecot() : TDovecot(TOptions{}) {}
    ~TDovecot();
    TDovecot(const TDovecot&) = delete;
    TDovecot& operator=(const TDovecot&) = delete;

    // A message in a folder of the Maildir, and its flags as the Maildir's file name keeps them ("S" for \Seen,
    // "T" for \Deleted, "a" to "z" for keywords).
    struct TStoredMessage {
        std::string Text;
        std::string Flags;
    };

    uint16_t Port() const { return FOptions.Port; }
    // Delivers one message (LF or CRLF line ends) into a folder of the user's Maildir ("" for INBOX, else an
    // IMAP folder's name) as a delivery agent does, whole at once; the order of adding is the order of the POP3
    // message numbers and IMAP UIDs.
    void AddMessage(const std::string& message, const std::string& folder = "");
    // The messages still in the Maildir's INBOX, in the order they were added.
    std::vector<std::string> Messages() const;
    // The messages of a folder ("" for INBOX), in the order of their file names (the order of arrival).
    std::vector<TStoredMessage> Stored(const std::string& folder = "") const;
    // Gives a folder ("" for INBOX) a new UIDVALIDITY, as a server that rebuilt its index does: Dovecot is stopped,
    // forgets the folder's UIDs and starts again. The messages stay.
    void ForgetUids(const std::string& folder = "");
    // What Dovecot has logged so far (logins among others).
    std::string Log() const;

private:
    // Starts Dovecot and waits until it listens.
    void Start();
    std::string MaildirPath(const std::string& folder = "") const;

    TTempDir FDir;
    TOptions FOptions;
    std::unique_ptr<TChildProcess> FProcess;
    int FAdded = 0;
};

// A TCP port that nothing listens on at the moment of asking.
uint16_t FreePort(const std::string& address = "127.0.0.1");
// Waits up to `timeoutMs` until something accepts connections on address:port.
bool WaitForPort(const std::string& address, uint16_t port, int timeoutMs);

}  // namespace testsupport
