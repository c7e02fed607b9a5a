#include "base/outbound/http_client.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "base/core/text.h"
#include "base/io/file_util.h"
#include "base/io/runtime.h"
#include "base/outbound/curl_lib.h"
#include "base/outbound/http_beast.h"

namespace nv::base {
namespace {

// The loaded library; only after Fetch has seen Curl() succeed.
const CurlLib& Lib() { return *Curl(nullptr); }


// Where the answer body goes.
struct Sink {
  HttpResponse* res;
  int64_t limit;
  AtomicFile* file;   // the download's temporary file, nullptr for memory
  std::string failure;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->res->bytes + static_cast<int64_t>(len) > s->limit) {
    s->res->too_large = true;
    return 0;  // ends the transfer
  }
  s->res->bytes += static_cast<int64_t>(len);
  if (s->file == nullptr) {
    s->res->body.append(data, len);
    return len;
  }
  if (int e = s->file->Write(std::string_view(data, len))) {
    s->failure = PathErrorText("write", s->file->temp_path(), e);
    return 0;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* res = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    res->headers.clear();  // a redirect or a 100 Continue: only the last answer counts
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnUpload(char* buf, size_t size, size_t n, void* user) {
  int fd = *static_cast<int*>(user);
  for (;;) {
    ssize_t r = ::read(fd, buf, size * n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return CURL_READFUNC_ABORT;
  }
}

// Rewinds an upload when an authentication round makes curl send it again.
int OnSeek(void* user, curl_off_t offset, int origin) {
  int fd = *static_cast<int*>(user);
  return ::lseek(fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

struct CurlFree {
  void operator()(curl_slist* l) const { Lib().slist_free_all(l); }
  void operator()(curl_mime* m) const { Lib().mime_free(m); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The calling thread's easy handle, lent to one request at a time. The
// handle outlives its requests, so its cache keeps the connections (and TLS
// sessions and DNS answers) of the servers it spoke with: a chain of calls
// to one peer pays one connection. Every request starts from the library's
// defaults, and the lease resets the handle when the request is done, so no
// option of one request (nor a pointer into its frame) reaches the next.
class HandleLease {
 public:
  HandleLease() : c_(Handle().c) {}
  ~HandleLease() {
    if (c_) Lib().easy_reset(c_);
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;
  CURL* get() const { return c_; }

 private:
  struct Owned {
    CURL* c = Lib().easy_init();
    ~Owned() {
      if (c) Lib().easy_cleanup(c);
    }
  };
  static Owned& Handle() {
    thread_local Owned handle;
    return handle;
  }
  CURL* c_;
};

}  // namespace

std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return {};
}

namespace {

std::atomic<bool> transfers_stopped{false};

// Called about once a second also while nothing moves: ends a transfer of a
// stopping process, or one whose requester has gone.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* gone = static_cast<const std::function<bool()>*>(user);
  return transfers_stopped.load() || (*gone && (*gone)()) ? 1 : 0;
}

thread_local const RequesterScope* tScope = nullptr;

HttpResponse CurlTransfer(const HttpRequest& req, const std::function<bool()>& gone);

// Runs `transfer` once the request has its place (or the thread holds one),
// for the thread's requester; a requester gone meanwhile is the answer's failure.
template <class T>
HttpResponse Admitted(const HttpRequest& req, T transfer) {
  HttpResponse res;
  if (transfers_stopped) {
    res.error = Status::Fail("transfers stopped");
    return res;
  }
  const RequesterScope* scope = RequesterScope::Current();
  Requester who = scope != nullptr ? scope->who() : Requester{};
  who.reserved = who.reserved || req.reserved;
  std::optional<PlaceBudget::Place> place;
  if (scope == nullptr || !scope->Holds(req.bulk)) {
    Status why;
    place = PlacesOf(req.bulk).Take(who, std::chrono::steady_clock::now() + req.timeout, &why);
    if (!place) {
      res.error = why;
      return res;
    }
  }
  res = transfer(who.gone);
  if (!res.ok() && who.Gone()) res.error = Status::Fail(kRequesterGone);
  return res;
}

}  // namespace

void StopAllTransfers() { transfers_stopped = true; }

RequesterScope::RequesterScope(const Requester& who, const PlaceBudget::Place* held, bool bulk)
    : who_(who), held_(held), bulk_(bulk), outer_(tScope) {
  tScope = this;
}

RequesterScope::~RequesterScope() { tScope = outer_; }

const RequesterScope* RequesterScope::Current() { return tScope; }

HttpResponse Fetch(const HttpRequest& req) {
  CheckOutboundFetch();
  if (std::optional<PlainUrl> url = PlainRequestUrl(req)) {
    auto plain = [&req, &url](const std::function<bool()>& gone) {
      auto stopped = [&gone] { return transfers_stopped.load() || (gone && gone()); };
      return FetchPlain(req, *url, stopped);
    };
    return Admitted(req, plain);
  }
  return FetchThroughCurl(req);
}

HttpResponse FetchThroughCurl(const HttpRequest& req) {
  CheckOutboundFetch();
  auto curl = [&req](const std::function<bool()>& gone) { return CurlTransfer(req, gone); };
  return Admitted(req, curl);
}

namespace {

HttpResponse CurlTransfer(const HttpRequest& req, const std::function<bool()>& gone) {
  HttpResponse res;
  std::string unloaded;
  if (Curl(&unloaded) == nullptr) {
    res.error = Status::Fail(unloaded);
    return res;
  }
  const CurlLib& lib = Lib();
  HandleLease curl;
  if (!curl.get()) {
    res.error = Status::Fail("curl init failed");
    return res;
  }
  CURL* c = curl.get();
  lib.easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_NOPROXY, "*");
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.low_speed_bytes > 0 && req.low_speed_time.count() > 0) {
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(req.low_speed_bytes));
    lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed_time.count()));
  }
  if (req.follow_redirects) {
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  }
  lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  if (!req.username.empty()) {
    lib.easy_setopt(c, CURLOPT_HTTPAUTH, req.any_auth ? (CURLAUTH_BASIC | CURLAUTH_DIGEST) : CURLAUTH_BASIC);
    lib.easy_setopt(c, CURLOPT_USERNAME, req.username.c_str());
    lib.easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }

  if (!req.verify_peer) {
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }

  std::unique_ptr<curl_slist, CurlFree> headers;
  auto add_header = [&headers, &lib](const std::string& line) {
    curl_slist* next = lib.slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  if (!req.content_type.empty()) add_header("Content-Type: " + req.content_type);
  for (const auto& [k, v] : req.headers) add_header(v.empty() ? k + ";" : k + ": " + v);

  Fd upload;
  std::unique_ptr<curl_mime, CurlFree> mime;
  std::vector<Fd> partFiles(req.mime.size());  // open until the transfer ends
  if (!req.mime.empty()) {
    mime.reset(lib.mime_init(c));
    for (size_t i = 0; i < req.mime.size(); ++i) {
      const HttpRequest::MimePart& p = req.mime[i];
      curl_mimepart* part = lib.mime_addpart(mime.get());
      lib.mime_name(part, p.name.c_str());
      if (p.file.empty()) {
        lib.mime_data(part, p.value.data(), p.value.size());
        continue;
      }
      // The file is opened here, once: a missing file, or one that is not
      // regular (a FIFO would hold the call), is this request's failure
      // text, and the bytes sent are those of the file looked at.
      struct stat st {};
      int fd = OpenRegularAt(AT_FDCWD, p.file, 0, &st);
      if (fd < 0) {
        res.error = Status::Fail("open " + p.file + ": " + OpenErrorText(-fd));
        return res;
      }
      partFiles[i].fd = fd;
      if (lib.mime_data_cb(part, static_cast<curl_off_t>(st.st_size), OnUpload, OnSeek, nullptr, &partFiles[i].fd) !=
          CURLE_OK) {
        res.error = Status::Fail(PathErrorText("open", p.file, ENOMEM));
        return res;
      }
      lib.mime_filename(part, p.file_name.c_str());
      lib.mime_type(part, "application/octet-stream");
    }
    lib.easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.upload_file.empty()) {
    upload.fd = OpenRegularAt(AT_FDCWD, req.upload_file);
    struct stat st {};
    if (upload.fd < 0) {
      res.error = Status::Fail("open " + req.upload_file + ": " + OpenErrorText(-upload.fd));
      return res;
    }
    if (fstat(upload.fd, &st) != 0) {
      res.error = Status::Fail(PathErrorText("open", req.upload_file, errno));
      return res;
    }
    lib.easy_setopt(c, CURLOPT_UPLOAD, 1L);
    lib.easy_setopt(c, CURLOPT_READFUNCTION, OnUpload);
    lib.easy_setopt(c, CURLOPT_READDATA, &upload.fd);
    lib.easy_setopt(c, CURLOPT_SEEKFUNCTION, OnSeek);
    lib.easy_setopt(c, CURLOPT_SEEKDATA, &upload.fd);
    lib.easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
    if (req.method != "PUT") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST" || !req.body.empty()) {
      lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      lib.easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    } else {
      lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      lib.easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    if (req.method != "POST") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (headers) lib.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  Sink sink{&res, req.max_body, nullptr, {}};
  AtomicFile out;  // removed unless the transfer completes
  if (!req.download_file.empty()) {
    if (int e = out.Create(req.download_file, 0666)) {
      res.error = Status::Fail(PathErrorText("open", req.download_file, e));
      return res;
    }
    sink.file = &out;
  }
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &res);
  char errbuf[CURL_ERROR_SIZE] = {0};
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  lib.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  lib.easy_setopt(c, CURLOPT_XFERINFODATA, &gone);

  CURLcode rc = lib.easy_perform(c);
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &res.status);
  if (rc == CURLE_FILESIZE_EXCEEDED) res.too_large = true;
  if (res.too_large) {
    res.error = Status::Fail(AnswerTooLargeText(req.max_body));
  } else if (!sink.failure.empty()) {
    res.error = Status::Fail(sink.failure);
  } else if (rc != CURLE_OK) {
    res.error = Status::Fail(errbuf[0] ? std::string(errbuf) : std::string(lib.easy_strerror(rc)));
  }
  if (sink.file != nullptr) {
    // A failed sync or close drops the download as a broken transfer would.
    bool keep = res.ok() && out.Sync() == 0 && out.Close() == 0;
    if (keep) {
      if (int e = out.Replace()) res.error = Status::Fail(PathErrorText("rename", req.download_file, e));
    }
  }
  return res;
}

}  // namespace

// Twice the places: jobs handed over without a place (a sync task's loop)
// wait for theirs on a thread of the pool, and must never keep a job that
// holds one from a thread.
ThreadPool& ControlPool() {
  static ThreadPool* pool = new ThreadPool(2 * kControlCalls, ThreadRole::kControl);
  return *pool;
}

ThreadPool& BulkPool() {
  static ThreadPool* pool = new ThreadPool(2 * kBulkTransfers, ThreadRole::kBulk);
  return *pool;
}

namespace {
PlaceRules RulesOf(int places) {
  PlaceRules r;
  r.places = places;
  r.reserve = kReservedPlaces;
  r.share = kAccountShare;
  r.waiting = kAccountWaiting;
  return r;
}
}  // namespace

PlaceBudget& ControlPlaces() {
  static auto* budget = new PlaceBudget(RulesOf(kControlCalls));
  return *budget;
}

PlaceBudget& BulkPlaces() {
  static auto* budget = new PlaceBudget(RulesOf(kBulkTransfers));
  return *budget;
}

awaitable<Status> RunWithPlace(bool bulk, Requester who, std::chrono::steady_clock::duration wait,
                               std::function<void()> fn) {
  Status why;
  Requester asking = who;  // named first: g++ 12
  std::optional<PlaceBudget::Place> place =
      co_await PlacesOf(bulk).TakeAsync(std::move(asking), std::chrono::steady_clock::now() + wait, &why);
  if (!place) co_return why;
  auto job = [&who, &place, bulk, &fn] {
    RequesterScope scope(who, &*place, bulk);
    fn();
  };
  co_await RunOn(bulk ? BulkPool() : ControlPool(), std::move(job));
  co_return Status::Ok();
}

awaitable<HttpResponse> FetchAsync(HttpRequest request) {
  Requester process;  // named first: g++ 12 frees a temporary passed to a coroutine twice
  co_return co_await FetchAsync(std::move(request), std::move(process));
}

awaitable<HttpResponse> FetchAsync(HttpRequest request, Requester who) {
  who.reserved = who.reserved || request.reserved;
  HttpResponse res;
  std::function<void()> job = [&request, &res] { res = Fetch(request); };  // named first: g++ 12
  const bool bulk = request.bulk;
  const auto wait = request.timeout;
  Status st = co_await RunWithPlace(bulk, std::move(who), wait, std::move(job));
  if (!st.ok()) res.error = st;
  co_return res;
}

std::string FormEncode(const HttpFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncodeComponent(k);
    out += '=';
    out += PercentEncodeComponent(v);
  }
  return out;
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

HttpRequest PostForm(std::string url, const HttpFields& fields) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.content_type = "application/x-www-form-urlencoded";
  r.body = FormEncode(fields);
  return r;
}

HttpRequest PostJson(std::string url, std::string json) {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.content_type = "application/json";
  r.body = std::move(json);
  return r;
}

}  // namespace nv::base
