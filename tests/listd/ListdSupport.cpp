/*
 * Runs the programs under test, and the servers they need, as child processes, and speaks raw HTTP
 * to them. Spawn starts every child. RunProgram runs a program to its end and collects both
 * outputs. TListd keeps varnok-listd running while a thread gathers its error output, from which
 * its port and load are read. TNginxProxy puts nginx in front of a port, and TPostgresCluster runs
 * a PostgreSQL server in its own folder with a new database per NewDatabase call. TClient writes
 * requests on one socket and parses replies with Boost.Beast, keeping any bytes past one reply for
 * the next Read.
 */
#include "ListdSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <condition_variable>
#include <filesystem>
#include <stdexcept>

#include "platform/Text.h"

namespace listdtest {

namespace {

namespace http = boost::beast::http;

// How long varnok-listd may take to start (it reads the whole list first) and to stop.
constexpr std::chrono::seconds kStartWait{30};
// The time between asking a child to stop and killing it.
constexpr std::chrono::seconds kStopWait{30};
// Bounds reading a program's outputs and then waiting for its exit, so RunArgv can take up to
// twice this.
constexpr std::chrono::seconds kProgramWait{60};
// The port number follows this text in varnok-listd's log; the ';' looked for after it shows the
// number is complete.
constexpr const char* kStartMark = "listening on 127.0.0.1:";
constexpr const char* kLoadedMark = " entries listed, loaded in ";

// Starts `argv` with its standard output and error on the write ends of `out` and `err` (-1: inherited).
pid_t Spawn(const std::vector<std::string>& argv, int out, int err) {
    // The argument pointers are built before fork, so the child only redirects and calls execv.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Standard input comes from /dev/null, so a child that reads it sees end of input at once.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // The pipe ends are opened with O_CLOEXEC; copies made by dup2 do not keep that flag, so
        // they survive execv while the originals close.
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        // execv takes the path as given with no search; if it fails the child exits with 127,
        // which WaitFor reports as an exit status.
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Polls every 10 ms until the child is reaped; past the limit it sends SIGKILL and reaps it. The
// result is the exit code, or 128 plus the signal, e.g. 137 after SIGKILL.
int WaitFor(pid_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(10'000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `argv` to its end, reading both outputs.
TProgramResult RunArgv(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = Spawn(argv, out[1], err[1]);
    // The parent closes its copies of the write ends, or the read ends would never see end of
    // input after the child exits.
    close(out[1]);
    close(err[1]);
    TProgramResult result;
    pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* targets[] = {&result.Out, &result.Err};
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + kProgramWait;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        // The 100 ms poll lets the loop recheck the deadline even when no output comes.
        if (poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Ends still open at the deadline are closed before the wait.
    for (pollfd& fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    result.Status = WaitFor(pid, kProgramWait);
    return result;
}

// Upper-cases first, then percent-encodes every byte outside letters, digits and "-._~"; e.g.
// "joe@x" gives "JOE%40X". In the default C locale bytes above 127 are not alphanumeric and are
// encoded.
std::string EncodeValue(const std::string& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : platform::UpperAscii(value)) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Binding port 0 lets the system pick an unused loopback port, which is read back and released for
// the caller to bind.
uint16_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace

TProgramResult RunProgram(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::BuildBinDir() + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunArgv(argv);
}

TListd::TListd(const std::vector<std::string>& args, TReady ready) {
    std::vector<std::string> argv{testsupport::BuildBinDir() + "varnok-listd"};
    bool listen = false;
    for (const std::string& arg : args) listen = listen || arg == "--listen";
    if (!listen) argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
    argv.insert(argv.end(), args.begin(), args.end());
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Standard output is inherited; only the error output is captured, because the log marks are
    // read from it.
    FPid = Spawn(argv, -1, err[1]);
    close(err[1]);
    // The reader appends under FLock until end of input, which comes once the daemon closes its
    // error output.
    FReader = std::thread([this, fd = err[0]] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            std::scoped_lock lock(FLock);
            FLog.append(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
    });
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Running ends the wait early when the daemon exits before printing its port.
    while (std::chrono::steady_clock::now() < deadline && Running()) {
        std::string log = Log();
        std::size_t mark = log.find(kStartMark);
        if (mark != std::string::npos && log.find(';', mark) != std::string::npos) {
            // std::stoi reads the digits right after the mark and stops at the first non-digit.
            FPort = static_cast<uint16_t>(std::stoi(log.substr(mark + std::string(kStartMark).size())));
            if (ready == TReady::Loaded) WaitUntilLoaded();
            return;
        }
        usleep(10'000);
    }
    // The constructor is throwing, so the destructor will not run; Stop reaps the child and joins
    // the reader, since destroying a joinable std::thread calls std::terminate.
    Stop();
    throw std::runtime_error("varnok-listd did not start: " + Log());
}

void TListd::WaitUntilLoaded() {
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline && Running()) {
        if (Log().find(kLoadedMark) != std::string::npos) return;
        usleep(10'000);
    }
    Stop();
    throw std::runtime_error("varnok-listd did not load its list: " + Log());
}

TListd::~TListd() { Stop(); }

std::string TListd::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/varnok/"; }

// FStatus stays negative until the child is reaped; caching it afterwards keeps later calls from
// waiting on a reaped pid.
bool TListd::Running() {
    if (FStatus >= 0) return false;
    int status = 0;
    if (waitpid(FPid, &status, WNOHANG) == 0) return true;
    FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

// Asks with SIGTERM and escalates to SIGKILL after kStopWait. The reader is joined after the child
// is gone, when its pipe end has closed. Later calls return the cached status.
int TListd::Stop() {
    if (Running()) {
        kill(FPid, SIGTERM);
        FStatus = WaitFor(FPid, kStopWait);
    }
    if (FReader.joinable()) FReader.join();
    return FStatus;
}

std::string TListd::Log() const {
    std::scoped_lock lock(FLock);
    return FLog;
}

// Read stores names lower-cased, so callers pass lower-case names; a missing header returns an
// empty string.
std::string THttpResponse::Header(const std::string& lowerName) const {
    auto found = Headers.find(lowerName);
    return found == Headers.end() ? std::string() : found->second;
}

TClient::TClient(uint16_t port, const std::string& source) {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) throw std::runtime_error("socket failed");
    // Binding a given local address, such as another loopback address, makes the server see
    // another client address.
    if (!source.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        if (bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("cannot bind " + source);
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(FFd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        // The socket is closed here because a throwing constructor never reaches the destructor.
        close(FFd);
        throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
}

TClient::~TClient() { close(FFd); }

bool TClient::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may write only part, so the loop continues from where it stopped; MSG_NOSIGNAL
        // makes a closed peer return an error instead of raising SIGPIPE.
        ssize_t n = send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Eager parsing takes the body in the same put as the header, and bodies over 1 MiB fail. Bytes
// received past this response stay in FPending for the next Read on the connection. One deadline
// covers the whole response.
THttpResponse TClient::Read() {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(1 << 20);
    auto deadline = std::chrono::steady_clock::now() + kReadWait;
    while (!parser.is_done()) {
        if (!FPending.empty()) {
            boost::beast::error_code error;
            std::size_t used = parser.put(boost::asio::buffer(FPending), error);
            FPending.erase(0, used);
            if (error && error != http::error::need_more) throw std::runtime_error("bad response: " + error.message());
            if (parser.is_done()) break;
            // Parsing progressed, so the remaining bytes are fed again; with need_more or no
            // progress, more bytes are read first.
            if (used > 0 && !error) continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{FFd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            throw std::runtime_error("no whole response in time");
        char buffer[4096];
        ssize_t n = recv(FFd, buffer, sizeof buffer, 0);
        if (n <= 0) throw std::runtime_error("the connection closed before a whole response");
        FPending.append(buffer, static_cast<std::size_t>(n));
    }
    THttpResponse response;
    const auto& message = parser.get();
    response.Status = static_cast<int>(message.result_int());
    for (const auto& field : message)
        response.Headers[platform::LowerAscii(std::string(field.name_string()))] = std::string(field.value());
    response.Body = message.body();
    return response;
}

THttpResponse TClient::Get(const std::string& target, const std::vector<std::string>& extraHeaders) {
    // The request has a fixed Host and Accept and a browser-style User-Agent; each extra header
    // gets its own CRLF, and the blank line after them ends the head.
    std::string request = "GET " + target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\n"
                          "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    for (const std::string& header : extraHeaders) request += header + "\r\n";
    if (!Send(request + "\r\n")) throw std::runtime_error("the connection closed before the request");
    return Read();
}

// Reads and discards data until recv returns zero or an error, which means closed; a timeout
// returns false.
bool TClient::ClosedWithin(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{FFd, POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        if (recv(FFd, buffer, sizeof buffer, 0) <= 0) return true;
    }
}

THttpResponse Get(uint16_t port, const std::string& target, const std::vector<std::string>& extraHeaders,
                  const std::string& source) {
    TClient client(port, source);
    return client.Get(target, extraHeaders);
}

// The parameters come in a fixed order, with from and recipient always empty; BlockType is added
// only when nonzero.
std::string ListTarget(const std::string& page, const std::string& sender, const std::string& domain,
                       const std::string& subject, int blockType) {
    std::string target = "/varnok/" + page + "?Sender=" + EncodeValue(sender) +
                         "&from=&recipient=&subject=" + EncodeValue(subject) + "&Domain=" + EncodeValue(domain);
    if (blockType != 0) target += "&BlockType=" + std::to_string(blockType);
    return target;
}

namespace {
constexpr const char* kNginx = "/usr/sbin/nginx";
// The configuration of TNginxProxy; @DIR@, @PORT@, @UPSTREAM@ and @HEADERS@ are filled in.
constexpr const char* kNginxConf = R"(worker_processes 1;
pid @DIR@/nginx.pid;
error_log @DIR@/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path @DIR@; proxy_temp_path @DIR@; fastcgi_temp_path @DIR@; uwsgi_temp_path @DIR@; scgi_temp_path @DIR@;
  server {
    listen 127.0.0.1:@PORT@;
    location / { proxy_pass http://127.0.0.1:@UPSTREAM@; @HEADERS@ }
  }
}
)";

// Every occurrence of each name is replaced; the search resumes past the inserted value, so a
// value containing its own name is not replaced again.
std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values)
        for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}
}  // namespace

bool TNginxProxy::Installed() { return access(kNginx, X_OK) == 0; }

// The listening port is chosen before the configuration is written, since the file names it.
TNginxProxy::TNginxProxy(uint16_t upstream, const std::string& proxyHeaders) : FPort(FreePort()) {
    testsupport::WriteFile(FDir.File("nginx.conf"), Fill(kNginxConf, {{"@DIR@", FDir.Path()},
                                                                      {"@PORT@", std::to_string(FPort)},
                                                                      {"@UPSTREAM@", std::to_string(upstream)},
                                                                      {"@HEADERS@", proxyHeaders}}));
    // "daemon off;" keeps nginx in the foreground, so FPid is the process that SIGTERM reaches.
    FPid = Spawn({kNginx, "-c", FDir.File("nginx.conf"), "-g", "daemon off;"}, -1, -1);
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
        // TClient throws std::runtime_error when connecting fails, so the first connection that
        // succeeds shows nginx is ready.
        try {
            TClient probe(FPort);
            return;
        } catch (const std::runtime_error&) {
            usleep(10'000);
        }
    }
    kill(FPid, SIGTERM);
    WaitFor(FPid, kStopWait);
    throw std::runtime_error("nginx did not start: " + testsupport::ReadFile(FDir.File("error.log")));
}

TNginxProxy::~TNginxProxy() {
    kill(FPid, SIGTERM);
    WaitFor(FPid, kStopWait);
}

// Takes the first folder under /usr/lib/postgresql that holds both initdb and pg_ctl; folder order
// is not specified. With the error_code form a missing folder gives an empty result instead of an
// exception.
std::string TPostgresCluster::ServerBinDir() {
    std::error_code error;
    for (const auto& version : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
        std::string bin = version.path().string() + "/bin/";
        if (std::filesystem::exists(bin + "initdb") && std::filesystem::exists(bin + "pg_ctl")) return bin;
    }
    return {};
}

// A nonzero exit throws with both outputs, so a failed step explains itself.
std::string TPostgresCluster::Run(const std::vector<std::string>& argv) {
    // The server refuses to run as root: root hands it to the user that the package made.
    std::vector<std::string> full;
    if (geteuid() == 0) full = {"/usr/sbin/runuser", "-u", "postgres", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    TProgramResult result = RunArgv(full);
    if (result.Status != 0) throw std::runtime_error(argv[0] + " failed: " + result.Out + result.Err);
    return result.Out;
}

TPostgresCluster::TPostgresCluster() : FBin(ServerBinDir()) {
    if (geteuid() == 0) {
        // The folder must be the server's own.
        TProgramResult owner = RunArgv({"/usr/bin/chown", "postgres:", FDir.Path()});
        if (owner.Status != 0) throw std::runtime_error("cannot hand the folder to postgres: " + owner.Err);
    }
    // Local trust authentication and the varnok superuser let the tests connect without a
    // password.
    Run({FBin + "initdb", "-D", FDir.File("data"), "-A", "trust", "-U", "varnok", "-E", "UTF8"});
    FPort = FreePort();
    // The server listens only on loopback at the chosen port, with its socket in the folder; -w
    // waits until it is up.
    Run({FBin + "pg_ctl", "-D", FDir.File("data"), "-l", FDir.File("server.log"), "-o",
         "-p " + std::to_string(FPort) + " -k " + FDir.Path() + " -c listen_addresses=127.0.0.1", "-w", "start"});
}

TPostgresCluster::~TPostgresCluster() {
    try {
        // An exception is swallowed because one leaving a destructor would end the program.
        Run({FBin + "pg_ctl", "-D", FDir.File("data"), "-m", "fast", "-w", "stop"});
    } catch (const std::exception&) {
        // A server that is gone already leaves nothing to stop.
    }
}

std::string TPostgresCluster::NewDatabase() {
    // Names run list1, list2 and so on; the creation runs through the postgres database, since the
    // new one does not exist yet.
    std::string name = "list" + std::to_string(++FDatabases);
    Run({FBin + "psql", "-h", "127.0.0.1", "-p", std::to_string(FPort), "-U", "varnok", "-d", "postgres", "-c",
         "create database " + name});
    return "postgresql://varnok@127.0.0.1:" + std::to_string(FPort) + "/" + name;
}

}  // namespace listdtest
