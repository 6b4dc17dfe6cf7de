/*
 * Runs child programs with fork and exec and reads their output through pipes. A ScriptServer
 * keeps its child running and learns the port from what it prints, while runProgram and
 * captureProgram block until theirs has ended. All three build the argument array before fork, so
 * the child has little left to do but redirect its output and call exec.
 */
#include "support/script_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// The pointers refer to the strings inside argv, so argv must outlive the result and stay
// unchanged. exec finds the end of the list by the closing null.
std::vector<char *> cArgs(const std::vector<std::string> &argv) {
    std::vector<char *> out;
    for (const auto &a : argv)
        out.push_back(const_cast<char *>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

} // namespace

std::filesystem::path supportScript(const std::string &name) {
    return std::filesystem::path(NYRVO_TEST_DATA_DIR).parent_path() / "support" / name;
}

ScriptServer::ScriptServer(const std::vector<std::string> &argv, int readyTimeoutMs) {
    int fds[2];
    // O_CLOEXEC closes both pipe ends at exec; the copy dup2 puts on standard output lacks the
    // flag and stays open.
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    auto args = cArgs(argv);
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        setpgid(0, 0);
        execv(args[0], args.data());
        // Reached when exec fails. _exit skips the exit handlers and buffered output inherited
        // from the test program.
        _exit(127);
    }
    // While the parent held a write end, a child that died early would not show up as end of file.
    close(fds[1]);
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(readyTimeoutMs);
    while (port_ == 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fds[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to recompute the time left, so the deadline
        // covers the whole wait.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[256];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        auto at = out.find("PORT ");
        // Waits for the newline because a read can end inside the number: "PORT 80" followed by
        // "80\n" must give 8080.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            port_ = std::stoi(out.substr(at + 5));
    }
    close(fds[0]);
    if (port_ == 0) {
        // The destructor does not run when a constructor throws, so the child is ended and reaped
        // here.
        stop();
        throw std::runtime_error("test server did not start: " + argv.back() + " " + out);
    }
}

ScriptServer::~ScriptServer() {
    stop();
}

void ScriptServer::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    // Up to 100 tries 20 ms apart, about 2 seconds, before SIGKILL. Setting pid_ to -1 turns a
    // later call, such as the destructor's, into a no-op.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int runProgram(const std::vector<std::string> &argv) {
    auto args = cArgs(argv);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed exec shows as 127, death by a signal as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string captureProgram(const std::vector<std::string> &argv, int *exitStatus) {
    int fds[2];
    if (exitStatus)
        *exitStatus = -1;
    if (argv.empty() || pipe2(fds, O_CLOEXEC) != 0)
        return {};
    auto args = cArgs(argv);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[65536];
    // Reads to end of file before waiting: a child that filled the pipe would block, and waitpid
    // with it.
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

ServerCertificateFiles serverCertificateFiles() {
    const auto &certs = TestCertificates::get();
    return {certs.caFile, certs.server.cert, certs.server.key};
}

} // namespace testsupport
