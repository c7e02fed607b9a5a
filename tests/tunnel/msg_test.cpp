/*
 * Checks the tunnel's control messages against their JSON text in both directions. Encoding is
 * compared with fixed strings and then with the general JSON writer, byte for byte, so key order
 * and escaping count as well as values. Decoding is checked for what it accepts and refuses, and
 * then by giving each line to the decoder twice, once as written and once changed so that the JSON
 * parser must take it. The login digest is compared with known MD5 values. No sockets are used,
 * and the tests share no state.
 */
#include "tunnel/msg/msg.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <string_view>

#include "base/core/json.h"

namespace {

TEST(MsgTest, EncodesEveryKeyInOrder) {
  // Only the type is set, so the expected text shows that empty strings, false and 0 are still
  // written rather than left out.
  msg::ChannelResquest hb;
  hb.Type = msg::kTypeHeartbeat;
  EXPECT_EQ(msg::Encode(hb),
            R"js({"type":4,"proxy_name":"","auth_key":"","use_encryption":false,"use_gzip":false,"proxy_type":"","mapping_port":0,"timestamp":0})js");
  // The values are positional: type, name, digest, encryption, gzip, proxy type, port, timestamp.
  // Reordering the struct's fields would move them to other keys.
  msg::ChannelResquest login{0, "web<&>", "d41d8cd98f00b204e9800998ecf8427e", true, false, "tcp", 20001, -5};
  const std::string want =
      R"js({"type":0,"proxy_name":"web\u003c\u0026\u003e","auth_key":"d41d8cd98f00b204e9800998ecf8427e",)js"
      R"js("use_encryption":true,"use_gzip":false,"proxy_type":"tcp","mapping_port":20001,"timestamp":-5})js";
  EXPECT_EQ(msg::Encode(login), want);
  msg::ChannelResponse refused{3, 2, "authorization failed(web)", 80};
  EXPECT_EQ(msg::Encode(refused),
            R"js({"type":3,"code":2,"msg":"authorization failed(web)","port":80})js");
}

// The messages are the JSON writer's objects of the same keys, for awkward
// texts and the ends of the number range too.
TEST(MsgTest, EncodesAsTheJsonWriter) {
  using nv::base::json;
  // The texts cover quotes and a backslash, a control byte, a byte that is not valid UTF-8, and
  // the line separator U+2028.
  for (const std::string text : {"", "web<&>\"\\", "\xe4\xb8\xad\x01\xff", "\xe2\x80\xa8"}) {
    for (int64_t n : {int64_t{0}, int64_t{-5}, INT64_MAX, INT64_MIN}) {
      SCOPED_TRACE(text + " " + std::to_string(n));
      // ~n equals -n - 1, so it cannot overflow where -n would: INT64_MIN gives INT64_MAX, and 0
      // gives -1.
      msg::ChannelResquest q{n, text, text + "k", n > 0, n < 0, text, n, ~n};
      // The texts are compared whole, so the keys are set in the order in which the message
      // carries them.
      json want = json::object();
      want["type"] = q.Type;
      want["proxy_name"] = q.MappingName;
      want["auth_key"] = q.PrivConnectToken;
      want["use_encryption"] = q.FlagEncryption;
      want["use_gzip"] = q.FlagGzip;
      want["proxy_type"] = q.ProxyType;
      want["mapping_port"] = q.MappingPort;
      want["timestamp"] = q.Timestamp;
      EXPECT_EQ(msg::Encode(q), nv::base::JsonDump(want));
      msg::ChannelResponse r{n, ~n, text, n};
      json answer = json::object();
      answer["type"] = r.Type;
      answer["code"] = r.Code;
      answer["msg"] = r.Msg;
      answer["port"] = r.Port;
      EXPECT_EQ(msg::Encode(r), nv::base::JsonDump(answer));
    }
  }
}

TEST(MsgTest, DecodesLikeThePeer) {
  msg::ChannelResquest r;
  // Keys match whatever their case, an unknown key is skipped with its whole value, and the
  // newline that ends a line is accepted.
  ASSERT_TRUE(msg::Decode(R"js({"TYPE":1,"Proxy_Name":"a","extra":[1,2],"mapping_port":7,"timestamp":9})js"
                          "\n",
                          r)
                  .ok());
  EXPECT_EQ(r.Type, 1);
  EXPECT_EQ(r.MappingName, "a");
  EXPECT_EQ(r.MappingPort, 7);
  EXPECT_EQ(r.Timestamp, 9);
  EXPECT_EQ(r.PrivConnectToken, "");  // absent keys stay zero
  EXPECT_FALSE(r.FlagEncryption);

  struct Case {
    const char* line;
    bool ok;
  };
  // A null is accepted where a number belongs, while a wrong type, a fraction, a top level that is
  // no object, or text after the object fails the line.
  for (const Case& c : {
           Case{R"js({"type":"0"})js", false},        // a text where a number belongs
           Case{R"js({"type":1.5})js", false},
           Case{R"js({"use_gzip":1})js", false},
           Case{R"js({"proxy_name":5})js", false},
           Case{R"js({"type":null})js", true},
           Case{R"js([1,2])js", false},
           Case{"not json", false},
           Case{R"js({"type":0} trailing)js", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.line);
    msg::ChannelResquest m;
    EXPECT_EQ(msg::Decode(c.line, m).ok(), c.ok);
  }
  msg::ChannelResponse a;
  ASSERT_TRUE(msg::Decode(R"js({"type":3,"code":0,"msg":"","port":10002})js", a).ok());
  EXPECT_EQ(a.Port, 10002);
}

// Lines in the form Encode writes are read without the JSON parser; a blank
// after the opening brace sends the same line through the parser. Both
// must answer alike, for the sent form itself and for every near miss.
TEST(MsgTest, LinesInTheSentFormAnswerAsTheParserDoes) {
  // Position 1 is just behind the brace, so a line must not be empty: insert would throw. The
  // lambda returns a copy, not a reference to its parameter.
  auto viaParser = [](std::string line) { return line.insert(1, " "); };
  const std::string login = R"js({"type":1,"proxy_name":"web","auth_key":"d41d8cd98f00b204e9800998ecf8427e",)js"
                            R"js("use_encryption":false,"use_gzip":false,"proxy_type":"","mapping_port":20001,)js"
                            R"js("timestamp":1700000000})js";
  // Replaces the first "web", which is the name's value; the other fields stay in the sent form,
  // so one thing varies at a time.
  auto withName = [&](std::string_view name) {
    std::string l = login;
    return l.replace(l.find("web"), 3, name);
  };
  auto withPort = [&](std::string_view port) {
    std::string l = login;
    return l.replace(l.find("20001"), 5, port);
  };
  // The list varies the line's end, then the name's bytes and escapes, then the number.
  // 9223372036854775807 is the largest int64_t and the next value is one too many;
  // 18446744073709551615 would wrap to -1 if overflow went unnoticed. No expected result is
  // listed, only that both ways agree.
  for (const std::string& line : {
           login, login + "\n", login + "\r\n", login + "\n\n", login + "x", login.substr(0, login.size() - 1),
           withName(R"(a\"b)"), withName(R"(\u0041)"), withName("caf\xc3\xa9"), withName("\xff"),
           withName("a\tb"), withName("a/b"), withName(""), withPort("007"), withPort("-0"), withPort("-1"),
           withPort("9223372036854775807"), withPort("9223372036854775808"), withPort("-9223372036854775808"),
           withPort("18446744073709551615"), withPort("1e3"), withPort("null"),
           std::string(R"js({"type":4,"proxy_name":"","auth_key":"","use_encryption":True,"use_gzip":false,)js"
                       R"js("proxy_type":"","mapping_port":0,"timestamp":0})js"),
           std::string(R"js({"type":4,"proxy_name":"","auth_key":"","use_encryption":true,"use_gzip":true,)js"
                       R"js("proxy_type":"tcp","mapping_port":0,"timestamp":0})js"),
       }) {
    SCOPED_TRACE(line);
    msg::ChannelResquest fast, parsed;
    const bool ok = msg::Decode(line, fast).ok();
    // Stops here on disagreement, since comparing fields means nothing when only one way accepted
    // the line.
    ASSERT_EQ(ok, msg::Decode(viaParser(line), parsed).ok());
    if (!ok) continue;
    EXPECT_EQ(fast.Type, parsed.Type);
    EXPECT_EQ(fast.MappingName, parsed.MappingName);
    EXPECT_EQ(fast.PrivConnectToken, parsed.PrivConnectToken);
    EXPECT_EQ(fast.FlagEncryption, parsed.FlagEncryption);
    EXPECT_EQ(fast.FlagGzip, parsed.FlagGzip);
    EXPECT_EQ(fast.ProxyType, parsed.ProxyType);
    EXPECT_EQ(fast.MappingPort, parsed.MappingPort);
    EXPECT_EQ(fast.Timestamp, parsed.Timestamp);
  }
  // Agreement alone would also hold if both ways refused the line or misread it alike, so the
  // plain login is checked against fixed values.
  msg::ChannelResquest r;
  ASSERT_TRUE(msg::Decode(login, r).ok());
  EXPECT_EQ(r.MappingName, "web");
  EXPECT_EQ(r.MappingPort, 20001);
  EXPECT_EQ(r.Timestamp, 1700000000);

  for (const std::string& line : {
           std::string(R"js({"type":2,"code":0,"msg":"","port":0})js"),
           std::string(R"js({"type":3,"code":0,"msg":"mappingport:80 is exist","port":80})js" "\n"),
           std::string(R"js({"type":3,"code":2,"msg":"x\u0026y","port":80})js"),
           std::string(R"js({"type":3,"code":2,"msg":"\xc3","port":80})js"),
           std::string(R"js({"type":3,"code":02,"msg":"","port":80})js"),
           std::string(R"js({"type":3,"code":2,"msg":"","port":80,"extra":1})js"),
           std::string(R"js({"type":3,"code":2,"msg":"","port":80} )js"),
       }) {
    SCOPED_TRACE(line);
    msg::ChannelResponse fast, parsed;
    const bool ok = msg::Decode(line, fast).ok();
    ASSERT_EQ(ok, msg::Decode(viaParser(line), parsed).ok());
    if (!ok) continue;
    EXPECT_EQ(fast.Type, parsed.Type);
    EXPECT_EQ(fast.Code, parsed.Code);
    EXPECT_EQ(fast.Msg, parsed.Msg);
    EXPECT_EQ(fast.Port, parsed.Port);
  }
}

TEST(MsgTest, LoginDigest) {
  // md5sum of "ab-12" and of "webtok123450": name, token and decimal time joined
  EXPECT_EQ(msg::LoginDigest("a", "b", -12), "b12098f0766dfe9a9bce8cb5bb2f4d4a");
  // A time of 0 still adds the digit "0", giving "web" + "tok12345" + "0".
  EXPECT_EQ(msg::LoginDigest("web", "tok12345", 0), "d5b84d254d7cf092ecc9294fd1334ae5");
}

}  // namespace
