// The memory of concurrent directory lists, run by hand:
//   build/bench/bench_relay_list [clients, default 16] [entries, default 100000]
// Build it as Release for figures worth quoting. The registry is filled with
// entries at the longest values the API accepts, then `clients` clients ask
// for the whole list ("ks=all") at once and read it slowly (a first piece,
// a pause, then the rest), so every answer is in flight together. Printed:
// the peak resident memory above the filled registry's while they run
//   1. from the directory's own list route (texts shared by every answer),
//   2. from a peer route that builds each answer whole, as one text of its
//      own per request (the same bytes from the same HTTP layer),
// and the ratio directory/peer (lower is better), and whether every answer
// was the same bytes as the peer's.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/io/runtime.h"
#include "core/nvlog/nvlog.h"
#include "relay/brServer/brServer.h"

namespace {

namespace http = nv::base::http;
using nv::base::tcp;

constexpr const char* kToken = "listbench001";

// VmRSS or VmHWM of this process in MiB.
double StatusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::string(key).size() + 1) / 1024;
  return 0;
}

// Lets VmHWM start again from the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

brServer::ClientForm Longest(size_t i) {
  auto fill = [](std::string head, size_t n) {
    head.resize(n, 'x');
    return head;
  };
  brServer::ClientForm f;
  f.name = fill("relay" + std::to_string(i) + "-", brServer::kMaxNameBytes);
  f.status = true;
  f.ipAddr = fill("host" + std::to_string(i) + ".", brServer::kMaxAddrBytes);
  f.port = "16818";
  f.privToken = "tok12tok12tok12";
  f.global = i % 2 == 0;
  f.maxConnectNum = 999;
  f.remark = fill("remark ", brServer::kMaxRemarkBytes);
  f.secondToken = fill("", brServer::kMaxSecondTokenBytes);
  return f;
}

// Asks for `target`, reads a first piece, waits, then reads the rest; true
// when the body is `want` byte for byte. Nothing of the answer is kept, so
// the clients' side adds nothing to the figures.
bool SlowFetch(uint16_t port, const std::string& target, const std::string& want) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A small receive buffer keeps most of the answer on the server's side.
  s.set_option(asio::socket_base::receive_buffer_size(64 << 10));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string head;
  size_t at = 0;
  bool same = true, first = true;
  char buf[65536];
  for (boost::system::error_code ec; !ec;) {
    std::string_view got(buf, s.read_some(asio::buffer(buf), ec));
    if (first) {
      first = false;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
      const size_t end = (head + std::string(got)).find("\r\n\r\n");
      if (end == std::string::npos) {
        head += got;
        continue;
      }
      const size_t used = end + 4 - head.size();
      head.append(got.substr(0, used));
      got.remove_prefix(used);
    }
    same = same && want.compare(at, got.size(), got) == 0;
    at += got.size();
  }
  return same && at == want.size();
}

double Run(uint16_t port, const std::string& target, const std::string& want, int clients, bool* same) {
  malloc_trim(0);
  ResetPeak();
  const double base = StatusMiB("VmRSS:");
  std::vector<char> equal(static_cast<size_t>(clients), 0);
  std::vector<std::thread> threads;
  for (char& e : equal) threads.emplace_back([&, port] { e = SlowFetch(port, target, want); });
  for (auto& t : threads) t.join();
  for (char e : equal) *same = *same && e;
  return StatusMiB("VmHWM:") - base;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 16;
  const size_t entries = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // as the program sets it at start
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::freopen("/dev/null", "w", stdout);  // the access log line of every request
  nv::base::StartIoThreads();
  nvlog::SetLogLevel("error");

  brServer::Registry registry([] { return int64_t{1'000'000}; }, entries);
  for (size_t i = 0; i < entries; ++i) registry.CreateClientData(Longest(i), "203.0.113.9");
  auto router = std::make_shared<const http::Router>(
      brServer::InitRouter(registry, [] { return std::string(kToken); }));
  http::Server dir(nv::base::IoContext(), brServer::ApiHandler(router));
  // The peer: the same view, built into one text of its own per request.
  http::Server whole(nv::base::IoContext(), [&](http::Request&, http::Response& res) {
    res.Send(200, brServer::ListReplyBody(registry.DataListView("bench", "all")), "application/json; charset=utf-8");
  });
  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  if (!dir.Start(opt).ok() || !whole.Start(opt).ok()) return 1;

  const std::string target = std::string("/api/v1/list-client-service?token=") + kToken + "&pn=bench&ks=all";
  const std::string answer = brServer::ListReplyBody(registry.DataListView("bench", "all"));
  std::fprintf(stderr, "== %d clients listing %zu entries at the longest values, answer %.1f MiB, RSS %.0f MiB\n",
               clients, entries, static_cast<double>(answer.size()) / (1 << 20), StatusMiB("VmRSS:"));
  bool same = true;
  const double shared = Run(dir.port(), target, answer, clients, &same);
  const double peer = Run(whole.port(), target, answer, clients, &same);
  std::fprintf(stderr, "%-40s %10s\n", "route", "peak MiB");
  std::fprintf(stderr, "%-40s %10.1f\n", "directory (shared texts, streamed)", shared);
  std::fprintf(stderr, "%-40s %10.1f\n", "peer (one text built per request)", peer);
  std::fprintf(stderr, "== ratio directory/peer %.2f (lower is better); answers byte for byte equal: %s\n",
               peer > 0 ? shared / peer : 0.0, same ? "yes" : "NO");

  dir.StopBlocking();
  whole.StopBlocking();
  nv::base::StopIoThreads();
  return same ? 0 : 1;
}
