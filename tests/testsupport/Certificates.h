#pragma once
// A test certificate authority of our own and a server certificate signed by it, made with the openssl
// program in a private folder.

#include <string>
#include <vector>

#include "testsupport/TestSupport.h"

namespace testsupport {

class TTestCertificates {
public:
    // `names`: the server certificate's subject alternative names ("DNS:localhost", "IP:127.0.0.1").
    explicit TTestCertificates(const std::vector<std::string>& names);
    std::string CaFile() const { return FDir.File("ca.pem"); }
    std::string CertFile() const { return FDir.File("server.pem"); }
    std::string KeyFile() const { return FDir.File("server.key"); }

private:
    TTempDir FDir;
};

// Runs a program with its arguments (no shell) and returns its exit status.
int RunProgram(const std::vector<std::string>& argv);

}  // namespace testsupport
