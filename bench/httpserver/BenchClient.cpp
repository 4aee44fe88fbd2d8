// Clients for the HTTP server benchmark.
//   ws PORT N C   sends N short text messages over C WebSocket connections
//                 at once (N / C on each), at most 1024 unacknowledged on
//                 each (the server sends a text after every 256 it has
//                 handled on a connection), and prints messages per second
//   ws PORT N C PIPE  the same against a server that sends nothing back and
//                 instead writes one byte to the named pipe PIPE for every
//                 256 messages it has handled on any connection (then at
//                 most 512 per connection unacknowledged, on average)
//   idle PORT N   opens N keep-alive connections, makes one request on each,
//                 prints "open" and keeps them until standard input closes
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    auto n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) {
      std::perror("send");
      std::exit(1);
    }
    at += std::size_t(n);
  }
}

std::string readHead(int fd) {
  std::string out;
  char c;
  while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
    if (::recv(fd, &c, 1, 0) != 1) {
      std::fprintf(stderr, "connection closed\n");
      std::exit(1);
    }
    out.push_back(c);
  }
  return out;
}

std::string maskedText(const std::string& text) {
  std::string f;
  f.push_back(char(0x81));
  f.push_back(char(0x80 | text.size()));
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  for (std::size_t i = 0; i < text.size(); ++i) f.push_back(char(text[i] ^ key[i % 4]));
  return f;
}

// A pipe's bytes left from earlier work are not acknowledgements of ours.
int openAcknowledgements(const char* path) {
  int fd = ::open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::fcntl(fd, F_SETFL, 0);
  return fd;
}

int openWebSocket(int port) {
  int fd = connectTo(port);
  sendAll(fd,
          "GET /audio/ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  if (readHead(fd).find(" 101 ") == std::string::npos) {
    std::fprintf(stderr, "no upgrade\n");
    std::exit(1);
  }
  return fd;
}

// Reads the server's acknowledgements on its own connection until `until`
// messages are acknowledged; returns the new count.
long readAcknowledgements(int fd, std::string& in, long acked, long until) {
  char buffer[4096];
  while (acked < until) {
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection closed after %ld acknowledged\n", acked);
      std::exit(1);
    }
    in.append(buffer, std::size_t(n));
    // Server frames are short and unmasked: 0x81, length, payload.
    while (in.size() >= 2 && in.size() >= 2 + std::size_t(in[1])) {
      if (std::uint8_t(in[0]) != 0x81) {
        std::fprintf(stderr, "unexpected frame %02x\n", std::uint8_t(in[0]));
        std::exit(1);
      }
      in.erase(0, 2 + std::size_t(in[1]));
      acked += 256;
    }
  }
  return acked;
}

int ws(int port, long count, int connections, const char* ackPath) {
  const int ackFd = ackPath ? openAcknowledgements(ackPath) : -1;
  if (connections < 1) connections = 1;
  // Whole batches of 256 on every connection.
  const long perConnection = std::max(1L, count / connections / 256) * 256;
  const long total = perConnection * connections;
  std::vector<int> fds;
  for (int c = 0; c < connections; ++c) fds.push_back(openWebSocket(port));
  std::string batch;
  for (int i = 0; i < 256; ++i) batch += maskedText("abcdef" + std::to_string(100000 + i));

  // With a pipe: acknowledgements of all connections together. Without
  // acknowledgements on the connection, the server may have counted up to
  // 255 earlier plays towards the first one: hence 512 rather than 1024.
  std::mutex mutex;
  std::condition_variable progressed;
  long sentAll = 0, ackedAll = 0;  // guarded by mutex
  const long window = 512L * connections;

  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> senders;
  for (int c = 0; c < connections; ++c) {
    senders.emplace_back([&, fd = fds[std::size_t(c)]] {
      long sent = 0, acked = 0;
      std::string in;
      while (sent < perConnection) {
        if (ackFd >= 0) {
          std::unique_lock lock(mutex);
          progressed.wait(lock, [&] { return sentAll - ackedAll <= window - 256; });
          sentAll += 256;
        } else if (sent - acked > 1024 - 2 * 256) {
          acked = readAcknowledgements(fd, in, acked, acked + 256);
        }
        sendAll(fd, batch);
        sent += 256;
      }
      if (ackFd < 0) readAcknowledgements(fd, in, acked, perConnection);
    });
  }
  if (ackFd >= 0) {
    char buffer[4096];
    for (long acked = 0; acked < total;) {
      // The connections only ever speak to end (a close frame, or EOF).
      std::vector<pollfd> watched{{ackFd, POLLIN, 0}};
      for (int fd : fds) watched.push_back({fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 10000) <= 0 ||
          std::any_of(watched.begin() + 1, watched.end(), [](const pollfd& p) { return p.revents != 0; })) {
        std::fprintf(stderr, "no progress or a connection ended after %ld acknowledged\n", acked);
        std::exit(1);
      }
      auto n = ::read(ackFd, buffer, sizeof buffer);
      if (n <= 0) {
        std::perror("acknowledgements");
        std::exit(1);
      }
      acked += 256 * n;
      {
        std::lock_guard lock(mutex);
        ackedAll = acked;
      }
      progressed.notify_all();
    }
  }
  for (auto& sender : senders) sender.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f\n", double(total) / seconds);
  for (int fd : fds) ::close(fd);
  return 0;
}

int idle(int port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(port);
    sendAll(fd, "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
    readHead(fd);
    fds.push_back(fd);
  }
  std::printf("open\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "ws") == 0)
    return ws(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]), argc == 6 ? argv[5] : nullptr);
  if (argc == 4 && std::strcmp(argv[1], "idle") == 0) return idle(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s ws PORT N CONNECTIONS [PIPE] | idle PORT N\n", argv[0]);
  return 2;
}
