// A terminal for the HTTP benchmarks: one keep-alive HTTP/1.1 connection on a plain blocking
// socket, meant to run on its own thread so that the server's event loop has the main thread to
// itself, as it has in the real program.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::bench {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// Handles one exchange at a time: request() sends everything, then blocks until the whole answer
// is in. The socket and buffer_ have no lock, so one thread at a time may use a client.
class BlockingHttpClient {
public:
    explicit BlockingHttpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0) throw std::runtime_error("socket failed");
        // Turns off Nagle's delay, which could hold back a small segment and add to the measured
        // latency.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws never gets its destructor run, so the failure branch has to
        // close the socket itself.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~BlockingHttpClient() { ::close(fd_); }
    BlockingHttpClient(const BlockingHttpClient&) = delete;
    BlockingHttpClient& operator=(const BlockingHttpClient&) = delete;

    HttpAnswer request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body = {}) {
        std::string out = method + " " + target + " HTTP/1.1\r\nHost: bench\r\n";
        for (const auto& [name, value] : headers)
            out += name + ": " + value + "\r\n";
        if (!body.empty()) out += "Content-Type: application/json\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // send() may take only part of the data, so the loop resumes at the first unsent byte.
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the process.
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(fd_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        return readAnswer();
    }

private:
    HttpAnswer readAnswer() {
        std::size_t headEnd;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
            fill();
        HttpAnswer answer;
        // The code is the three characters after the first space: "HTTP/1.1 201 Created" gives
        // 201.
        answer.status = std::stoi(buffer_.substr(buffer_.find(' ') + 1, 3));
        std::size_t length = 0;
        const std::string head = buffer_.substr(0, headEnd);
        // `at` stands on the line break before each header, which skips the status line. The last
        // header has no break after it, so `next` becomes npos and ends the loop.
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            std::string name = line.substr(0, line.find(':'));
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // For "Content-Length: 12" the name has 14 characters, so substr(15) is " 12", and
            // stoul skips the space. Without this header the length stays 0.
            if (name == "content-length") length = std::stoul(line.substr(name.size() + 1));
            at = next;
        }
        while (buffer_.size() < headEnd + 4 + length)
            fill();
        answer.body = buffer_.substr(headEnd + 4, length);
        // Removes just this answer; bytes beyond it stay for the next call.
        buffer_.erase(0, headEnd + 4 + length);
        return answer;
    }
    void fill() {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection; throwing here also ends the waiting loops in
        // readAnswer().
        if (n <= 0) throw std::runtime_error("connection closed");
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string buffer_;
};

}  // namespace kelmor::bench
