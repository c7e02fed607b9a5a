#include "proxy/proxy/listener.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/async.h"
#include "base/runtime.h"
#include "core/nvlog/nvlog.h"

namespace proxy {

using boost::system::error_code;

namespace {
// An accept that fails (no descriptors left, no buffers) waits before the
// next try, doubling from 50 ms up to 1 s, so a full table costs no CPU.
constexpr auto kAcceptBackoffMin = std::chrono::milliseconds(50);
constexpr auto kAcceptBackoffMax = std::chrono::seconds(1);
}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  bool same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  return same_digest && a.size() == b.size();
}

struct Listener::Run {
  explicit Run(asio::io_context& ioc) : strand(asio::make_strand(ioc)), acceptor(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  base::TaskGroup accept_task;
  base::TaskGroup sessions;
};

namespace {

awaitable<void> AcceptLoop(tcp::acceptor& acceptor, base::TaskGroup& self,
                           base::TaskGroup& sessions, Listener::Session session) {
  auto closer = self.OnStop(acceptor.get_executor(), [&acceptor] {
    error_code ignored;
    acceptor.close(ignored);
  });
  std::chrono::steady_clock::duration backoff = kAcceptBackoffMin;
  while (!self.stopped()) {
    error_code ec;
    // Each connection lives on the next network thread's context.
    tcp::socket client = co_await acceptor.async_accept(asio::make_strand(base::NextIoContext()),
                                                        asio::redirect_error(base::use_awaitable, ec));
    if (ec) {
      if (self.stopped() || !acceptor.is_open()) break;
      nvlog::CacheLog(3, "null", "Accept failed: " + ec.message());
      co_await base::SleepFor(backoff);
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    auto ex = client.get_executor();
    sessions.Spawn(ex, session(std::move(client), sessions));
  }
}

}  // namespace

base::Status Listener::Start(const std::string& address, uint16_t port, Session session) {
  StopAccepting();
  auto run = std::make_shared<Run>(base::IoContext());
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return base::Status::Fail(where + "invalid address");
  tcp::endpoint ep(addr, port);
  run->acceptor.open(ep.protocol(), ec);
  if (!ec) run->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) run->acceptor.bind(ep, ec);
  if (!ec) run->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Status::Fail(where + ec.message());
  run->port = run->acceptor.local_endpoint(ec).port();
  run->accept_task.Spawn(run->strand, AcceptLoop(run->acceptor, run->accept_task, run->sessions, std::move(session)));
  std::lock_guard lock(mu_);
  current_ = std::move(run);
  return base::Status::Ok();
}

void Listener::StopAccepting() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(current_);
    current_.reset();
    // Runs whose last session has ended are let go.
    std::erase_if(draining_, [](const std::shared_ptr<Run>& r) { return r->sessions.size() == 0; });
  }
  if (!run) return;
  run->accept_task.StopAndWaitBlocking();
  // The accept loop has ended, so nothing else touches the acceptor now; a
  // loop that ended before its posted close ran must not leave it listening.
  boost::system::error_code ignored;
  run->acceptor.close(ignored);
  std::lock_guard lock(mu_);
  draining_.push_back(std::move(run));
}

void Listener::StopAll() {
  StopAccepting();
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(draining_);
  }
  for (auto& r : runs) r->sessions.StopAndWaitBlocking();
}

bool Listener::accepting() const {
  std::lock_guard lock(mu_);
  return current_ != nullptr;
}

uint16_t Listener::port() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->port : 0;
}

int Listener::sessions() const {
  std::lock_guard lock(mu_);
  int n = current_ ? current_->sessions.size() : 0;
  for (const auto& r : draining_) n += r->sessions.size();
  return n;
}

}  // namespace proxy
