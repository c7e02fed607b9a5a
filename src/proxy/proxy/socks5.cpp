#include "proxy/proxy/socks5.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <boost/beast/core.hpp>

#include "base/io/dial.h"
#include "base/io/relay.h"
#include "core/nvlog/nvlog.h"
#include "core/userLog/log.h"

namespace proxy {
namespace {

namespace beast = boost::beast;
using boost::system::error_code;

struct Settings {
  bool auth_on = false;
  std::string username;
  std::string password;
  ProxyTimeouts timeouts;
};

// A failure of one connection: its log text. A request that cannot be served
// gets no failure reply: the connection just closes.
struct Failure {
  std::string text;
};

// The longest handshake message: a sub-negotiation with a name and a
// password of 255 bytes each.
constexpr size_t kReadAhead = 513;

// One connection. Its handshake runs under one timer (the watchdog) rather
// than one per read and write: each step moves the current deadline, and the
// timer is moved only when a step's deadline comes before its expiry; when it
// fires before the deadline it waits again, so every step still ends at its
// own deadline. Shared with the watchdog's wait, which may end after the
// session.
struct Conn {
  explicit Conn(tcp::socket s) : client(std::move(s)), watchdog(client.get_executor()) {}
  tcp::socket client;
  base::DialedSocket dest{tcp::socket(client.get_executor()), {}};
  asio::steady_timer watchdog;
  // When the handshake must be over: no read or write of it goes past this.
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
  // When the step in progress must be over (never past `due`).
  std::chrono::steady_clock::time_point step_due = std::chrono::steady_clock::time_point::max();
  bool watching = false;   // a wait of the watchdog is pending
  bool over = false;       // the handshake has ended: the watchdog stops
  bool timed_out = false;  // the watchdog closed the client
  // What one read brought beyond the bytes asked for: a client that sends
  // its messages together needs one read for them all. Bytes still here
  // after the request belong to the target.
  std::array<uint8_t, kReadAhead> in;
  size_t in_begin = 0;
  size_t in_end = 0;

  void Close() {
    error_code ignored;
    client.close(ignored);
    dest.socket.close(ignored);
  }
  // A step's failure as the reads and writes of the handshake give it.
  error_code Failed(error_code ec) const { return timed_out ? error_code(beast::error::timeout) : ec; }
};

void Watch(std::shared_ptr<Conn> c) {
  c->watching = true;
  asio::steady_timer& timer = c->watchdog;
  timer.async_wait([c = std::move(c)](error_code ec) mutable {
    if (ec == asio::error::operation_aborted) return;  // moved (a new wait is pending) or the handshake ended
    c->watching = false;
    if (c->over) return;
    if (std::chrono::steady_clock::now() < c->step_due) {
      c->watchdog.expires_at(c->step_due);
      Watch(std::move(c));
      return;
    }
    c->timed_out = true;
    c->Close();  // the step in progress ends with an error
  });
}

// One step's deadline, never past the handshake's.
void Arm(const std::shared_ptr<Conn>& c, const Settings& s) {
  c->step_due = std::min(std::chrono::steady_clock::now() + s.timeouts.step, c->due);
  if (c->watching && c->watchdog.expiry() <= c->step_due) return;  // it fires first and looks again
  c->watchdog.expires_at(c->step_due);  // a pending wait ends aborted
  Watch(c);
}

// Reads exactly n bytes (n <= kReadAhead) under one step deadline; the
// count read is in `got`.
awaitable<error_code> ReadExact(const std::shared_ptr<Conn>& cp, const Settings& s, uint8_t* data, size_t n,
                                size_t& got) {
  Conn& c = *cp;
  error_code ec;
  got = 0;
  bool armed = false;
  while (got < n) {
    if (c.in_begin == c.in_end) {
      c.in_begin = c.in_end = 0;
      if (!armed) Arm(cp, s);
      armed = true;
      c.in_end = co_await c.client.async_read_some(asio::buffer(c.in), asio::redirect_error(base::use_awaitable, ec));
      if (c.in_end == 0) co_return c.Failed(ec ? ec : asio::error::eof);
    }
    const size_t take = std::min(n - got, c.in_end - c.in_begin);
    std::memcpy(data + got, c.in.data() + c.in_begin, take);
    c.in_begin += take;
    got += take;
  }
  co_return ec;
}

awaitable<error_code> WriteAll(const std::shared_ptr<Conn>& c, const Settings& s, const uint8_t* data, size_t n) {
  error_code ec;
  Arm(c, s);
  co_await asio::async_write(c->client, asio::buffer(data, n), asio::redirect_error(base::use_awaitable, ec));
  co_return ec ? c->Failed(ec) : ec;
}

std::string ErrText(const error_code& ec) { return ec ? ec.message() : "EOF"; }

// The greeting and the method choice; an empty text is success.
awaitable<std::string> getUserAuthMsg(const std::shared_ptr<Conn>& c, const Settings& s) {
  std::array<uint8_t, 255> buf{};
  size_t got = 0;
  if (error_code ec = co_await ReadExact(c, s, buf.data(), 2, got); ec)
    co_return "[getUserAuthMsg]reading header(n=" + std::to_string(got) + "): " + ErrText(ec);
  if (buf[0] != kSocksVersion) co_return "invalid version";
  const size_t nmethods = buf[1];
  if (nmethods > 0) {
    if (error_code ec = co_await ReadExact(c, s, buf.data(), nmethods, got); ec)
      co_return "reading methods: " + ErrText(ec);
  }
  const uint8_t wanted = s.auth_on ? kMethodUserPass : kMethodNone;
  uint8_t choice = kMethodRefused;
  for (size_t i = 0; i < nmethods; ++i)
    if (buf[i] == wanted) choice = wanted;
  const uint8_t rsp[2] = {kSocksVersion, choice};
  if (error_code ec = co_await WriteAll(c, s, rsp, 2); ec) co_return "write rsp: " + ec.message();
  if (choice == kMethodRefused) co_return "no acceptable method";
  co_return std::string();
}

enum class Expect { kSubNegotiation, kRequest };

awaitable<Failure> SubNegotiation(const std::shared_ptr<Conn>& c, const Settings& s, uint8_t ulen) {
  std::array<uint8_t, 255> name{}, pass{};
  size_t got = 0;
  if (ulen == 0) co_return Failure{"get user len error"};
  if (error_code ec = co_await ReadExact(c, s, name.data(), ulen, got); ec) co_return Failure{"get username error"};
  uint8_t plen = 0;
  if (error_code ec = co_await ReadExact(c, s, &plen, 1, got); ec)
    co_return Failure{"get password buf error: " + ErrText(ec)};
  if (plen == 0) co_return Failure{"get password len error"};
  if (error_code ec = co_await ReadExact(c, s, pass.data(), plen, got); ec)
    co_return Failure{"get password error: " + ErrText(ec)};
  const std::string_view user(reinterpret_cast<const char*>(name.data()), ulen);
  const std::string_view password(reinterpret_cast<const char*>(pass.data()), plen);
  const bool user_ok = ConstantTimeEqual(user, s.username);
  const bool pass_ok = ConstantTimeEqual(password, s.password);
  if (!(user_ok && pass_ok)) {
    const uint8_t rsp[2] = {kAuthVersion, 0x01};
    co_await WriteAll(c, s, rsp, 2);
    nvlog::Error("socks5 auth failed, user name offered:{} configured:{}", user, s.username);
    co_return Failure{"invalid user/passwd"};
  }
  const uint8_t rsp[2] = {kAuthVersion, 0x00};
  if (error_code ec = co_await WriteAll(c, s, rsp, 2); ec) co_return Failure{"auto reponse: " + ec.message()};
  error_code ec;
  const tcp::endpoint peer = c->client.remote_endpoint(ec);
  userLog::CacheUserLog(1, "null", "ip:{} name:{} socks5 auth access", peer.address().to_string(), user);
  co_return Failure{};
}

awaitable<Failure> Request(const std::shared_ptr<Conn>& c, const Settings& s) {
  std::array<uint8_t, 255> buf{};
  size_t got = 0;
  if (error_code ec = co_await ReadExact(c, s, buf.data(), 2, got); ec)
    co_return Failure{"invalid address: " + ErrText(ec)};
  const uint8_t atyp = buf[1];
  std::string host;
  if (atyp == 1) {
    if (error_code ec = co_await ReadExact(c, s, buf.data(), 4, got); ec)
      co_return Failure{"invalid IPv4: " + ErrText(ec)};
    host = std::to_string(buf[0]) + "." + std::to_string(buf[1]) + "." + std::to_string(buf[2]) + "." +
           std::to_string(buf[3]);
  } else if (atyp == 3) {
    uint8_t len = 0;
    if (error_code ec = co_await ReadExact(c, s, &len, 1, got); ec)
      co_return Failure{"invalid hostname: " + ErrText(ec)};
    if (len == 0) co_return Failure{"invalid hostname: empty"};
    if (error_code ec = co_await ReadExact(c, s, buf.data(), len, got); ec)
      co_return Failure{"invalid hostname: " + ErrText(ec)};
    host.assign(reinterpret_cast<const char*>(buf.data()), len);
  } else if (atyp == 4) {
    co_return Failure{"IPv6: no supported yet"};
  } else {
    co_return Failure{"invalid atyp"};
  }
  uint8_t pb[2] = {0, 0};
  if (error_code ec = co_await ReadExact(c, s, pb, 2, got); ec) co_return Failure{"read port: " + ErrText(ec)};
  const uint16_t port = static_cast<uint16_t>(pb[0] << 8 | pb[1]);
  nvlog::Debug("destAddrPort:{}:{}", host, port);
  base::DialOptions opts;
  opts.timeout = s.timeouts.dial;
  auto ex = c->client.get_executor();
  c->step_due = std::chrono::steady_clock::time_point::max();  // the dial has its own deadline
  base::Result<base::DialedSocket> d = co_await base::Dial(ex, host, port, opts);
  if (!d) co_return Failure{"dial dst: " + d.status().text};
  c->dest = std::move(*d);
  c->due = std::chrono::steady_clock::now() + s.timeouts.step;  // the dial may have taken the handshake's time
  const uint8_t ok[10] = {kSocksVersion, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (error_code ec = co_await WriteAll(c, s, ok, sizeof ok); ec) {
    error_code ignored;
    c->dest.socket.close(ignored);
    co_return Failure{"write rsp: " + ec.message()};
  }
  co_return Failure{};
}

// One message after the greeting: a sub-negotiation or a request, whichever
// the connection expects; the other kind ends it before any answer or dial.
awaitable<Failure> connectRequst(const std::shared_ptr<Conn>& c, const Settings& s, Expect expect) {
  uint8_t head[2] = {0, 0};
  size_t got = 0;
  if (error_code ec = co_await ReadExact(c, s, head, 2, got); ec)
    co_return Failure{"[connectRequst]reading header(n=" + std::to_string(got) + "): " + ErrText(ec)};
  if (head[0] == kSocksVersion && head[1] == 1) {
    if (expect != Expect::kRequest) co_return Failure{"request before authentication"};
    co_return co_await Request(c, s);
  }
  if (head[0] == kAuthVersion) {
    if (expect != Expect::kSubNegotiation) co_return Failure{"sub-negotiation after authentication"};
    co_return co_await SubNegotiation(c, s, head[1]);
  }
  // BIND, UDP ASSOCIATE and anything that is not SOCKS5.
  co_return Failure{"invalid ver/cmd"};
}

awaitable<void> processSocks5Data(tcp::socket socket, base::TaskGroup& group, std::shared_ptr<const Settings> s) {
  auto cp = std::make_shared<Conn>(std::move(socket));
  Conn& c = *cp;
  error_code ec;
  auto ex = c.client.get_executor();
  auto closer = group.OnStop(ex, [&c] { c.Close(); });
  // Ends the watchdog however the handshake ends.
  struct EndWatch {
    Conn& c;
    void operator()() {
      if (c.over) return;
      c.over = true;
      c.watchdog.cancel();
    }
    ~EndWatch() { (*this)(); }
  } end_watch{c};
  c.due = std::chrono::steady_clock::now() + s->timeouts.head;
  if (std::string err = co_await getUserAuthMsg(cp, *s); !err.empty()) {
    nvlog::CacheLog(3, "null", "get user auth msg error:" + err);
    c.Close();
    co_return;
  }
  Failure f;
  if (s->auth_on) f = co_await connectRequst(cp, *s, Expect::kSubNegotiation);
  if (f.text.empty()) f = co_await connectRequst(cp, *s, Expect::kRequest);
  if (!f.text.empty()) {
    nvlog::CacheLog(3, "null", "connect error:" + f.text);
    c.Close();
    co_return;
  }
  end_watch();
  if (c.in_begin < c.in_end) {
    // The client sent ahead of the reply: that goes first.
    co_await asio::async_write(c.dest.socket, asio::buffer(c.in.data() + c.in_begin, c.in_end - c.in_begin),
                               asio::redirect_error(base::use_awaitable, ec));
    if (ec) {
      c.Close();
      co_return;
    }
  }
  base::RelayOptions ro;
  ro.idle = s->timeouts.idle;
  co_await base::Relay(c.client, c.dest.socket, ro);
}

}  // namespace

base::Status Socks5Server::Start(const Socks5Options& options) {
  auto s = std::make_shared<Settings>();
  s->auth_on = !options.username.empty() && !options.password.empty();
  s->username = options.username;
  s->password = options.password;
  s->timeouts = options.timeouts;
  std::shared_ptr<const Settings> settings = std::move(s);
  return listener_.Start(options.address, options.port, [settings](tcp::socket client, base::TaskGroup& group) {
    return processSocks5Data(std::move(client), group, settings);
  });
}

}  // namespace proxy
