/*
 * Makes a private certificate authority and a server certificate signed by it for tests, using the
 * openssl command-line program and writing every file into the object's temporary folder.
 * RunProgram spawns a program found on PATH without a shell, waits for it and returns its exit
 * status. The constructor chains four openssl steps in order and throws if any of them fails.
 */
#include "testsupport/Certificates.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <stdexcept>

extern char** environ;

namespace testsupport {

// Returns -1 both when spawning fails and when the child ends without a normal exit, so only 0
// means success. The pointers taken from argv stay valid because argv outlives the call.
int RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The steps are: EC parameters for the P-256 curve, a self-signed CA, a key and signing request
// for the server, and finally the CA signing that request with ext.cnf adding the alternative
// names. Both keys come from the same parameters file and are left unencrypted (-nodes). Both
// certificates are valid for two days.
TTestCertificates::TTestCertificates(const std::vector<std::string>& names) {
    std::string alternatives = "subjectAltName=";
    for (std::size_t i = 0; i < names.size(); ++i) alternatives += (i ? "," : "") + names[i];
    WriteFile(FDir.File("ext.cnf"), alternatives + "\n");
    const std::string key = "ec:" + FDir.File("params.pem");
    // && stops at the first failing step, so later steps never run with their input files missing.
    bool ok = RunProgram({"openssl", "ecparam", "-name", "prime256v1", "-out", FDir.File("params.pem")}) == 0 &&
              RunProgram({"openssl", "req", "-x509", "-newkey", key, "-nodes", "-keyout", FDir.File("ca.key"), "-out",
                          CaFile(), "-days", "2", "-subj", "/CN=Varnok Test CA"}) == 0 &&
              RunProgram({"openssl", "req", "-newkey", key, "-nodes", "-keyout", KeyFile(), "-out",
                          FDir.File("server.csr"), "-subj", "/CN=varnok test server"}) == 0 &&
              RunProgram({"openssl", "x509", "-req", "-in", FDir.File("server.csr"), "-CA", CaFile(), "-CAkey",
                          FDir.File("ca.key"), "-CAcreateserial", "-out", CertFile(), "-days", "2", "-extfile",
                          FDir.File("ext.cnf")}) == 0;
    if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    // Dovecot's unprivileged processes read nothing here, but the folder must be reachable for them.
    chmod(FDir.Path().c_str(), 0755);
}

}  // namespace testsupport
