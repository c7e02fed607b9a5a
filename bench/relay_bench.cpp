// The relay directory's request rate and its expiry scan, run by hand:
//   build/bench/bench_relay [seconds per wrk run, default 10]
// Build it as Release for figures worth quoting. With wrk on loopback:
//   1. heartbeat (GET /api/v1/heartbeat with pn, ks and sn: refresh and the
//      re-selection of the node's relay) next to a constant reply of the same
//      bytes from the same HTTP layer;
//   2. list (GET /api/v1/list-client-service) of 1,000 global entries next to
//      a constant reply of the same bytes from the same HTTP layer.
// Ratios are directory/constant requests per second (goal: 0.7 or more).
// Then the expiry scan of 10,000 entries: nothing to remove, and everything
// to remove (every entry selected another), in milliseconds, min/median/max
// of several rounds (goal: under 10; lower is better).
// Environment: CONNECTIONS (default 32), THREADS (wrk threads, default 2),
// EXPIRY_N (entries, default 10000), EXPIRY_ROUNDS (default 7).
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http/server.h"
#include "base/io/runtime.h"
#include "core/nvlog/nvlog.h"
#include "relay/brServer/brServer.h"

namespace {

namespace http = nv::base::http;
using brServer::ClientForm;
using brServer::Registry;
using nv::base::tcp;

constexpr const char* kToken = "benchtoken01";

struct Run {
  double rps = 0, avg_ms = 0, p99_ms = 0;
};

double ToMs(std::string v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

Run Wrk(const std::string& url, int seconds) {
  const char* c = std::getenv("CONNECTIONS");
  const char* t = std::getenv("THREADS");
  std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency '{}' 2>&1", t ? t : "2", c ? c : "32", seconds, url);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  if (out.find("Non-2xx") != std::string::npos || out.find("Requests/sec:") == std::string::npos) {
    std::cerr << "wrk failed for " << url << ":\n" << out;
    std::exit(1);
  }
  Run r;
  r.rps = std::atof(out.c_str() + out.find("Requests/sec:") + 13);
  auto word = [&](size_t at) {
    while (at < out.size() && out[at] == ' ') ++at;
    size_t end = out.find_first_of(" \n", at);
    return out.substr(at, end - at);
  };
  r.avg_ms = ToMs(word(out.find("Latency") + 7));
  r.p99_ms = ToMs(word(out.find("99%") + 3));
  return r;
}

ClientForm Form(const std::string& name) {
  ClientForm f;
  f.name = name;
  f.status = true;
  f.ipAddr = "203.0.113." + std::to_string(name.size() % 250);
  f.port = "16818";
  f.privToken = "tok12";
  f.global = true;
  f.maxConnectNum = 999;
  f.remark = "relay " + name;
  f.secondToken = "0123456789abcdef0123456789abcdef";
  return f;
}

std::string Fetch(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string got;
  char buf[65536];
  for (boost::system::error_code ec; !ec;) got.append(buf, s.read_some(asio::buffer(buf), ec));
  return got.substr(got.find("\r\n\r\n") + 4);
}

double ScanMs(Registry& r) {
  auto t0 = std::chrono::steady_clock::now();
  r.Expire();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // as the program sets it at start
  std::freopen("/dev/null", "w", stdout);  // the access log line of every request
  nv::base::StartIoThreads();
  nvlog::SetLogLevel("error");  // the registry's lines cost nothing during the wrk runs

  Registry registry;
  for (int i = 0; i < 1000; ++i) registry.CreateClientData(Form("relay" + std::to_string(i)), "127.0.0.1");
  const std::string key = registry.Find("relay0")->Keys;
  registry.DataSelectServer("relay0", "relay1", key);
  auto router = std::make_shared<const http::Router>(
      brServer::InitRouter(registry, [] { return std::string(kToken); }));
  http::Server dir(nv::base::IoContext(), brServer::ApiHandler(router));
  http::ServerOptions opt;
  opt.address = "127.0.0.1";
  if (!dir.Start(opt).ok()) return 1;

  const std::string q = std::string("?token=") + kToken + "&pn=relay0&ks=" + key;
  const std::string hbTarget = "/api/v1/heartbeat" + q + "&sn=relay1";
  const std::string listTarget = "/api/v1/list-client-service" + q;
  const std::string hbBody = Fetch(dir.port(), hbTarget);
  const std::string listBody = Fetch(dir.port(), listTarget);
  if (hbBody != R"({"errCode":0,"errMsg":"success"})" || listBody.find("\"Name\":\"relay999\"") == std::string::npos) {
    std::cerr << "the directory did not answer as expected: " << hbBody << "\n";
    return 1;
  }
  // The constant replies: the same bytes, the same content type, the same layer.
  http::Server constant(nv::base::IoContext(), [&](http::Request& req, http::Response& res) {
    res.Send(200, req.path() == "/list" ? listBody : hbBody, "application/json; charset=utf-8");
  });
  if (!constant.Start(opt).ok()) return 1;

  {
    // One list answer built in this thread: the copy under the lock, then the text.
    constexpr int kRounds = 200;
    double copyMs = 0, textMs = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto rows = registry.DataListView("relay0", key);
      auto t1 = std::chrono::steady_clock::now();
      std::string body = brServer::ListReplyBody(rows);
      auto t2 = std::chrono::steady_clock::now();
      copyMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
      textMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    std::fprintf(stderr, "== one list answer of 1,000 rows, the table unchanged: view %.3f ms, answer %.3f ms\n",
                 copyMs / kRounds, textMs / kRounds);
  }
  auto url = [](uint16_t port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  };
  std::fprintf(stderr, "== wrk, %d s per run, list answer %zu bytes (1,000 rows)\n", seconds, listBody.size());
  std::fprintf(stderr, "%-26s %12s %10s %10s\n", "target", "requests/s", "avg ms", "p99 ms");
  auto line = [](const char* what, const Run& r) {
    std::fprintf(stderr, "%-26s %12.0f %10.3f %10.3f\n", what, r.rps, r.avg_ms, r.p99_ms);
  };
  Run hb = Wrk(url(dir.port(), hbTarget), seconds);
  line("heartbeat", hb);
  Run hbConst = Wrk(url(constant.port(), "/hb"), seconds);
  line("constant (heartbeat bytes)", hbConst);
  Run list = Wrk(url(dir.port(), listTarget), seconds);
  line("list, 1,000 entries", list);
  Run listConst = Wrk(url(constant.port(), "/list"), seconds);
  line("constant (list bytes)", listConst);
  std::fprintf(stderr, "== ratios directory/constant, requests per second (goal >= 0.7)\n");
  std::fprintf(stderr, "heartbeat %.2f   list %.2f\n", hb.rps / hbConst.rps, list.rps / listConst.rps);

  // The expiry scan of 10,000 entries, each selecting the next one: with the
  // program log at "error" (the scan and the error line of each entry whose
  // selection went before it) and at "info" (three lines per entry), written
  // to a log file as the service does. Each round builds a fresh registry.
  const int kN = std::getenv("EXPIRY_N") ? std::atoi(std::getenv("EXPIRY_N")) : 10000;
  const int kRounds = std::getenv("EXPIRY_ROUNDS") ? std::max(1, std::atoi(std::getenv("EXPIRY_ROUNDS"))) : 7;
  namespace fs = std::filesystem;
  const fs::path logDir = fs::temp_directory_path() / ("nv-bench-relay-" + std::to_string(getpid()));
  fs::create_directories(logDir);
  // The file output's name is relative to the executable's folder.
  const std::string logFile =
      fs::relative(logDir / "console.txt", fs::canonical("/proc/self/exe").parent_path()).string();
  std::fprintf(stderr, "== expiry scan of %d entries, %d rounds, log file %s (goal < 10 ms)\n", kN, kRounds,
               (logDir / "console.txt").c_str());
  std::fprintf(stderr, "%-12s %-14s %9s %9s %9s\n", "log level", "scan", "min ms", "median ms", "max ms");
  auto stats = [](const char* level, const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::fprintf(stderr, "%-12s %-14s %9.3f %9.3f %9.3f\n", level, what, v.front(), v[v.size() / 2], v.back());
  };
  for (const char* level : {"error", "info"}) {
    nvlog::InitLog("file", logFile, level, 3);
    std::vector<double> keep, drop;
    for (int round = 0; round < kRounds; ++round) {
      int64_t now = 1'000'000;
      Registry big([&now] { return now; });
      std::vector<std::string> keys;
      // "e<i>", appended to: "e" + a temporary made GCC 12 at -O3 warn of an overlapping copy.
      auto name = [](int i) {
        std::string n(1, 'e');
        n += std::to_string(i);
        return n;
      };
      for (int i = 0; i < kN; ++i) keys.push_back(big.CreateClientData(Form(name(i)), "::1").text);
      for (int i = 0; i < kN; ++i) big.DataSelectServer(name(i), name((i + 1) % kN), keys[i]);
      nvlog::Flush();  // the set-up's lines are out of the way
      keep.push_back(ScanMs(big));
      now += 96;
      drop.push_back(ScanMs(big));
      if (big.size() != 0) {
        std::cerr << "the scan left " << big.size() << " entries\n";
        return 1;
      }
      nvlog::Flush();
    }
    stats(level, "nothing stale", keep);
    stats(level, "all stale", drop);
  }
  nvlog::SetLogLevel("error");
  fs::remove_all(logDir);

  dir.StopBlocking();
  constant.StopBlocking();
  nv::base::StopIoThreads();
  return 0;
}
