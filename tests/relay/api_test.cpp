// The directory API over real sockets: the router with its middleware on the
// shared HTTP layer at 127.0.0.1:0, every route with its exact answers.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/core/json.h"
#include "base/http/form.h"
#include "base/http/server.h"
#include "base/io/runtime.h"
#include "relay/brServer/brServer.h"
#include "relay_http.h"

namespace brServer {
namespace {

using testing::Answer;
using testing::Fetch;
namespace http = nv::base::http;

// Runs one HTTP server and one registry per test on loopback, sends it real requests and compares
// the answers with texts built by hand. A request goes through Fetch to the router, which asks the
// fixture for the current token and works on the fixture's registry, so a test can also look at
// the registry directly or change it behind the server. Time is a counter that the tests move
// forward, and old entries leave when a test calls Expire. The I/O threads must run before the
// server starts, and the server must stop before the fixture's members go. The last test needs no
// server and checks how request targets are masked for the log.
class IoThreadsEnv : public ::testing::Environment {
 public:
  // The fixture's SetUp starts the threads before each test, while this stops them once, after the
  // last one.
  void TearDown() override { nv::base::StopIoThreads(); }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising a
// namespace-scope constant registers it before the tests run.
const auto* const kIoThreadsEnv = ::testing::AddGlobalTestEnvironment(new IoThreadsEnv);

// Goes into query strings unescaped, so it must stay free of characters such as & or %. Several
// tables below spell it out by hand and must change with it.
constexpr const char* kToken = "dirtoken123";

// A new registry for each test is what lets the size checks below count from zero.
class ApiTest : public ::testing::Test {
 protected:
  // The clock reads now_ through this, so now_ has to be declared before registry_: it is then
  // constructed earlier and destroyed later than the registry that calls it.
  ApiTest() : registry_([this] { return now_.load(); }) {}
  void SetUp() override {
    nv::base::StartIoThreads();
    // The token comes through a callback instead of a fixed string, which lets a test replace it
    // while the server runs. The callback reads the fixture's members, so it must not run after
    // they are destroyed.
    auto router = std::make_shared<const http::Router>(InitRouter(registry_, [this] {
      std::lock_guard lock(token_mu_);
      return token_;
    }));
    server_ = std::make_unique<http::Server>(nv::base::IoContext(), ApiHandler(router));
    http::ServerOptions opt;
    opt.address = "127.0.0.1";
    // A failure here skips the test body, where the port would have no meaning, but TearDown still
    // runs; server_ is already set by then.
    ASSERT_TRUE(server_->Start(opt).ok());
  }
  void TearDown() override { server_->StopBlocking(); }

  // The token travels in the query and the fields in the body. Neither argument is escaped here,
  // so callers pass values with special characters through Enc first.
  Answer Post(const std::string& route, const std::string& form) {
    return Fetch(server_->port(), "POST", "/api/v1/" + route + "?token=" + kToken, form);
  }
  Answer Get(const std::string& route, const std::string& query) {
    return Fetch(server_->port(), "GET", "/api/v1/" + route + "?token=" + std::string(kToken) + "&" + query);
  }
  // Written out by hand so that key order and spacing are checked too: Reply(1, "Invalid Token")
  // gives {"errCode":1,"errMsg":"Invalid Token"}. Only the message goes through the JSON writer,
  // for its escapes.
  static std::string Reply(int code, const std::string& msg) {
    std::string out = "{\"errCode\":" + std::to_string(code) + ",\"errMsg\":";
    nv::base::JsonAppendString(out, msg);
    return out + "}";
  }
  // Needed for a value such as <b>&, whose ampersand would otherwise end the field.
  static std::string Enc(const std::string& s) { return nv::base::PercentEncodeQuery(s); }
  // A registration form; `more` ("&key=value...") replaces fields.
  static std::string Create(const std::string& name, const std::string& more = "") {
    // Only the first value of a field counts: `more` goes first.
    return (more.empty() ? "" : more.substr(1) + "&") + "name=" + name +
           "&status=on&ipAddr=10.0.0.1&port=16818&privToken=tok12&global=on&maxConnectNum=2" +
           "&platform=debian&os=linux&kernelArch=x86_64&remark=r&secondToken=s2";
  }
  // Returns the entry's key, which a successful registration carries in errMsg and which later
  // requests send as ks. A non-empty `more` must begin with &, because Create drops its first
  // character.
  std::string Register(const std::string& name, const std::string& more = "") {
    Answer a = Post("create-client-service", Create(name, more));
    EXPECT_EQ(a.status, 200);
    auto j = nv::base::JsonParse(a.body);
    EXPECT_EQ(j["errCode"], 0) << a.body;
    return j["errMsg"].get<std::string>();
  }

  // Counts seconds. Atomic because the test thread advances it while requests on the server's
  // threads may read it through the registry's clock.
  std::atomic<int64_t> now_{1'000'000};
  Registry registry_;
  // Guards token_, which the test thread writes and the router's callback reads.
  std::mutex token_mu_;
  std::string token_ = kToken;
  std::unique_ptr<http::Server> server_;
};

// A missing token is refused with status 401, a wrong one with status 200 and errCode 1. The route
// is matched first: a wrong method without any token answers 404, not 401.
TEST_F(ApiTest, TokenCheckAndUnknownRoutes) {
  const uint16_t port = server_->port();
  const std::string form = Create("relayA");
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string notFound = Reply(404, "404, page not exists!");
  for (const Case& c : {
           // An empty token counts as a missing one. In the two select-server rows the reply "a
           // unexist" is the proof that the token passed, since only the lookup after the token
           // check can give it.
           Case{"no token", "POST", "/api/v1/create-client-service", form, 401, Reply(1, "Token required")},
           Case{"empty token", "GET", "/api/v1/heartbeat?token=&pn=a&ks=b", "", 401, Reply(1, "Token required")},
           Case{"wrong token", "POST", "/api/v1/create-client-service?token=nope", form, 200, Reply(1, "Invalid Token")},
           Case{"token case", "GET", "/api/v1/heartbeat?token=DIRTOKEN123&pn=a&ks=b", "", 200,
                Reply(1, "Invalid Token")},
           Case{"token in the form body only", "POST", "/api/v1/select-server", "token=dirtoken123&pn=a&sn=b&ks=c", 200,
                Reply(1, "a unexist")},
           Case{"form token wins over the query", "POST", "/api/v1/select-server?token=nope",
                "token=dirtoken123&pn=a&sn=b&ks=c", 200, Reply(1, "a unexist")},
           Case{"wrong method", "GET", "/api/v1/create-client-service?token=dirtoken123", "", 404, notFound},
           Case{"wrong method, no token", "POST", "/api/v1/heartbeat", "", 404, notFound},
           Case{"unknown path", "GET", "/api/v1/nothing", "", 404, notFound},
           Case{"outside the group", "GET", "/heartbeat?token=dirtoken123", "", 404, notFound},
       }) {
    SCOPED_TRACE(c.what);
    Answer a = Fetch(port, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(registry_.size(), 0u);  // no refused request reached the registry

  // A new token holds from the next request on.
  {
    // The lock must end with this block. Held across the next request, it would block the token
    // callback while this thread waits for the answer.
    std::lock_guard lock(token_mu_);
    token_ = "othertoken9";
  }
  // Post still sends kToken, which is now the old token.
  EXPECT_EQ(Post("create-client-service", form).body, Reply(1, "Invalid Token"));
  EXPECT_EQ(Fetch(port, "POST", "/api/v1/create-client-service?token=othertoken9", form).status, 200);
  // Status 200 alone does not show that the new token was accepted, because a wrong token answers
  // 200 as well; the new entry does.
  EXPECT_EQ(registry_.size(), 1u);
}

// Rows are mostly one fault each, so the message tells which check answered. Where two fields are
// at fault, the row fixes the order of the checks.
TEST_F(ApiTest, CreateAndUpdateChecks) {
  const std::string full = Create("relayA");
  // One byte past the limit of 64.
  const std::string longName(65, 'n');
  struct Case {
    const char* what;
    std::string form;
    std::string msg;
  };
  // The first row lacks the name and has an empty address, and the name is reported. The numeric
  // rows sit just outside their ranges: 16 bytes against 5~15, 0 and 1000 against 1-999. A long
  // value placed before `full` replaces the field, while one placed after it is ignored, so that
  // row succeeds.
  for (const Case& c : {
           Case{"name and address empty", "ipAddr=&port=1&privToken=tok12&maxConnectNum=1", "name is null"},
           Case{"address empty", "name=a&port=1&privToken=tok12&maxConnectNum=1", "ipAddr is null"},
           Case{"port empty", "name=a&ipAddr=h&privToken=tok12&maxConnectNum=1", "port is null"},
           Case{"token empty", "name=a&ipAddr=h&port=1&maxConnectNum=1", "privToken is null"},
           Case{"no limit", "name=a&ipAddr=h&port=1&privToken=tok12", "strMaxConnectNum is null"},
           Case{"3-byte token", "name=a&ipAddr=h&port=1&privToken=abc&maxConnectNum=1", "privToken length3(5~15) error"},
           Case{"16-byte token", "name=a&ipAddr=h&port=1&privToken=0123456789abcdef&maxConnectNum=1",
                "privToken length16(5~15) error"},
           Case{"limit abc", "name=a&ipAddr=h&port=1&privToken=tok12&maxConnectNum=abc", "maxConnectNum is error(1-999)"},
           Case{"limit 0", "name=a&ipAddr=h&port=1&privToken=tok12&maxConnectNum=0", "maxConnectNum is error(1-999)"},
           Case{"limit 1000", "name=a&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1000",
                "maxConnectNum is error(1-999)"},
           Case{"long name", "name=" + longName + "&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1",
                "name is too long(max 64)"},
           Case{"long address", "ipAddr=" + std::string(256, 'h') + "&" + full, "ipAddr is too long(max 255)"},
           Case{"repeated field: the first value counts", full + "&ipAddr=" + std::string(256, 'h'), ""},
           Case{"long remark", "remark=" + std::string(256, 'r') + "&" + full, "remark is too long(max 255)"},
           Case{"long platform", "platform=" + std::string(65, 'p') + "&" + full, "platform is too long(max 64)"},
       }) {
    SCOPED_TRACE(c.what);
    Answer a = Post("create-client-service", c.form);
    EXPECT_EQ(a.status, 200);
    // An empty message marks the row that must succeed. Its errMsg holds a key that is not known
    // beforehand, so only errCode is compared.
    if (c.msg.empty()) {
      EXPECT_EQ(nv::base::JsonParse(a.body)["errCode"], 0) << a.body;
    } else {
      EXPECT_EQ(a.body, Reply(1, c.msg));
    }
  }
  EXPECT_EQ(registry_.size(), 1u);  // only the valid one
  // relayA exists because the repeated-field row registered it from `full`; the checks below
  // depend on that row.
  std::string key = registry_.Find("relayA")->Keys;

  // The same registration answers the same key; another port answers name exist!.
  EXPECT_EQ(Post("create-client-service", full).body, Reply(0, key));
  // The leading port wins over the 16818 in `full`, which makes this a different registration
  // under a taken name.
  EXPECT_EQ(Post("create-client-service", "port=16819&" + full).body, Reply(1, "name exist!"));

  // Leaves out status on purpose, so that the update turns the entry's Status off.
  const std::string upd = "name=relayA&keys=" + key + "&ipAddr=10.0.0.9&port=17000&privToken=tok99&maxConnectNum=5";
  // The token length row also carries a wrong key, yet the length is reported: fields are checked
  // before the key is compared. The wrong keys row is valid otherwise, so it gets as far as that
  // comparison.
  for (const Case& c : {
           Case{"no keys", "name=relayA&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1", "keys is null"},
           Case{"no limit", "name=relayA&keys=k&ipAddr=h&port=1&privToken=tok12", "strConnectMaxNum is null"},
           Case{"token length", "name=relayA&keys=k&ipAddr=h&port=1&privToken=0123456789abcdef&maxConnectNum=1",
                "privToken length16(5~15) error"},
           Case{"wrong keys", "name=relayA&keys=wrongkey00&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1",
                "keys error!"},
           Case{"unknown", "name=ghost&keys=k&ipAddr=h&port=1&privToken=tok12&maxConnectNum=1", "ghost unexist!"},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Post("update-client-service", c.form).body, Reply(1, c.msg));
  }
  EXPECT_EQ(Post("update-client-service", upd).body, Reply(0, "update relayA success!"));
  auto e = registry_.Find("relayA");
  EXPECT_EQ(e->IpAddr, "10.0.0.9");
  EXPECT_EQ(e->Port, 17000);
  EXPECT_EQ(e->MaxConnectNum, 5);
  EXPECT_FALSE(e->Status);  // no "status=on"
  EXPECT_EQ(e->ExportIP, "127.0.0.1");
}

// The token is sent as a form part and not in the query, so the token check has to read multipart
// bodies as well.
TEST_F(ApiTest, MultipartFormsCount) {
  const std::string b = "XyZb0undary";
  std::string body;
  // The first element is spelled as std::pair because the nested braces after it give the compiler
  // no type to deduce.
  for (auto [k, v] : {std::pair{"token", kToken}, {"name", "relayM"}, {"ipAddr", "h"}, {"port", "9"},
                      {"privToken", "tok12"}, {"maxConnectNum", "1"}}) {
    body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
  }
  // The two trailing dashes mark the end of the whole form.
  body += "--" + b + "--\r\n";
  Answer a = Fetch(server_->port(), "POST", "/api/v1/create-client-service", body, "",
                   "multipart/form-data; boundary=" + b);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Reply(0, registry_.Find("relayM")->Keys));
}

TEST_F(ApiTest, FormsPastTheLimitsCountAsEmpty) {
  // A body that cannot be read as a form leaves every form field empty: the
  // token then comes from the query alone, and the first emptiness check
  // answers. Multipart forms cut off midway leave nothing behind either.
  std::string many = Create("relayF");
  // The valid fields come first. If the server kept what it had read before the limit, the name
  // would be found and the answer would not be "name is null".
  for (int i = 0; i < 100000; ++i) many += "&f" + std::to_string(i) + "=v";
  const std::string b = "XyZb0undary";
  std::string parts;
  for (int i = 0; i < 100000; ++i) {
    // Only the first two parts have names the route checks. Keeping a partly read form would move
    // the answer on to "port is null", so "name is null" shows that both were dropped.
    const char* k = i == 0 ? "name" : i == 1 ? "ipAddr" : "x";
    parts += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\nv\r\n";
  }
  parts += "--" + b + "--\r\n";
  const std::string multipart = "multipart/form-data; boundary=" + b;
  struct Case {
    const char* what;
    std::string target, body, type;
    int status;
    std::string reply;
  };
  const std::string route = "/api/v1/create-client-service";
  // The middle row puts a valid token at the very start of the body and still gets 401, because
  // the unreadable body yields no token either.
  for (const Case& c : {
           Case{"urlencoded, token in the query", route + "?token=" + kToken, many, "", 200, Reply(1, "name is null")},
           Case{"urlencoded, token in the body", route, "token=" + std::string(kToken) + "&" + many, "", 401,
                Reply(1, "Token required")},
           Case{"multipart, token in the query", route + "?token=" + kToken, parts, multipart, 200,
                Reply(1, "name is null")},
       }) {
    SCOPED_TRACE(c.what);
    Answer a = Fetch(server_->port(), "POST", c.target, c.body, "", c.type);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
  }
  EXPECT_EQ(registry_.size(), 0u);
}

// Follows two entries, one global and one not, through selection, expiry and a new registration,
// and compares the whole answer text at each step.
TEST_F(ApiTest, ListAnswersSortedKeysRowOrderAndNull) {
  // Nobody registered: data is null.
  Answer none = Get("list-client-service", "pn=nobody&ks=all");
  EXPECT_EQ(none.body, "{\"data\":null,\"errCode\":0,\"errMsg\":\"success\",\"tips\":\"\"}");
  EXPECT_EQ(none.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(none.Header("Content-Length"), std::to_string(none.body.size()));
  for (auto [q, msg] : {std::pair{"ks=all", "name is null"}, {"pn=x", "keys is null"}})
    EXPECT_EQ(Get("list-client-service", q).body, Reply(1, msg));

  Register("pub", "&remark=" + Enc("<b>&") + "&secondToken=" + Enc("\xe4\xb8\xad"));
  const std::string priv = Register("priv", "&global=off&privToken=tokPP&status=off&ipAddr=127.0.0.1");
  const std::string pubRow =
      "{\"Name\":\"pub\",\"IpAddr\":\"10.0.0.1\",\"Port\":16818,\"PrivToken\":\"tok12\",\"SecondToken\":\"\xe4\xb8\xad\","
      "\"ConnectNum\":0,\"MaxConnectNum\":2,\"Remark\":\"\\u003cb\\u003e\\u0026\",\"Status\":true,\"Global\":true,"
      "\"IsBelong\":false}";
  // The tokens are parameters because they are blank unless the caller proves the entry is its
  // own, and the count because a selection changes it.
  auto privRow = [](const std::string& token, const std::string& second, int count) {
    return "{\"Name\":\"priv\",\"IpAddr\":\"127.0.0.1\",\"Port\":16818,\"PrivToken\":\"" + token +
           "\",\"SecondToken\":\"" + second + "\",\"ConnectNum\":" + std::to_string(count) +
           ",\"MaxConnectNum\":2,\"Remark\":\"r\",\"Status\":false,\"Global\":false,\"IsBelong\":true}";
  };
  auto body = [](std::vector<std::string> rows) {
    std::string data;
    for (const auto& r : rows) data += (data.empty() ? "" : ",") + r;
    return "{\"data\":[" + data + "],\"errCode\":0,\"errMsg\":\"success\",\"tips\":\"\"}";
  };
  // Rows come in no particular order: both orders are right.
  auto either = [&](const std::string& got, const std::string& a, const std::string& b) {
    EXPECT_TRUE(got == body({a, b}) || got == body({b, a})) << got;
  };
  // With ks=all both rows show, but the tokens of the entry that is not global are blank. A wrong
  // key for priv hides its row, and the right key shows it with its tokens.
  either(Get("list-client-service", "pn=x&ks=all").body, pubRow, privRow("", "", 0));
  EXPECT_EQ(Get("list-client-service", "pn=priv&ks=wrongkey00").body, body({pubRow}));
  either(Get("list-client-service", "pn=priv&ks=" + priv).body, pubRow, privRow("tokPP", "s2", 0));

  // A change shows at the next list: a selection counts, an expired entry goes.
  ASSERT_EQ(Post("select-server", "pn=pub&sn=priv&ks=" + registry_.Find("pub")->Keys).body, Reply(0, "success"));
  // The count rises on the selected entry, priv, and not on pub, which made the selection; pubRow
  // therefore still matches with its 0.
  either(Get("list-client-service", "pn=x&ks=all").body, pubRow, privRow("", "", 1));
  either(Get("list-client-service", "pn=priv&ks=" + priv).body, pubRow, privRow("tokPP", "s2", 1));
  // Both entries are now 96 s old. The heartbeat still finds priv, since entries are removed only
  // when Expire runs, and renews it; pub alone is then dropped.
  now_ += 96;
  ASSERT_EQ(Get("heartbeat", "pn=priv&ks=" + priv).body, Reply(0, "success"));
  ASSERT_EQ(registry_.Expire(), 1u);
  // The count is back to 0: the selection went away together with pub, which had made it.
  EXPECT_EQ(Get("list-client-service", "pn=x&ks=all").body, body({privRow("", "", 0)}));
  EXPECT_EQ(Get("list-client-service", "pn=priv&ks=wrongkey00").body,
            "{\"data\":null,\"errCode\":0,\"errMsg\":\"success\",\"tips\":\"\"}");
  EXPECT_EQ(Get("list-client-service", "pn=priv&ks=" + priv).body, body({privRow("tokPP", "s2", 0)}));
  // Puts a second row back, so that the comparisons below also cover the join between rows.
  Register("pub", "&remark=" + Enc("<b>&") + "&secondToken=" + Enc("\xe4\xb8\xad"));

  // The answer sent from the shared texts is the same bytes as in one text.
  for (const auto& [pn, ks] : {std::pair<std::string, std::string>{"x", "all"}, {"priv", priv}, {"x", "y"}}) {
    SCOPED_TRACE(pn + "/" + ks);
    // Compares exact text, so both sides must list the rows in the same order; nothing changes the
    // registry between the two calls.
    EXPECT_EQ(Get("list-client-service", "pn=" + pn + "&ks=" + ks).body,
              ListReplyBody(registry_.DataListView(pn, ks)));
  }
  // The answer is the JSON writer's, keys sorted as the reply helper sorts them.
  auto parsed = nv::base::JsonParse(Get("list-client-service", "pn=x&ks=all").body);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "errCode", "errMsg", "tips"}));
  std::vector<std::string> rowKeys;
  // Either entry may come first, but both have the same keys. These are not in sorted order, so
  // the check relies on the parser keeping the order of the text.
  for (auto it = parsed["data"][0].begin(); it != parsed["data"][0].end(); ++it) rowKeys.push_back(it.key());
  EXPECT_EQ(rowKeys, (std::vector<std::string>{"Name", "IpAddr", "Port", "PrivToken", "SecondToken", "ConnectNum",
                                               "MaxConnectNum", "Remark", "Status", "Global", "IsBelong"}));
}

// The rows are one conversation and share state, so their order matters. relayA has a single
// place: node1 takes it, node2 is refused with "reach the maximum 1(1)", and node2 fits only after
// node1 has let go.
TEST_F(ApiTest, HeartbeatSelectUnselect) {
  const std::string a = Register("relayA", "&maxConnectNum=1");
  const std::string n1 = Register("node1"), n2 = Register("node2");
  struct Case {
    const char* what;
    std::string method, route, fields;
    std::string reply;
  };
  // Some rows prove the one before. After node2's heartbeat names relayA, its unselect answers
  // "not find choose", so a heartbeat selects nothing. After the unselect with a wrong key,
  // node1's own unselect still finds its selection, so the refused request changed nothing.
  for (const Case& c : {
           Case{"heartbeat without pn", "GET", "heartbeat", "ks=" + n1, Reply(1, "name is null")},
           Case{"heartbeat without ks", "GET", "heartbeat", "pn=node1", Reply(1, "keys is null")},
           Case{"heartbeat unknown", "GET", "heartbeat", "pn=ghost&ks=x", Reply(1, "not found name")},
           Case{"heartbeat wrong key", "GET", "heartbeat", "pn=node1&ks=wrongkey00", Reply(1, "keys error")},
           Case{"heartbeat, no sn", "GET", "heartbeat", "pn=node1&ks=" + n1, Reply(0, "success")},
           Case{"heartbeat long pn", "GET", "heartbeat", "pn=" + std::string(65, 'p') + "&ks=x",
                Reply(1, "pn is too long(max 64)")},
           Case{"select without pn", "POST", "select-server", "sn=relayA&ks=" + n1, Reply(1, "privName is null")},
           Case{"select without sn", "POST", "select-server", "pn=node1&ks=" + n1, Reply(1, "selectName is null")},
           Case{"select without ks", "POST", "select-server", "pn=node1&sn=relayA", Reply(1, "keys is null")},
           Case{"select unknown sn", "POST", "select-server", "pn=node1&sn=zz&ks=" + n1, Reply(1, "zz unexist")},
           Case{"select", "POST", "select-server", "pn=node1&sn=relayA&ks=" + n1, Reply(0, "success")},
           Case{"select again", "POST", "select-server", "pn=node1&sn=relayA&ks=" + n1,
                Reply(0, "success(already choose)")},
           Case{"select full", "POST", "select-server", "pn=node2&sn=relayA&ks=" + n2,
                Reply(1, "reach the maximum 1(1)")},
           Case{"heartbeat with sn keeps success", "GET", "heartbeat", "pn=node2&sn=relayA&ks=" + n2,
                Reply(0, "success")},
           Case{"unselect without pn", "POST", "unselect-server", "sn=relayA&ks=" + n2, Reply(1, "name is null")},
           Case{"unselect without sn", "POST", "unselect-server", "pn=node2&ks=" + n2, Reply(1, "selectName is null")},
           Case{"unselect not chosen", "POST", "unselect-server", "pn=node2&sn=relayA&ks=" + n2,
                Reply(0, "success(not find choose)")},
           Case{"unselect unknown", "POST", "unselect-server", "pn=node2&sn=gone&ks=" + n2,
                Reply(0, "success(warnning:gone unexist)")},
           Case{"unselect wrong key", "POST", "unselect-server", "pn=node1&sn=relayA&ks=wrongkey00",
                Reply(1, "keys error")},
           Case{"unselect", "POST", "unselect-server", "pn=node1&sn=relayA&ks=" + n1, Reply(0, "success")},
           Case{"now node2 fits", "POST", "select-server", "pn=node2&sn=relayA&ks=" + n2, Reply(0, "success")},
       }) {
    SCOPED_TRACE(c.what);
    // The method decides where the fields travel: in the query for GET, in the body for POST.
    Answer r = c.method == "GET" ? Get(c.route, c.fields) : Post(c.route, c.fields);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply);
  }
  // POST fields come from the body, not the query.
  EXPECT_EQ(Fetch(server_->port(), "POST", "/api/v1/select-server?token=dirtoken123&pn=node1&sn=relayA&ks=" + n1, "")
                .body,
            Reply(1, "privName is null"));
  (void)a;
}

TEST_F(ApiTest, HeartbeatsKeepEntriesTheClockExpires) {
  const std::string n1 = Register("node1");
  Register("node2");
  // Renews node1 only, which sets the two entries' ages 90 s apart.
  now_ += 90;
  EXPECT_EQ(Get("heartbeat", "pn=node1&ks=" + n1).body, Reply(0, "success"));
  now_ += 10;  // node1 refreshed 10 s ago, node2 registered 100 s ago
  EXPECT_EQ(registry_.Expire(), 1u);
  // The key is wrong too, but the name is looked up first, so the answer shows that the entry is
  // gone.
  EXPECT_EQ(Get("heartbeat", "pn=node2&ks=x").body, Reply(1, "not found name"));
  EXPECT_EQ(Get("heartbeat", "pn=node1&ks=" + n1).body, Reply(0, "success"));
}

TEST_F(ApiTest, CrossOriginAnswers) {
  const uint16_t port = server_->port();
  // A preflight carries no token, and the route accepts only POST, yet it gets 204: it is answered
  // before the token check and the route match.
  Answer pre = Fetch(port, "OPTIONS", "/api/v1/create-client-service", "",
                     "Origin: http://elsewhere.example\r\nAccess-Control-Request-Method: POST\r\n");
  EXPECT_EQ(pre.status, 204);
  // The origin is echoed rather than answered with *, which browsers reject for requests with
  // credentials.
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "http://elsewhere.example");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "PUT,PATCH,POST,GET,DELETE");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Origin,Authorization,Content-Type");
  EXPECT_EQ(pre.Header("Access-Control-Max-Age"), "86400");
  EXPECT_EQ(pre.body, "");

  // The first target fails for lack of a token and the second for lack of a route. Both must carry
  // the headers, or a browser would hide the error answer from the page.
  for (const char* target : {"/api/v1/heartbeat?pn=a&ks=b", "/api/v1/nothing"}) {
    SCOPED_TRACE(target);
    Answer a = Fetch(port, "GET", target, "", "Origin: http://elsewhere.example\r\n");
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "http://elsewhere.example");
    EXPECT_EQ(a.Header("Access-Control-Expose-Headers"), "Content-Type");
  }
  // Without an Origin header in the request, no origin is allowed in the answer.
  EXPECT_EQ(Fetch(port, "GET", "/api/v1/nothing").Header("Access-Control-Allow-Origin"), "");
}

TEST(LogTargetTest, SecretQueryValuesAreMasked) {
  struct Case {
    const char *target, *want;
  };
  // The values of token, ks and keys are masked. Names are compared after percent-decoding, so
  // tok%65n counts as token but is logged as it was written. A bare token without = has no value
  // to hide, and in the last row the secret names appear only as values, so nothing changes.
  for (const Case& c : {
           Case{"/api/v1/heartbeat", "/api/v1/heartbeat"},
           Case{"/api/v1/heartbeat?token=abc&pn=n1&ks=k1&sn=", "/api/v1/heartbeat?token=***&pn=n1&ks=***&sn="},
           Case{"/a?keys=x&tok%65n=y&token", "/a?keys=***&tok%65n=***&token"},
           Case{"/a?pn=token&x=ks", "/a?pn=token&x=ks"},
       }) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(LogTarget(c.target), c.want);
  }
}

}  // namespace
}  // namespace brServer
