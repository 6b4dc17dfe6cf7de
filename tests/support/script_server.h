// A test server written as a script: started with fork/exec (an argument list, no shell), ready once
// it prints "PORT <n>" on its standard output, stopped (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include "support/http_test_server.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Debian's interpreter: the python3 on PATH cannot import Debian's packages (aiosmtpd, pyftpdlib).
inline constexpr const char *kSystemPython = "/usr/bin/python3";

class ScriptServer {
public:
    // Throws std::runtime_error when the program cannot start or prints no port within the wait.
    explicit ScriptServer(const std::vector<std::string> &argv, int readyTimeoutMs = 20000);
    ~ScriptServer();
    ScriptServer(const ScriptServer &) = delete;
    ScriptServer &operator=(const ScriptServer &) = delete;

    int port() const { return port_; }
    void stop();

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// tests/support/<name>
std::filesystem::path supportScript(const std::string &name);

// Runs a program to its end (argument list, output discarded); returns its exit status, -1 on failure.
int runProgram(const std::vector<std::string> &argv);

// Runs a program to its end and returns what it wrote on its standard output; exitStatus gets its
// exit status (-1 when it did not exit normally).
std::string captureProgram(const std::vector<std::string> &argv, int *exitStatus = nullptr);

// The test CA and a server certificate for 127.0.0.1 and localhost signed by it, as files for the
// script servers: those of TestCertificates, made once per test program.
struct ServerCertificateFiles {
    std::filesystem::path caFile;   // PEM, to be trusted by the client
    std::filesystem::path certFile; // server certificate (PEM)
    std::filesystem::path keyFile;  // its key (PEM)
};
ServerCertificateFiles serverCertificateFiles();

} // namespace testsupport
