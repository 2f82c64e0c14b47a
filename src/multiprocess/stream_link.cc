/*
 * Sets up direct TCP links between a coordinator and its workers, and carries framed messages over
 * them. On the worker side, start binds a listener on a port the system chooses and makes a random
 * hex secret. Its thread then accepts connections one at a time until one sends that secret within
 * the window, and hands that descriptor to serve. On the coordinator side, connect opens one
 * blocking connection per endpoint, sends the secret first, then turns the socket nonblocking.
 * exchange_each sends every request before it reads the replies in worker order.
 */
#include "multiprocess/stream_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "diag/log.h"
#include "lib/interrupt.h"

namespace vt::mp {
namespace {

// The server reads exactly this many bytes before anything else, and same_secret compares this
// many.
constexpr std::size_t SECRET_CHARS = 32;
// How long a server waits for its coordinator to connect.
constexpr std::chrono::seconds ACCEPT_WINDOW{120};
// Every wait polls in slices this long, so a stop, a deadline or an interrupt is seen within about
// 100 ms.
constexpr int SLICE_MS = 100;

// Compares every byte whatever the first difference: the time taken tells
// nothing of how much of a guess was right.
bool same_secret(const char* a, const char* b) {
  // The OR of the bytewise XORs stays zero only when all 32 bytes match.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < SECRET_CHARS; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string random_secret() {
  std::random_device rd;
  static const char HEX[] = "0123456789abcdef";
  std::string s(SECRET_CHARS, '0');
  for (auto& c : s) c = HEX[rd() & 15];
  return s;
}

void no_delay(int fd) {
  // Sends small frames at once instead of holding them back to fill a segment; a failure to set
  // the option is ignored.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One address of `host` (numeric) and `port`.
Result<sockaddr_storage> resolve(const std::string& host, std::uint16_t port, socklen_t& len) {
  // AI_NUMERICSERV because the port is passed as its decimal text; only the first address found is
  // used, and its length goes out through len.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Error("address " + host + ": " + ::gai_strerror(rc));
  sockaddr_storage out{};
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return out;
}

// Reads exactly n bytes from a blocking socket within the deadline.
bool read_within(int fd, char* p, std::size_t n, std::chrono::steady_clock::time_point deadline,
                 const std::atomic<bool>& stop) {
  while (n > 0) {
    if (stop || std::chrono::steady_clock::now() > deadline) return false;
    pollfd pf{fd, POLLIN, 0};
    // A timeout and a poll error both loop back, so the deadline and the stop flag bound the wait.
    if (::poll(&pf, 1, SLICE_MS) <= 0) continue;
    // A short read advances the pointer and waits for the rest; end of stream, or a read error
    // other than EINTR, fails.
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<StreamServer>> StreamServer::start(const std::string& host,
                                                          std::function<void(int fd)> serve) {
  socklen_t len = 0;
  auto addr = resolve(host, 0, len);
  if (!addr) return std::move(addr).error();
  std::unique_ptr<StreamServer> s(new StreamServer());
  s->listen_fd_ = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // An early return destroys s, and its destructor closes listen_fd_, since no thread has run yet.
  if (s->listen_fd_ < 0) return Error::os(errno);
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&*addr), len) < 0 ||
      ::listen(s->listen_fd_, 4) < 0)
    return Error::os(errno);
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&bound), &blen) < 0)
    return Error::os(errno);
  s->port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s->secret_ = random_secret();
  s->serve_ = std::move(serve);
  // Started last, once secret_ and serve_ are set, because run reads them; the destructor joins
  // before the members go.
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

void StreamServer::run() {
  const auto deadline = std::chrono::steady_clock::now() + ACCEPT_WINDOW;
  int fd = -1;
  // The first connection that presents the secret is the coordinator's.
  while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
    pollfd pf{listen_fd_, POLLIN, 0};
    if (::poll(&pf, 1, SLICE_MS) <= 0) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char got[SECRET_CHARS];
    // Each accepted connection has 10 seconds to send the secret, and no other connection is
    // accepted meanwhile.
    if (read_within(c, got, SECRET_CHARS,
                    std::chrono::steady_clock::now() + std::chrono::seconds(10), stop_) &&
        same_secret(got, secret_.data())) {
      fd = c;
    } else {
      ::close(c);
    }
  }
  ::close(listen_fd_);
  // With the listener closed, no later connection reaches this server; -1 keeps the destructor
  // from closing it a second time.
  listen_fd_ = -1;
  if (fd < 0) return;
  no_delay(fd);
  // Published so the destructor can shut the socket down while serve_ blocks on it.
  conn_fd_ = fd;
  if (!stop_) serve_(fd);
  conn_fd_ = -1;
  ::close(fd);
}

StreamServer::~StreamServer() {
  stop_ = true;
  // Wakes a loop blocked on the connection; the thread closes it.
  if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  // Still open only when start failed before the thread ran, because run closes it before
  // returning.
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

Result<std::unique_ptr<StreamLinks>> StreamLinks::connect(const std::vector<StreamEndpoint>& ends) {
  std::unique_ptr<StreamLinks> links(new StreamLinks());
  for (const auto& e : ends) {
    socklen_t len = 0;
    auto addr = resolve(e.host, e.port, len);
    if (!addr) return Error(e.name + ": " + addr.error().message());
    Link l;
    l.name = e.name;
    l.fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l.fd < 0) return Error(e.name + ": " + Error::os(errno).message());
    // The link is stored before connect, so on any later failure the destroyed StreamLinks closes
    // its descriptor.
    links->links_.push_back(std::move(l));
    Link& k = links->links_.back();
    // Blocking connect, bounded by the system's timeout; the workers are
    // reachable (they answered the cluster a moment ago).
    if (::connect(k.fd, reinterpret_cast<sockaddr*>(&*addr), len) < 0)
      return Error(e.name + ": connect to " + e.host + ":" + std::to_string(e.port) +
                   " failed: " + Error::os(errno).message());
    no_delay(k.fd);
    // The secret goes first, on the blocking socket, because the server reads it before any frame;
    // a short write fails the connect.
    if (::write(k.fd, e.secret.data(), e.secret.size()) != static_cast<ssize_t>(e.secret.size()))
      return Error(e.name + ": " + Error::os(errno).message());
    ::fcntl(k.fd, F_SETFL, ::fcntl(k.fd, F_GETFL) | O_NONBLOCK);
    k.reader = std::make_unique<FdReader>(k.fd, &check_interrupt);
    k.writer = std::make_unique<FdWriter>(k.fd, &check_interrupt);
  }
  return links;
}

StreamLinks::~StreamLinks() {
  for (auto& l : links_)
    if (l.fd >= 0) ::close(l.fd);
}

Error StreamLinks::lost(std::size_t i, const std::string& what, const Error& cause) {
  return Error(links_[i].name + " was lost during " + what + ": " + cause.message());
}

Status StreamLinks::exchange_each(const WorkerGroup::MakeRequest& make, const std::string& what,
                                  const WorkerGroup::TakeReply& take,
                                  const std::function<Status()>& alive) {
  // Every request is written before any reply is read, so all workers work at once; the first
  // failed write ends the exchange.
  for (std::size_t i = 0; i < links_.size(); ++i)
    if (auto st = write_msg(*links_[i].writer, make(i)); !st) return lost(i, what, st.error());
  auto last_check = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < links_.size(); ++i) {
    Link& l = links_[i];
    // Bytes already buffered need no poll; otherwise the loop waits until the socket is readable.
    while (l.reader->buffered() == 0) {
      check_interrupt();
      pollfd pf{l.fd, POLLIN, 0};
      if (::poll(&pf, 1, SLICE_MS) > 0) break;
      // alive runs at most about once per second of waiting; its clock starts after the writes and
      // is shared by all links.
      if (std::chrono::steady_clock::now() - last_check > std::chrono::seconds(1)) {
        if (auto st = alive(); !st) return st;
        last_check = std::chrono::steady_clock::now();
      }
    }
    const std::string tag = "worker:" + std::to_string(i) + ":" + what;
    auto r = read_msg_tagged<WorkerResponse>(*l.reader, tag);
    if (!r) return lost(i, what, r.error());
    if (auto st = take(i, std::move(*r)); !st) return st;
  }
  return {};
}

}  // namespace vt::mp
