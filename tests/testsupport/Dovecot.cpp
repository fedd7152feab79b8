/*
 * Runs a throwaway Dovecot POP3 or IMAP server for tests. The constructor picks a port and writes
 * a password file, an optional OAuth 2.0 introspection file and dovecot.conf into a temporary
 * folder. It then creates the user's Maildir and starts Dovecot in the foreground as a
 * TChildProcess, returning only once the port accepts connections. Tests put messages straight
 * into the Maildir with AddMessage and read what remains with Stored or Messages, working through
 * the files instead of the protocol. ForgetUids stops the server, deletes a folder's UID list and
 * index files, then starts it again. When running as root, the mail files are handed to
 * nobody/nogroup.
 */
#include "testsupport/Dovecot.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/Paths.h"

namespace testsupport {

namespace {

// Available checks that this path is executable, and Start runs it.
constexpr const char* kDovecotBinary = "/usr/sbin/dovecot";
// The user that Dovecot runs mail access as, when the tests run as root.
constexpr uid_t kNobody = 65534;
// Numeric ids used with chown; the config names the same user and group as nobody and nogroup.
constexpr gid_t kNogroup = 65534;

// Fills `where` with address:port and returns a new TCP socket, or -1 if none could be made.
int Socket(const std::string& address, uint16_t port, sockaddr_in& where) {
    where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

// Dovecot reads the mail as nobody: a file it could not read would fail a login later, far from the cause.
void GiveToNobody(const std::string& path) {
    if (chown(path.c_str(), kNobody, kNogroup) != 0)
        throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
}

// Does nothing unless running as root, since only root can give files to another user. Otherwise
// it gives the root folder and everything below it to nobody.
void ChownTree(const std::string& root) {
    if (geteuid() != 0) return;
    GiveToNobody(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) GiveToNobody(entry.path());
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed. Returns 0 if bind or getsockname fails. The port is only free at that moment,
// and another process may take it before Dovecot binds it.
uint16_t FreePort(const std::string& address) {
    sockaddr_in where{};
    int fd = Socket(address, 0, where);
    socklen_t length = sizeof where;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) == 0)
        port = ntohs(where.sin_port);
    close(fd);
    return port;
}

// Tries a new connection every 20 ms until one succeeds or the deadline passes; a refused connect
// only means nothing listens yet.
bool WaitForPort(const std::string& address, uint16_t port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        sockaddr_in where{};
        int fd = Socket(address, port, where);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool TDovecot::Available() { return access(kDovecotBinary, X_OK) == 0; }

// A free port is picked first because the port goes into both the instance name and the listener
// settings.
TDovecot::TDovecot(TOptions options) : FOptions(std::move(options)) {
    if (FOptions.Port == 0) FOptions.Port = FreePort(FOptions.Address);
    const std::string dir = FDir.Path();
    // Dovecot's unprivileged processes must reach the folder.
    chmod(dir.c_str(), 0755);
    for (const char* sub : {"run", "state", "mail"}) platform::MakeDirectories(dir + "/" + sub);
    chmod((dir + "/run").c_str(), 0755);
    // One user with a plain-text password, matching the passwd-file password database's
    // scheme=PLAIN below.
    WriteFile(dir + "/passwd", std::string(kUser) + ":{PLAIN}" + kPassword + "\n");
    bool tls = !FOptions.CertFile.empty();
    const bool oauth = FOptions.IntrospectionPort != 0;
    if (oauth)
        WriteFile(dir + "/oauth2.conf.ext",
                  "introspection_mode = post\nintrospection_url = http://127.0.0.1:" +
                      std::to_string(FOptions.IntrospectionPort) +
                      "/introspect\nusername_attribute = username\nactive_attribute = active\nactive_value = true\n"
                      "force_introspection = yes\n");
    const std::string protocol = FOptions.Imap ? "imap" : "pop3";
    // With OAuth, the oauth2 password database comes before the passwd-file one, and "plain" is
    // always offered. The static userdb runs every user as nobody with its home under mail/%u,
    // which is the layout MaildirPath assumes.
    std::string config = "instance_name = varnok-test-" + std::to_string(FOptions.Port) + "\n" +
                         "base_dir = " + dir + "/run\n" +
                         "state_dir = " + dir + "/state\n" +
                         "log_path = " + dir + "/dovecot.log\n" +
                         "protocols = " + protocol + "\n" +
                         "listen = " + FOptions.Address + "\n" +
                         "ssl = " + (tls ? "yes" : "no") + "\n" +
                         "disable_plaintext_auth = no\n" +
                         "auth_mechanisms = plain " + (oauth ? FOptions.OAuthMechanisms : "") + "\n" +
                         "mail_location = maildir:" + dir + "/mail/%u\n" +
                         (oauth ? "passdb {\n  driver = oauth2\n  mechanisms = " + FOptions.OAuthMechanisms +
                                      "\n  args = " + dir + "/oauth2.conf.ext\n}\n"
                                : "") +
                         "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir +
                         "/passwd\n}\n" +
                         "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + dir + "/mail/%u\n}\n";
    // Each special folder is created and subscribed automatically, so it appears in the Maildir as
    // a dot folder.
    if (FOptions.Imap) {
        // Changes reach an IDLE by inotify; the check interval is only the fallback poll.
        config += "mailbox_idle_check_interval = 1 secs\nnamespace inbox {\n  inbox = yes\n  separator = /\n";
        for (const char* special : {"Junk", "Trash", "Sent", "Drafts", "Archive"})
            config += std::string("  mailbox ") + special + " {\n    special_use = \\" + special +
                      "\n    auto = subscribe\n  }\n";
        config += "}\n";
        // An empty ImapCapability keeps Dovecot's own capability list.
        if (!FOptions.ImapCapability.empty()) config += "imap_capability = " + FOptions.ImapCapability + "\n";
    }
    // The plain listener is on Port. The TLS listener is added only with a certificate, on
    // TlsPort, where 0 switches it off.
    config += "service " + protocol + "-login {\n  inet_listener " + protocol + " {\n    address = " +
              FOptions.Address + "\n    port = " + std::to_string(FOptions.Port) + "\n  }\n";
    // Dovecot's own default listens for POP3S (IMAPS) on port 995 (993) once TLS is on: without a port of the
    // test's, the listener is switched off (port 0), or tests side by side would take that port from each other.
    if (tls)
        config += "  inet_listener " + protocol + "s {\n    address = " + FOptions.Address +
                  "\n    port = " + std::to_string(FOptions.TlsPort) + "\n    ssl = yes\n  }\n";
    config += "}\n";
    if (tls) config += "ssl_cert = <" + FOptions.CertFile + "\nssl_key = <" + FOptions.KeyFile + "\n";
    // When not running as root, the login and internal users are set to nobody and chroot is
    // turned off for the login and anvil services, because an unprivileged process cannot chroot.
    if (geteuid() != 0)
        config +=
            "default_login_user = nobody\ndefault_internal_user = nobody\ndefault_internal_group = nogroup\n"
            "service " + protocol + "-login {\n  chroot =\n}\nservice anvil {\n  chroot =\n}\n";
    WriteFile(dir + "/dovecot.conf", config);
    // INBOX's new, cur and tmp exist before the start, and ChownTree then gives them to nobody
    // along with the rest of mail/.
    platform::MakeDirectories(MaildirPath() + "/new");
    platform::MakeDirectories(MaildirPath() + "/cur");
    platform::MakeDirectories(MaildirPath() + "/tmp");
    ChownTree(dir + "/mail");

    Start();
}

// -F keeps Dovecot in the foreground, so the child is Dovecot itself and TChildProcess's
// destructor stops it. On a timeout, the log so far goes into the exception.
void TDovecot::Start() {
    FProcess = std::make_unique<TChildProcess>(
        std::vector<std::string>{kDovecotBinary, "-F", "-c", FDir.Path() + "/dovecot.conf"});
    if (!WaitForPort(FOptions.Address, FOptions.Port, 10000))
        throw std::runtime_error("Dovecot did not start: " + Log());
}

// Resetting FProcess stops Dovecot before its files are deleted. Only the folder's own directory
// is scanned, not new or cur, so the messages stay.
void TDovecot::ForgetUids(const std::string& folder) {
    FProcess.reset();
    // The UIDs live in the folder's uidlist, and its index keeps the UIDVALIDITY too.
    for (const auto& entry : std::filesystem::directory_iterator(MaildirPath(folder))) {
        const std::string name = entry.path().filename().string();
        if (name == "dovecot-uidlist" || name.starts_with("dovecot.index")) std::filesystem::remove(entry.path());
    }
    Start();
}

TDovecot::~TDovecot() = default;

std::string TDovecot::Log() const { return ReadFile(FDir.File("dovecot.log")); }

// For example, "Junk" gives <dir>/mail/testuser/.Junk, while "" or "INBOX" gives
// <dir>/mail/testuser.
std::string TDovecot::MaildirPath(const std::string& folder) const {
    // Maildir++: INBOX is the Maildir itself, every other folder a dot folder in it.
    return FDir.Path() + "/mail/" + kUser + (folder.empty() || folder == "INBOX" ? "" : "/." + folder);
}

void TDovecot::AddMessage(const std::string& message, const std::string& folder) {
    // Maildir names sort by their leading time; a counter keeps the order of adding.
    char name[64];
    // The first name starts 1000000000.M000000 and the next 1000000001.M000001. The fixed-width
    // numbers make string order equal to adding order, which Stored's sort relies on.
    std::snprintf(name, sizeof name, "%010d.M%06dP1.varnok", 1000000000 + FAdded, FAdded);
    ++FAdded;
    const std::string maildir = MaildirPath(folder);
    // A folder's subfolders are created on demand, so any folder name works. Under root they are
    // given to nobody, and so is the folder itself.
    for (const char* sub : {"/new", "/cur", "/tmp"}) {
        platform::MakeDirectories(maildir + sub);
        if (geteuid() == 0) GiveToNobody(maildir + sub);
    }
    if (geteuid() == 0) GiveToNobody(maildir);
    // Written in tmp/ and renamed into new/, so that a server watching new/ never reads half a message.
    const std::string path = maildir + "/tmp/" + name;
    WriteFile(path, message);
    if (geteuid() == 0) GiveToNobody(path);
    // The file goes into new/ under the same name it had in tmp/.
    std::filesystem::rename(path, maildir + "/new/" + name);
}

// Lists INBOX only, keeping each message's text and dropping its flags.
std::vector<std::string> TDovecot::Messages() const {
    std::vector<std::string> messages;
    for (TStoredMessage& message : Stored()) messages.push_back(std::move(message.Text));
    return messages;
}

// Scans new and cur; a missing folder gives an empty list. A message Dovecot has moved to cur
// keeps its base name with ":2,FLAGS" added, so sorting by full name still follows adding order.
std::vector<TDovecot::TStoredMessage> TDovecot::Stored(const std::string& folder) const {
    std::vector<std::pair<std::string, TStoredMessage>> found;
    for (const char* sub : {"/new", "/cur"}) {
        const std::string dir = MaildirPath(folder) + sub;
        if (!std::filesystem::exists(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            // "NAME:2,FLAGS" once the server has seen the message; the flags are the letters after ":2,".
            const std::string name = entry.path().filename().string();
            const std::size_t info = name.find(":2,");
            found.emplace_back(name, TStoredMessage{ReadFile(entry.path().string()),
                                                    info == std::string::npos ? "" : name.substr(info + 3)});
        }
    }
    // Sorts by the whole file name, across new and cur together.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TStoredMessage> messages;
    for (auto& [name, message] : found) messages.push_back(std::move(message));
    return messages;
}

}  // namespace testsupport
