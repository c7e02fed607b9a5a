#include "tunnel/msg/msg.h"

#include <gtest/gtest.h>

namespace {

TEST(MsgTest, EncodesEveryKeyInOrder) {
  msg::ChannelResquest hb;
  hb.Type = msg::kTypeHeartbeat;
  EXPECT_EQ(msg::Encode(hb),
            R"js({"type":4,"proxy_name":"","auth_key":"","use_encryption":false,"use_gzip":false,"proxy_type":"","mapping_port":0,"timestamp":0})js");
  msg::ChannelResquest login{0, "web<&>", "d41d8cd98f00b204e9800998ecf8427e", true, false, "tcp", 20001, -5};
  const std::string want =
      R"js({"type":0,"proxy_name":"web\u003c\u0026\u003e","auth_key":"d41d8cd98f00b204e9800998ecf8427e",)js"
      R"js("use_encryption":true,"use_gzip":false,"proxy_type":"tcp","mapping_port":20001,"timestamp":-5})js";
  EXPECT_EQ(msg::Encode(login), want);
  msg::ChannelResponse refused{3, 2, "authorization failed(web)", 80};
  EXPECT_EQ(msg::Encode(refused),
            R"js({"type":3,"code":2,"msg":"authorization failed(web)","port":80})js");
}

TEST(MsgTest, DecodesLikeThePeer) {
  msg::ChannelResquest r;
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

TEST(MsgTest, LoginDigest) {
  // md5sum of "ab-12" and of "webtok123450": name, token and decimal time joined
  EXPECT_EQ(msg::LoginDigest("a", "b", -12), "b12098f0766dfe9a9bce8cb5bb2f4d4a");
  EXPECT_EQ(msg::LoginDigest("web", "tok12345", 0), "d5b84d254d7cf092ecc9294fd1334ae5");
}

}  // namespace
