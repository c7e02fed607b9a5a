#include "base/http/server.h"

// g++ 12 pairs the coroutine frames' sized operator delete with the wrong new
// when it inlines them (a false alarm on Asio's awaitable frames).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <set>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/runtime.h"

namespace nv::base::http {

namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr size_t kDrainLimit = 256 << 10;  // unread request body skipped to keep the connection, 256 KiB
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

beast::tcp_stream& Lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& Lowest(beast::ssl_stream<beast::tcp_stream>& s) { return beast::get_lowest_layer(s); }

// One connection: the coroutine reads request headers on the strand; the
// handler's body reads and streamed writes are posted to the strand and waited
// for on the handler's thread.
//
// Body reads hand over as much as the caller's buffer takes in one trip to the
// strand: a read goes on while the socket has bytes waiting, so a large upload
// costs one thread hand-off per buffer, not one per segment. A body of known
// length goes from the socket straight into the caller's buffer; a chunked one
// goes through the parser (and a 64 KiB read buffer) for its framing.
template <class Stream>
class Conn final : public detail::Channel {
 public:
  Conn(Stream& stream, asio::any_io_executor strand, const ServerOptions& opt)
      : stream_(stream), strand_(std::move(strand)), opt_(opt) {}

  bhttp::request_parser<bhttp::buffer_body>& parser() { return *parser_; }
  beast::flat_buffer& buffer() { return buffer_; }
  void NewParser() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(opt_.header_limit));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // handlers bound what they read
    direct_ = false;
    remaining_ = 0;
  }
  // After the header: how the body will be read.
  void BeginBody() {
    auto length = parser_->content_length();
    direct_ = !parser_->chunked() && length.has_value();
    remaining_ = direct_ ? *length : 0;
  }

  size_t ReadBody(char* buf, size_t n, error_code& ec) override {
    if (BodyDone() || n == 0) return 0;
    auto [e, got] = Bridge([this, buf, n](auto cb) {
      if (direct_)
        DirectRead(buf, n, 0, std::move(cb));
      else
        ParsedRead(buf, n, 0, std::move(cb));
    });
    if (e) ec = e;
    return got;
  }

  bool BodyDone() const override { return direct_ ? remaining_ == 0 : parser_->is_done(); }

  void WriteHeader(bhttp::response_header<>& header, bool chunked, error_code& ec) override {
    msg_.emplace();
    msg_->base() = header;
    if (chunked) msg_->chunked(true);
    msg_->body().data = nullptr;
    msg_->body().more = true;
    sr_.emplace(*msg_);
    ec = Bridge([this](auto cb) {
           Lowest(stream_).expires_after(opt_.idle_timeout);
           bhttp::async_write_header(stream_, *sr_, std::move(cb));
         }).first;
  }

  void WriteBody(std::string_view data, bool last, error_code& ec) override {
    msg_->body().data = data.empty() ? nullptr : const_cast<char*>(data.data());
    msg_->body().size = data.size();
    msg_->body().more = !last;
    auto r = Bridge([this](auto cb) {
      Lowest(stream_).expires_after(opt_.idle_timeout);
      bhttp::async_write(stream_, *sr_, std::move(cb));
    });
    ec = r.first == bhttp::error::need_buffer ? error_code{} : r.first;
  }

 private:
  template <class Init>
  std::pair<error_code, size_t> Bridge(Init init) {
    std::promise<std::pair<error_code, size_t>> done;
    auto result = done.get_future();
    asio::post(strand_, [&done, init = std::move(init)]() mutable {
      init([&done](error_code ec, size_t n) { done.set_value({ec, n}); });
    });
    return result.get();
  }

  // Whether more body bytes can be read without waiting for the client.
  bool Readable() {
    error_code ignored;
    return Lowest(stream_).socket().available(ignored) > 0;
  }

  // On the strand: bytes left behind the header first, then the socket into
  // buf, never past the body's end (the next request's bytes stay unread).
  template <class Done>
  void DirectRead(char* buf, size_t n, size_t got, Done done) {
    if (got == 0 && buffer_.size() > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>({n, buffer_.size(), remaining_}));
      asio::buffer_copy(asio::buffer(buf, take), buffer_.data());
      buffer_.consume(take);
      remaining_ -= take;
      got = take;
    }
    if (remaining_ == 0 || got == n || (got > 0 && !Readable())) return done(error_code{}, got);
    size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, remaining_));
    Lowest(stream_).expires_after(opt_.idle_timeout);
    stream_.async_read_some(asio::buffer(buf + got, want),
                            [this, buf, n, got, done = std::move(done)](error_code e, size_t k) mutable {
                              remaining_ -= k;
                              got += k;
                              if (e) {
                                // The client went away before the announced length.
                                if (e == asio::error::eof || e == asio::ssl::error::stream_truncated)
                                  e = bhttp::error::partial_message;
                                return done(e, got);
                              }
                              DirectRead(buf, n, got, std::move(done));
                            });
  }

  // On the strand: a chunked body through the parser.
  template <class Done>
  void ParsedRead(char* buf, size_t n, size_t got, Done done) {
    if (buffer_.capacity() < kParsedReadBuffer) buffer_.reserve(kParsedReadBuffer);
    auto& body = parser_->get().body();
    body.data = buf + got;
    body.size = n - got;
    Lowest(stream_).expires_after(opt_.idle_timeout);
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [this, buf, n, got, done = std::move(done)](error_code e, size_t) mutable {
                             if (e == bhttp::error::need_buffer) e = {};
                             size_t room = n - got;
                             got += room - parser_->get().body().size;
                             parser_->get().body().data = nullptr;
                             if (e || parser_->is_done() || got == n || (got > 0 && buffer_.size() == 0 && !Readable()))
                               return done(e, got);
                             ParsedRead(buf, n, got, std::move(done));
                           });
  }

  static constexpr size_t kParsedReadBuffer = 64 << 10;

  Stream& stream_;
  asio::any_io_executor strand_;
  const ServerOptions& opt_;
  bool direct_ = false;
  uint64_t remaining_ = 0;  // body bytes still to come when direct_
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  std::optional<bhttp::response<bhttp::buffer_body>> msg_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> sr_;
};

bool NoBodyStatus(unsigned code) { return code < 200 || code == 204 || code == 304; }

tcp::endpoint Normalise(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port());
  return ep;
}

}  // namespace

struct Server::Impl {
  Impl(asio::io_context& ioc, Handler h) : ioc(ioc), handler(std::move(h)), acceptor(ioc) {}

  asio::io_context& ioc;
  Handler handler;
  ServerOptions opt;
  tcp::acceptor acceptor;
  TaskGroup tasks;
  bool started = false;

  asio::thread_pool& Pool() { return opt.pool ? *opt.pool : HandlerPool(); }

  awaitable<void> AcceptLoop() {
    auto guard = tasks.OnStop(acceptor.get_executor(), [this] {
      error_code ignored;
      acceptor.close(ignored);
    });
    for (;;) {
      tcp::socket sock(asio::make_strand(ioc));
      error_code ec;
      co_await acceptor.async_accept(sock, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || tasks.stopped()) co_return;
        // Out of descriptors and the like: back off instead of spinning.
        asio::steady_timer t(ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      // Headers and bodies go out in separate writes; without this a small
      // streamed answer waits for the peer's delayed acknowledgement.
      sock.set_option(tcp::no_delay(true), ec);
      auto ex = sock.get_executor();
      tasks.Spawn(ex, Session(std::move(sock)));
    }
  }

  awaitable<void> Session(tcp::socket sock) {
    error_code ec;
    tcp::endpoint peer = Normalise(sock.remote_endpoint(ec));
    tcp::endpoint local = Normalise(sock.local_endpoint(ec));
    auto ex = sock.get_executor();
    if (opt.tls) {
      beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *opt.tls);
      auto closer = tasks.OnStop(ex, [&stream] { beast::get_lowest_layer(stream).close(); });
      beast::get_lowest_layer(stream).expires_after(opt.handshake_timeout);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
      if (ec) co_return;
      if (co_await Serve(stream, ex, peer, local, true)) {
        beast::get_lowest_layer(stream).expires_after(kShutdownTimeout);
        co_await stream.async_shutdown(asio::redirect_error(use_awaitable, ec));
      }
      beast::get_lowest_layer(stream).close();
    } else {
      beast::tcp_stream stream(std::move(sock));
      auto closer = tasks.OnStop(ex, [&stream] { stream.close(); });
      if (co_await Serve(stream, ex, peer, local, false)) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream.close();
    }
  }

  // Serves requests until the connection ends; true when it ended in order
  // (the caller then shuts it down politely).
  template <class Stream>
  awaitable<bool> Serve(Stream& stream, asio::any_io_executor ex, tcp::endpoint peer, tcp::endpoint local,
                        bool tls) {
    Conn<Stream> conn(stream, ex, opt);
    for (;;) {
      conn.NewParser();
      error_code ec;
      Lowest(stream).expires_after(opt.idle_timeout);
      co_await bhttp::async_read_header(stream, conn.buffer(), conn.parser(), asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::end_of_stream) co_return true;
      if (ec) {
        if (ec == bhttp::error::header_limit)
          co_await SendError(stream, bhttp::status::request_header_fields_too_large);
        else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category())
          co_await SendError(stream, bhttp::status::bad_request);
        co_return false;
      }
      conn.BeginBody();
      auto& header = conn.parser().get().base();
      Request req(header, &conn, peer, local, tls);
      Response res(&conn, req.IsHead(), header.version(), req.keep_alive());
      auto job = [this, &req, &res] { RunHandler(req, res); };
      co_await RunOn(Pool(), std::move(job));
      if (!res.started()) {
        if (!co_await SendWhole(stream, req, res)) co_return false;
      }
      if (res.close_after() || !conn.BodyDone()) co_return true;
    }
  }

  // On the pool: the handler, then the end of a streamed answer and a drain
  // of a small unread body.
  void RunHandler(Request& req, Response& res) {
    try {
      handler(req, res);
    } catch (...) {
      std::string what = CurrentExceptionText();
      if (opt.on_handler_exception)
        opt.on_handler_exception(what);
      else
        ReportUnexpected(what);
      if (!res.started()) {
        res.header() = {};
        res.header().version(req.version());
        res.Send(500, {});
      }
      res.CloseAfter();
    }
    if (res.started() && !res.finished()) res.Finish();
    // A client still waiting for 100 Continue sends no body: close instead.
    if (!req.BodyDone() && req.AwaitingContinue()) res.CloseAfter();
    if (!req.BodyDone() && !res.close_after()) {
      char buf[16 << 10];
      size_t drained = 0;
      while (!req.BodyDone() && drained < kDrainLimit) {
        size_t got = req.Read(buf, sizeof buf);
        if (got == 0) break;
        drained += got;
      }
      if (!req.BodyDone()) res.CloseAfter();
    }
  }

  template <class Stream>
  awaitable<bool> SendWhole(Stream& stream, Request& req, Response& res) {
    unsigned code = res.header().result_int();
    bool keep = !res.close_after();
    error_code ec;
    Lowest(stream).expires_after(opt.idle_timeout);
    if (req.IsHead() || NoBodyStatus(code)) {
      bhttp::response<bhttp::empty_body> msg;
      msg.base() = std::move(res.header());
      if (!NoBodyStatus(code) && msg.find(bhttp::field::content_length) == msg.end())
        msg.set(bhttp::field::content_length, std::to_string(res.body().size()));
      msg.keep_alive(keep);
      co_await bhttp::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
    } else {
      bhttp::response<bhttp::string_body> msg;
      msg.base() = std::move(res.header());
      msg.body() = std::move(res.body());
      msg.prepare_payload();
      msg.keep_alive(keep);
      co_await bhttp::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
    }
    co_return !ec;
  }

  template <class Stream>
  awaitable<void> SendError(Stream& stream, bhttp::status status) {
    bhttp::response<bhttp::string_body> msg(status, 11);
    msg.keep_alive(false);
    msg.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    msg.body() = std::string(bhttp::obsolete_reason(status));
    msg.prepare_payload();
    error_code ec;
    Lowest(stream).expires_after(opt.idle_timeout);
    co_await bhttp::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
  }
};

Server::Server(asio::io_context& ioc, Handler handler) : impl_(std::make_shared<Impl>(ioc, std::move(handler))) {}

Server::~Server() {
  if (impl_->started && !impl_->tasks.stopped()) impl_->tasks.StopAndWaitBlocking();
}

Status Server::Start(const ServerOptions& options) {
  impl_->opt = options;
  error_code ec;
  auto addr = asio::ip::make_address(options.address, ec);
  std::string where = "listen tcp " + options.address + ":" + std::to_string(options.port) + ": ";
  if (ec) return Status::Fail(where + ec.message());
  tcp::endpoint ep(addr, options.port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "bind: " + ec.message());
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return Status::Fail(where + "listen: " + ec.message());
  }
  port_ = a.local_endpoint(ec).port();
  impl_->started = true;
  impl_->tasks.Spawn(impl_->ioc, impl_->AcceptLoop());
  return Status::Ok();
}

awaitable<void> Server::Stop() { return impl_->tasks.StopAndWait(); }
void Server::StopBlocking() { impl_->tasks.StopAndWaitBlocking(); }

Result<std::shared_ptr<asio::ssl::context>> MakeServerTlsContext(const std::string& cert_file,
                                                                 const std::string& key_file) {
  for (const std::string* f : {&cert_file, &key_file}) {
    struct stat st;
    if (::stat(f->c_str(), &st) != 0) return Status::Fail("open " + *f + ": " + std::strerror(errno));
  }
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain_file(cert_file, ec);
  if (ec) return Status::Fail("tls: certificate " + cert_file + ": " + ec.message());
  ctx->use_private_key_file(key_file, asio::ssl::context::pem, ec);
  if (ec) return Status::Fail("tls: private key " + key_file + ": " + ec.message());
  return ctx;
}

}  // namespace nv::base::http
