// The directory registry on its own, with a clock moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../core/log_capture.h"
#include "base/core/json.h"
#include "relay/brServer/registry.h"

namespace brServer {
namespace {

// Drives the registry through registration, update, selection, heartbeat, listing and expiry, and
// checks both the status each call answers and the entry it leaves behind. Time comes from a
// counter the tests advance, so ages are exact and nothing sleeps. A test usually registers names
// first, because the key answered there has to accompany that name's later calls. Selecting ties
// two entries together: the chooser's SelectName on one side, the chosen entry's ClientName list
// and ConnectNum on the other. Many checks therefore look at both sides, since expiry, renewed
// registration or a missing name can leave one without the other.
class RegistryTest : public ::testing::Test {
 protected:
  // The callback reads now_ on each call, so adding to now_ ages the entries at once. 100 is the
  // limit on registered names, and an entry whose ipAddr is one of the two listed addresses gets
  // IsBelong.
  RegistryTest() : registry_([this] { return now_.load(); }, 100, {"198.51.100.7", "198.51.100.8"}) {}

  // Leaves f.keys unset: registering needs no key, while the update test fills it in. The port is
  // text here and becomes a number in the entry.
  static ClientForm Form(std::string name, std::string token = "tok12", bool global = true, int64_t max = 10) {
    ClientForm f;
    f.name = std::move(name);
    f.status = true;
    f.ipAddr = "10.0.0.1";
    f.port = "16818";
    f.privToken = std::move(token);
    f.global = global;
    f.maxConnectNum = max;
    f.platform = "debian";
    f.os = "linux";
    f.kernelArch = "x86_64";
    f.remark = "r";
    f.secondToken = "0123456789abcdef0123456789abcdef";
    return f;
  }
  // Registers and answers the key.
  std::string Add(const ClientForm& f) {
    // On success the status text is the new key; on failure it is the error message, which is then
    // returned as well. EXPECT is used because ASSERT cannot return from a function with a result.
    base::Status st = registry_.CreateClientData(f, "::1");
    EXPECT_EQ(st.code, 0) << st.text;
    return st.text;
  }
  // The name must be registered, because the result of Find is dereferenced unchecked.
  std::vector<std::string> Clients(const std::string& name) { return registry_.Find(name)->ClientName; }

  // Declared before registry_, so the counter exists before the registry whose clock reads it and
  // is destroyed after it.
  std::atomic<int64_t> now_{1'000'000};
  Registry registry_;
};

// The rows are the JSON writer's objects of the same keys, joined by ",":
// awkward texts, the ends of the number range, every flag.
TEST(RowsJsonTest, RowsAreTheJsonWritersObjects) {
  std::vector<RetDataList> rows;
  // The last text joins a multibyte UTF-8 character, a control byte and a byte that is not valid
  // UTF-8. Four texts times three numbers give 12 rows. Exactly one of the three flags is true in
  // each row, so two flags swapped by the writer would show.
  for (const char* text : {"", "plain", "<b>&\"q\"\\", "\xe4\xb8\xad\x01\xff"})
    for (int64_t n : {int64_t{0}, INT64_MIN, INT64_MAX})
      rows.push_back({text, std::string(text) + ":ip", n, "tok", text, ~n, n / 2, text, n > 0, n < 0, n == 0});
  std::string want;
  // i is the number of rows written, not just an index: each prefix is compared, from none to all
  // 12. With no rows the expected text is empty, so RowsJson adds no surrounding brackets. The
  // break keeps the last round from reading past the end.
  for (size_t i = 0; i <= rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<RetDataList> first(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(i));
    EXPECT_EQ(RowsJson(first), want);
    if (i == rows.size()) break;
    const RetDataList& r = rows[i];
    base::json j = base::json::object();
    j["Name"] = r.Name;
    j["IpAddr"] = r.IpAddr;
    j["Port"] = r.Port;
    j["PrivToken"] = r.PrivToken;
    j["SecondToken"] = r.SecondToken;
    j["ConnectNum"] = r.ConnectNum;
    j["MaxConnectNum"] = r.MaxConnectNum;
    j["Remark"] = r.Remark;
    j["Status"] = r.Status;
    j["Global"] = r.Global;
    j["IsBelong"] = r.IsBelong;
    want += (i ? "," : "") + base::JsonDump(j);
  }
}

TEST_F(RegistryTest, NewNameGetsAKeyAndAnEmptyClientList) {
  std::string key = Add(Form("relayA"));
  ASSERT_EQ(key.size(), 10u);
  // The cast matters: isalnum is undefined for a negative char.
  EXPECT_TRUE(std::all_of(key.begin(), key.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
  auto e = registry_.Find("relayA");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Keys, key);
  EXPECT_EQ(e->ConnectNum, 0);
  EXPECT_TRUE(e->ClientName.empty());
  EXPECT_EQ(e->CreateTime, 1'000'000);
  EXPECT_EQ(e->UpdateTime, e->CreateTime);
  // The IPv6 loopback "::1" given at registration is stored in its IPv4 form.
  EXPECT_EQ(e->ExportIP, "127.0.0.1");
  EXPECT_EQ(e->Platform, "debian");
  EXPECT_FALSE(e->IsBelong);
  // A second name gets a key of its own.
  EXPECT_NE(Add(Form("relayB")), key);
}

// Registering a known name again succeeds when address, port and token match the entry: the same
// key comes back and the changeable fields are refreshed. A difference in one of the three is
// refused and leaves the entry as it was.
TEST_F(RegistryTest, SameValuesGiveTheSameKeyOtherValuesNameExist) {
  std::string key = Add(Form("relayA"));
  std::string node = Add(Form("node1"));
  // The two entries select each other, so relayA has both a choice and a client that the renewed
  // registration must not drop.
  ASSERT_EQ(registry_.DataSelectServer("node1", "relayA", node).code, 0);
  ASSERT_EQ(registry_.DataSelectServer("relayA", "node1", key).code, 0);

  now_ += 50;
  ClientForm again = Form("relayA");
  again.platform = "other";
  again.remark = "new remark";
  again.maxConnectNum = 3;
  base::Status st = registry_.CreateClientData(again, "192.0.2.9");
  EXPECT_EQ(st, (base::Status{0, key}));
  auto e = registry_.Find("relayA");
  EXPECT_EQ(e->UpdateTime, 1'000'050);
  EXPECT_EQ(e->CreateTime, 1'000'000);
  EXPECT_EQ(e->Platform, "debian");  // set at registration only
  EXPECT_EQ(e->Remark, "new remark");
  EXPECT_EQ(e->MaxConnectNum, 3);
  EXPECT_EQ(e->ExportIP, "192.0.2.9");
  EXPECT_EQ(e->SelectName, "node1");
  EXPECT_EQ(e->ClientName, std::vector<std::string>{"node1"});
  EXPECT_EQ(e->ConnectNum, 1);

  struct Case {
    const char* what;
    void (*change)(ClientForm&);
  };
  // Each case alters one of the three compared values. "016818x" is there because a parser that
  // stopped at the x would read 16818 and take the form for a match.
  for (const Case& c : {Case{"port", [](ClientForm& f) { f.port = "16819"; }},
                        Case{"address", [](ClientForm& f) { f.ipAddr = "10.0.0.2"; }},
                        Case{"token", [](ClientForm& f) { f.privToken = "tok13"; }},
                        Case{"port as text", [](ClientForm& f) { f.port = "016818x"; }}}) {
    SCOPED_TRACE(c.what);
    ClientForm f = Form("relayA");
    c.change(f);
    // Moves the clock so that a refused form which still refreshed the entry would show in
    // UpdateTime, which has to stay at 1'000'050.
    now_ += 1;
    EXPECT_EQ(registry_.CreateClientData(f, "::1"), base::Status::Fail("name exist!"));
    auto unchanged = registry_.Find("relayA");
    EXPECT_EQ(unchanged->UpdateTime, 1'000'050);
    EXPECT_EQ(unchanged->Port, 16818);
    EXPECT_EQ(unchanged->IpAddr, "10.0.0.1");
  }
}

TEST_F(RegistryTest, PortTextsAndPrivilegedAddresses) {
  struct Case {
    const char* text;
    int64_t want;
  };
  int i = 0;
  // The whole text has to be a number: "12 " with its trailing space gives 0, as do the empty text
  // and a value too large for 64 bits. The port range is not enforced, so -5 and 99999 are stored
  // as given.
  for (const Case& c : {Case{"abc", 0}, Case{"-5", -5}, Case{"+7", 7}, Case{"99999", 99999}, Case{"", 0},
                        Case{"12 ", 0}, Case{"99999999999999999999", 0}}) {
    SCOPED_TRACE(c.text);
    // A fresh name per case (p0, p1, ...), because the same name with another port would be
    // refused.
    ClientForm f = Form("p" + std::to_string(i++));
    f.port = c.text;
    Add(f);
    EXPECT_EQ(registry_.Find(f.name)->Port, c.want);
  }
  ClientForm f = Form("belong");
  // The second configured address, so a lookup that compared just the first would fail.
  f.ipAddr = "198.51.100.8";
  Add(f);
  EXPECT_TRUE(registry_.Find("belong")->IsBelong);
  // An IPv4 address mapped into IPv6 loses its "::ffff:" prefix; a genuine IPv6 address stays as
  // it is.
  EXPECT_EQ(ClientAddressText("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(ClientAddressText("2001:db8::1"), "2001:db8::1");
}

// With the right key an update may change address, port and token, the very values a renewed
// registration has to match. Platform and key stay as registered.
TEST_F(RegistryTest, UpdateNeedsTheKey) {
  std::string key = Add(Form("relayA"));
  ClientForm f = Form("relayA");
  f.keys = "wrongwrong";
  f.ipAddr = "10.9.9.9";
  EXPECT_EQ(registry_.UpdateClientData(f, "::1"), base::Status::Fail("keys error!"));
  EXPECT_EQ(registry_.Find("relayA")->IpAddr, "10.0.0.1");
  ClientForm unknown = Form("ghost");
  // A key that is valid for relayA does not help an unregistered name.
  unknown.keys = key;
  EXPECT_EQ(registry_.UpdateClientData(unknown, "::1"), base::Status::Fail("ghost unexist!"));

  now_ += 30;
  f.keys = key;
  f.port = "2000";
  f.privToken = "newtok";
  f.platform = "ignored";
  EXPECT_EQ(registry_.UpdateClientData(f, "::1"), (base::Status{0, "update relayA success!"}));
  auto e = registry_.Find("relayA");
  EXPECT_EQ(e->IpAddr, "10.9.9.9");
  EXPECT_EQ(e->Port, 2000);
  EXPECT_EQ(e->PrivToken, "newtok");
  EXPECT_EQ(e->Platform, "debian");
  EXPECT_EQ(e->UpdateTime, 1'000'030);
  EXPECT_EQ(e->Keys, key);
}

TEST_F(RegistryTest, SelectionCountsAgainstTheLimit) {
  std::string a = Add(Form("relayA", "tok12", true, 1));
  std::string b = Add(Form("relayB", "tok12", true, 5));
  std::string n1 = Add(Form("node1")), n2 = Add(Form("node2"));

  EXPECT_EQ(registry_.DataSelectServer("node1", "relayA", n1), (base::Status{0, "success"}));
  // relayA allows one client and node1 holds the place. The refused node2 must not keep relayA as
  // its choice.
  EXPECT_EQ(registry_.DataSelectServer("node2", "relayA", n2), base::Status::Fail("reach the maximum 1(1)"));
  EXPECT_EQ(registry_.Find("node2")->SelectName, "");
  // Choosing the current relay again succeeds although relayA is full, and the count stays at 1.
  EXPECT_EQ(registry_.DataSelectServer("node1", "relayA", n1), (base::Status{0, "success(already choose)"}));
  EXPECT_EQ(registry_.Find("relayA")->ConnectNum, 1);

  struct Case {
    const char *pn, *sn, *ks;
    base::Status want;
  };
  // Shows the order of the checks. relayA is still full here, yet a wrong key answers "keys error"
  // and not the limit message, so the key is checked before the limit.
  for (const Case& c : {Case{"ghost", "relayA", "x", base::Status::Fail("ghost unexist")},
                        Case{"node2", "relayA", "wrongkey00", base::Status::Fail("keys error")},
                        Case{"node2", "relayZ", n2.c_str(), base::Status::Fail("relayZ unexist")}}) {
    SCOPED_TRACE(std::string(c.pn) + "->" + c.sn);
    EXPECT_EQ(registry_.DataSelectServer(c.pn, c.sn, c.ks), c.want);
  }

  // node1 moves from A to B: A's list loses it.
  EXPECT_EQ(registry_.DataSelectServer("node1", "relayB", n1), (base::Status{0, "success"}));
  EXPECT_EQ(Clients("relayA"), std::vector<std::string>{});
  EXPECT_EQ(registry_.Find("relayA")->ConnectNum, 0);
  EXPECT_EQ(Clients("relayB"), std::vector<std::string>{"node1"});
  EXPECT_EQ(registry_.Find("node1")->SelectName, "relayB");
  // Now node2 fits into A; a node may select its own entry.
  EXPECT_EQ(registry_.DataSelectServer("node2", "relayA", n2).code, 0);
  // The list keeps the order of selection: node1 came first, then relayB itself.
  EXPECT_EQ(registry_.DataSelectServer("relayB", "relayB", b).code, 0);
  EXPECT_EQ(Clients("relayB"), (std::vector<std::string>{"node1", "relayB"}));
  (void)a;
}

TEST_F(RegistryTest, UnselectAnswers) {
  Add(Form("relayA"));
  std::string n1 = Add(Form("node1")), n2 = Add(Form("node2"));
  ASSERT_EQ(registry_.DataSelectServer("node1", "relayA", n1).code, 0);

  // node2 is not in A's list: nothing changes, its choice stays.
  ASSERT_EQ(registry_.DataSelectServer("node2", "node1", n2).code, 0);
  // node2 has chosen node1, so leaving relayA finds nothing to remove and must not touch that
  // other choice.
  EXPECT_EQ(registry_.DataUnSelectServer("node2", "relayA", n2), (base::Status{0, "success(not find choose)"}));
  EXPECT_EQ(registry_.Find("node2")->SelectName, "node1");
  // A name that is not registered clears the choice.
  EXPECT_EQ(registry_.DataUnSelectServer("node2", "gone", n2), (base::Status{0, "success(warnning:gone unexist)"}));
  EXPECT_EQ(registry_.Find("node2")->SelectName, "");
  EXPECT_EQ(Clients("node1"), std::vector<std::string>{"node2"});  // its place in node1's list stays
  // ... and selecting node1 again never counts it twice.
  EXPECT_EQ(registry_.DataSelectServer("node2", "node1", n2), (base::Status{0, "success"}));
  // Clearing the choice left node2 in node1's list. Selecting again therefore answers a plain
  // "success", not "already choose", but finds the name listed and keeps the count at 1.
  EXPECT_EQ(Clients("node1"), std::vector<std::string>{"node2"});
  EXPECT_EQ(registry_.Find("node1")->ConnectNum, 1);

  EXPECT_EQ(registry_.DataUnSelectServer("node1", "relayA", n1), (base::Status{0, "success"}));
  EXPECT_EQ(registry_.Find("node1")->SelectName, "");
  EXPECT_EQ(registry_.Find("relayA")->ConnectNum, 0);
  EXPECT_EQ(registry_.DataUnSelectServer("ghost", "relayA", n1), base::Status::Fail("ghost unexist"));
  EXPECT_EQ(registry_.DataUnSelectServer("node1", "relayA", "wrongkey00"), base::Status::Fail("keys error"));
}

TEST_F(RegistryTest, ListVisibility) {
  Add(Form("pubA", "tokAA", true));
  std::string privB = Add(Form("privB", "tokBB", false));
  Add(Form("privC", "tokBB", false));
  Add(Form("privD", "tokDD", false));

  // Folds a row into one text that shows which secrets it carries: "privB:tokBB+2nd" has both
  // tokens, a bare "privB" has neither. Sorting makes the check independent of row order.
  auto names = [](const std::vector<RetDataList>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.Name + (r.PrivToken.empty() ? "" : ":" + r.PrivToken) +
                                             (r.SecondToken.empty() ? "" : "+2nd"));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char *pn, *ks;
    std::vector<std::string> want;
  };
  // With "all", private entries are listed without their tokens, even for an unregistered name. A
  // wrong key yields the global entry alone. privB's own key adds the entries sharing its token
  // tokBB, so privC appears with its tokens and privD, under tokDD, does not.
  for (const Case& c : {
           Case{"privB", "all", {"privB", "privC", "privD", "pubA:tokAA+2nd"}},
           Case{"nobody", "all", {"privB", "privC", "privD", "pubA:tokAA+2nd"}},
           Case{"privB", "wrongkey00", {"pubA:tokAA+2nd"}},
           Case{"nobody", "x", {"pubA:tokAA+2nd"}},
           Case{"privB", privB.c_str(), {"privB:tokBB+2nd", "privC:tokBB+2nd", "pubA:tokAA+2nd"}},
       }) {
    SCOPED_TRACE(std::string(c.pn) + "/" + c.ks);
    EXPECT_EQ(names(registry_.DataListClientService(c.pn, c.ks)), c.want);
  }
  Registry empty([] { return int64_t{0}; });
  EXPECT_TRUE(empty.DataListClientService("a", "all").empty());
}

TEST_F(RegistryTest, ListTextsAreSharedWhileHeldAndMadeOnce) {
  // No budget for held texts: every list text lives only while an answer holds it.
  Registry live([this] { return now_.load(); }, 100, {}, 0);
  for (int i = 0; i < 20; ++i) live.CreateClientData(Form("pub" + std::to_string(i)), "::1");
  std::string key = live.CreateClientData(Form("priv", "tokBB", false), "::1").text;
  live.CreateClientData(Form("priv2", "tokBB", false), "::1");
  // registry_ gets the same entries so that its texts can be compared byte for byte with those of
  // live.
  for (int i = 0; i < 20; ++i) registry_.CreateClientData(Form("pub" + std::to_string(i)), "::1");
  registry_.CreateClientData(Form("priv", "tokBB", false), "::1");
  registry_.CreateClientData(Form("priv2", "tokBB", false), "::1");

  struct Case {
    const char* what;
    std::string pn, ks;
    bool group;
  };
  for (const Case& c : {Case{"global", "nobody", "x", false}, Case{"all", "nobody", "all", false},
                        Case{"own group", "priv", key, true}}) {
    SCOPED_TRACE(c.what);
    // Concurrent lists wait for the one text being made and share it.
    std::vector<ListView> views(8);
    std::vector<std::thread> threads;
    // Each thread writes its own element of views, so the threads need no lock between them, and
    // the joins come before the first read. A finished view keeps its text alive, so a thread that
    // starts late can still find and share it.
    for (ListView& v : views) threads.emplace_back([&] { v = live.DataListView(c.pn, c.ks); });
    for (auto& t : threads) t.join();
    for (const ListView& v : views) {
      ASSERT_TRUE(v.shared);
      // Pointers are compared, not contents: equal texts made twice would fail here.
      EXPECT_EQ(v.shared.get(), views[0].shared.get());
      EXPECT_EQ(v.group.get(), views[0].group.get());
      EXPECT_EQ(bool(v.group), c.group);
    }
    // The same bytes as from the registry that holds its texts.
    const std::string cachedKs = c.group ? registry_.Find("priv")->Keys : c.ks;
    // The two registries gave "priv" different keys, so the group case has to ask registry_ with
    // the key it issued itself.
    ListView held = registry_.DataListView(c.pn, cachedKs);
    EXPECT_EQ(*views[0].shared, *held.shared);
    if (c.group) {
      EXPECT_EQ(*views[0].group, *held.group);
    }
    EXPECT_EQ(held.shared.get(), registry_.DataListView(c.pn, cachedKs).shared.get());
    // Once no answer holds a text, it is gone.
    std::weak_ptr<const std::string> gone = views[0].shared;
    // Drops the last owners; the weak pointer watches the text without keeping it alive.
    views.clear();
    EXPECT_TRUE(gone.expired());
  }
  // A change makes a new text that shows it.
  ListView before = live.DataListView("nobody", "x");
  live.CreateClientData(Form("pubNew"), "::1");
  ListView after = live.DataListView("nobody", "x");
  EXPECT_NE(before.shared.get(), after.shared.get());
  EXPECT_EQ(before.shared->find("pubNew"), std::string::npos);
  EXPECT_NE(after.shared->find("pubNew"), std::string::npos);
}

TEST_F(RegistryTest, HeartbeatRefreshesAndReselects) {
  std::string a = Add(Form("relayA", "tok12", true, 1));
  std::string n1 = Add(Form("node1"));
  std::string n2 = Add(Form("node2"));
  now_ += 40;
  EXPECT_EQ(registry_.DataHeartbeat("node1", "", n1), (base::Status{0, "success"}));
  EXPECT_EQ(registry_.Find("node1")->UpdateTime, 1'000'040);
  EXPECT_EQ(registry_.Find("node1")->SelectName, "");
  EXPECT_EQ(registry_.DataHeartbeat("ghost", "", n1), base::Status::Fail("not found name"));
  EXPECT_EQ(registry_.DataHeartbeat("node1", "", "wrongkey00"), base::Status::Fail("keys error"));

  // A heartbeat naming a relay selects it; a failing re-selection still answers success.
  EXPECT_EQ(registry_.DataHeartbeat("node1", "relayA", n1), (base::Status{0, "success"}));
  EXPECT_EQ(registry_.Find("node1")->SelectName, "relayA");
  // relayA has one place and node1 took it, so the selection fails. The answer alone does not tell
  // node2 that; its SelectName stays empty.
  EXPECT_EQ(registry_.DataHeartbeat("node2", "relayA", n2), (base::Status{0, "success"}));
  EXPECT_EQ(registry_.Find("node2")->SelectName, "");
  EXPECT_EQ(registry_.DataHeartbeat("node2", "nowhere", n2), (base::Status{0, "success"}));

  // The relay stops its heartbeats and expires; node1 keeps its choice, its
  // heartbeats go on answering success.
  now_ += 100;
  // It is now 1'000'140. Both nodes refresh themselves, while relayA was last refreshed at
  // 1'000'000. Being selected or named in a client's heartbeat does not refresh a relay, so it is
  // the one entry that expires.
  EXPECT_EQ(registry_.DataHeartbeat("node1", "relayA", n1).code, 0);
  EXPECT_EQ(registry_.DataHeartbeat("node2", "", n2).code, 0);
  EXPECT_EQ(registry_.Expire(), 1u);
  EXPECT_FALSE(registry_.Find("relayA"));
  EXPECT_EQ(registry_.DataHeartbeat("node1", "relayA", n1), (base::Status{0, "success"}));
  EXPECT_EQ(registry_.Find("node1")->SelectName, "relayA");

  // The relay registers again: a new key, an empty list; node2 takes the one
  // place, and node1's next heartbeat re-attaches it whatever the limit.
  std::string a2 = Add(Form("relayA", "tok12", true, 1));
  EXPECT_NE(a2, a);
  EXPECT_EQ(registry_.DataSelectServer("node2", "relayA", n2).code, 0);
  EXPECT_EQ(registry_.DataHeartbeat("node1", "relayA", n1).code, 0);
  // node1 still names relayA as its choice but is missing from the new list, so its heartbeat adds
  // it back. That makes two clients against a limit of 1.
  EXPECT_EQ(Clients("relayA"), (std::vector<std::string>{"node2", "node1"}));
  EXPECT_EQ(registry_.Find("relayA")->ConnectNum, 2);
}

TEST_F(RegistryTest, ExpiryAfterNinetyFiveSeconds) {
  std::string a = Add(Form("relayA"));
  std::string n1 = Add(Form("node1"));
  ASSERT_EQ(registry_.DataSelectServer("node1", "relayA", n1).code, 0);
  now_ += 10;
  ASSERT_EQ(registry_.DataHeartbeat("relayA", "", a).code, 0);  // relayA refreshed at +10

  // The limit is strict: an age of 95 s is kept and 96 s is removed.
  now_ = 1'000'095;  // node1: exactly 95 s
  EXPECT_EQ(registry_.Expire(), 0u);
  now_ = 1'000'096;  // node1: 96 s; relayA: 86 s
  EXPECT_EQ(registry_.Expire(), 1u);
  EXPECT_FALSE(registry_.Find("node1"));
  // Removing node1 also takes it out of the list and count of the relay it had chosen.
  EXPECT_EQ(registry_.Find("relayA")->ConnectNum, 0);
  EXPECT_TRUE(Clients("relayA").empty());

  // A scan every 10 s from any phase removes an entry 96 to 105 s after its
  // last refresh.
  for (int phase = 0; phase < 10; ++phase) {
    SCOPED_TRACE(phase);
    Registry r([this] { return now_.load(); });
    now_ = 2'000'000;
    ASSERT_EQ(r.CreateClientData(Form("x"), "::1").code, 0);
    int64_t gone = 0;
    // Traced: with phase 0 the scan at 90 keeps the entry and the one at 100 removes it. Phase 5
    // meets it at exactly 95, keeps it and removes it at 105; phase 6 removes it at 96. If no scan
    // removed it, gone would stay 0 and fail the lower bound.
    for (int64_t t = 2'000'000 + phase; t < 2'000'200 && gone == 0; t += 10) {
      now_ = t;
      if (r.Expire() == 1) gone = t - 2'000'000;
    }
    EXPECT_GE(gone, 96);
    EXPECT_LE(gone, 105);
  }
}

TEST_F(RegistryTest, ExpiryRemovesEveryStaleEntryOnce) {
  // Entries that selected each other go in one scan, whatever the order.
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back(Add(Form("e" + std::to_string(i))));
  // Builds a ring, e0 to e1 and so on up to e49 back to e0. Each removal thus touches another
  // entry that is itself stale and may already be gone, and the scan must still count each one
  // once.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(registry_.DataSelectServer("e" + std::to_string(i), "e" + std::to_string((i + 1) % 50), keys[i]).code, 0);
  Add(Form("fresh"));  // same time; refreshed below
  now_ += 96;
  ASSERT_EQ(registry_.DataHeartbeat("fresh", "e3", registry_.Find("fresh")->Keys).code, 0);
  EXPECT_EQ(registry_.Expire(), 50u);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(registry_.Find("fresh")->SelectName, "e3");  // kept: its relay went
}

// The program-log lines of the test's own capture, each as "[L] text"
// (stamp and caller tag cut off).
std::vector<std::string> LevelsAndTexts(const coretest::LogCapture& cap) {
  std::vector<std::string> out;
  std::istringstream in(coretest::StripStamps(cap.Text()));
  for (std::string line; std::getline(in, line);) {
    // Cuts up to the second bracket: "[x] [I] text" becomes "[I] text". A line without that
    // pattern is kept whole, so an unexpected one shows up in the comparison.
    size_t tag = line.find("] [");
    out.push_back(tag == std::string::npos ? line : line.substr(tag + 2));
  }
  return out;
}

TEST_F(RegistryTest, ExpiryWritesThreeLinesPerEntryInTheScansOrder) {
  // Each way of leaving the selected entry: still listed there (left), listed
  // nowhere because that relay expired and registered again (notListed), and
  // nothing selected, an empty name that is not registered (none).
  const std::map<std::string, std::string> leaveLine = {
      {"left", "[I] unselect succcess, name:left, selectName:fresh"},
      {"notListed", "[I] unselect(not find choose) succcess, name:notListed, selectName:temp"},
      {"none", "[E] success(warnning: unexist)"},
  };
  // The same scan is captured at two levels: "info" lets through all nine lines, "error" just the
  // one that the entry without a choice produces.
  for (const char* level : {"info", "error"}) {
    SCOPED_TRACE(level);
    Registry r([this] { return now_.load(); });
    const int64_t start = now_;
    auto add = [&r](const char* name) { return r.CreateClientData(Form(name), "::1").text; };
    // The empty relay name refreshes the entry without changing what it has selected.
    auto beat = [&r](const char* name) { return r.DataHeartbeat(name, "", r.Find(name)->Keys).code; };
    add("fresh");
    const std::string left = add("left");
    const std::string notListed = add("notListed");
    add("none");
    add("temp");
    ASSERT_EQ(r.DataSelectServer("left", "fresh", left).code, 0);
    ASSERT_EQ(r.DataSelectServer("notListed", "temp", notListed).code, 0);
    now_ = start + 96;
    // temp is left out, so at 96 s it expires alone. notListed keeps temp as its choice, and the
    // temp registered next knows nothing of it.
    for (const char* name : {"fresh", "left", "notListed", "none"}) ASSERT_EQ(beat(name), 0);
    ASSERT_EQ(r.Expire(), 1u);  // temp, alone
    add("temp");                // back, with an empty client list
    // left, notListed and none were last refreshed at start + 96 and are now 96 s old; fresh and
    // temp are refreshed once more and stay.
    now_ = start + 96 + 96;
    for (const char* name : {"fresh", "temp"}) ASSERT_EQ(beat(name), 0);

    // Starts after the preparation, so the lines of the registrations and of the first scan are
    // not captured.
    coretest::LogCapture cap(level);
    ASSERT_EQ(r.Expire(), 3u);
    const std::vector<std::string> lines = LevelsAndTexts(cap);
    EXPECT_EQ(r.Find("fresh")->ConnectNum, 0);
    EXPECT_TRUE(r.Find("fresh")->ClientName.empty());
    if (std::string_view(level) == "error") {
      EXPECT_EQ(lines, std::vector<std::string>{leaveLine.at("none")});
      continue;
    }
    // Per entry, in the scan's order: not received, the leave, deleted.
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    // The order in which the scan meets the entries is not fixed by the test, so the names are
    // read from the lines and collected. Three distinct names in nine lines mean one group of
    // three for each entry.
    std::set<std::string> seen;
    for (size_t i = 0; i < lines.size(); i += 3) {
      const std::string prefix = "[W] not receive name:";
      ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
      // The name is what lies between the prefix and the first comma, hence the comma's position
      // minus the prefix length as the count.
      const std::string name = lines[i].substr(prefix.size(), lines[i].find(',') - prefix.size());
      ASSERT_TRUE(leaveLine.count(name)) << name;
      EXPECT_EQ(lines[i], "[W] not receive name:" + name + ", ip:10.0.0.1 heartbeat");
      EXPECT_EQ(lines[i + 1], leaveLine.at(name));
      EXPECT_EQ(lines[i + 2], "[W] delete:" + name + ", ip:10.0.0.1 heartbeat");
      seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 3u);
  }
}

// The limit applies to new names. With both places taken, "c" is refused while "b" still gets its
// old key back, and once the two entries have expired "c" fits.
TEST_F(RegistryTest, FullRegistryRefusesNewNames) {
  Registry small([this] { return now_.load(); }, 2);
  ASSERT_EQ(small.CreateClientData(Form("a"), "::1").code, 0);
  base::Status b = small.CreateClientData(Form("b"), "::1");
  ASSERT_EQ(b.code, 0);
  EXPECT_EQ(small.CreateClientData(Form("c"), "::1"), base::Status::Fail("registry is full(2)"));
  EXPECT_EQ(small.CreateClientData(Form("b"), "::1"), b);  // a known name still refreshes
  now_ += 96;
  ASSERT_EQ(small.Expire(), 2u);
  EXPECT_EQ(small.CreateClientData(Form("c"), "::1").code, 0);
}

}  // namespace
}  // namespace brServer
