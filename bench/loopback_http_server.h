// A small keep-alive HTTP server on 127.0.0.1 for the benchmarks: each request head read from a
// connection is answered with the bytes the handler returns for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Accepts connections on one thread and serves each on a thread of its own, which reads request
// heads, passes them to the handler and sends back its answers until the peer closes. The handler
// can run on several threads at once, so state it shares needs its own protection. The destructor
// stops the acceptor first, then the connections.
class LoopbackHttpServer {
public:
    // head: the request line and headers, ending with one CR LF. Returns the whole answer.
    using Handler = std::function<std::string(const std::string &head)>;

    explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
            throw std::runtime_error("bind failed");
        // The port was left at 0, so bind picked a free one; getsockname reads it back.
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackHttpServer() {
        // Set before the shutdown that wakes accept4, so the acceptor sees it and returns instead
        // of retrying.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        ::close(fd_);
        std::lock_guard<std::mutex> lock(mutex_);
        for (int c : clients_)
            ::shutdown(c, SHUT_RDWR);
        // serve never takes mutex_, so joining under the lock cannot deadlock. The descriptors are
        // closed only after the joins, when no thread still uses them.
        for (auto &t : threads_)
            t.join();
        for (int c : clients_)
            ::close(c);
    }
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    int port() const { return port_; }
    int connections() const { return connections_.load(); }

private:
    void acceptLoop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_)
                    return;
                continue;
            }
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(c);
            threads_.emplace_back([this, c] { serve(c); });
        }
    }
    void serve(int c) {
        std::string in;
        char buf[8192];
        while (true) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos) {
                long n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    return;
                in.append(buf, static_cast<std::size_t>(n));
            }
            // The head keeps the last header's CR LF and drops the blank line: with the match at
            // index 20, head is 22 bytes and 24 are erased. Bytes left over start the next head,
            // so requests must carry no body.
            const std::string head = in.substr(0, end + 2);
            in.erase(0, end + 4);
            const std::string answer = handler_(head);
            std::string_view out = answer;
            while (!out.empty()) {
                // send may take only part of the answer, hence the loop. MSG_NOSIGNAL turns a
                // closed peer into an error return instead of SIGPIPE.
                long n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                out.remove_prefix(static_cast<std::size_t>(n));
            }
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> clients_;
    std::vector<std::thread> threads_;
};
