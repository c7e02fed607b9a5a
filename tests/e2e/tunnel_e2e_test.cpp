// The tunnel server as the service starts it: a copy of norvane-service with
// the server switched on, driven at the byte level by a raw tunnel client.
#include <gtest/gtest.h>

#include "console_harness.h"
#include "raw_socket.h"
#include "tunnel/msg/msg.h"
#include "tunnel/msg/pipe.h"

namespace {

// Shared by the service's config, the login digest and the frame codec; all three must use the
// same value.
constexpr const char* kToken = "e2etok12";

// Builds one newline-terminated login line. The digest takes in the name and Timestamp, so both
// are set before it. Only a control login sets the encryption flag and the proxy type; a work
// login leaves them false and empty.
std::string Login(int64_t type, int64_t port) {
  msg::ChannelResquest r;
  r.Type = type;
  r.MappingName = "e2e";
  r.Timestamp = std::time(nullptr);
  r.PrivConnectToken = msg::LoginDigest(r.MappingName, kToken, r.Timestamp);
  r.FlagEncryption = type == msg::kTypeControlLogin;
  r.ProxyType = type == msg::kTypeControlLogin ? "tcp" : "";
  r.MappingPort = port;
  return msg::Encode(r) + "\n";
}

TEST(TunnelE2eTest, ControlPortMovesAtStartAndAMappingCarriesEncryptedFrames) {
  contest::Service svc;
  int ctl = contest::FreePort();
  // Another program holds the configured control port: the service moves up.
  contest::PortBlocker blocker(ctl);
  // If the port were not really held, the service could stay on ctl, and the search below, which
  // starts at ctl + 1, would miss it.
  ASSERT_TRUE(blocker.ok());
  svc.StartWith([&](contest::json& cfg) {
    cfg["nvs"] = {{"port", ctl}, {"token", kToken}, {"switch", true}, {"ip", "127.0.0.1"}};
  });
  int moved = -1;
  ASSERT_TRUE(contest::WaitUntil(
      [&] {
        for (int p = ctl + 1; p < ctl + 20 && p < 65536; ++p) {
          // The trailing newline stops a prefix match: without it, port 1808 would be found in a
          // line for 18081. The port must also accept connections, since the printed line only
          // reports a try.
          if (svc.Output().find("Try server Port " + std::to_string(p) + "\n") != std::string::npos &&
              contest::Reachable(p)) {
            moved = p;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30)))
      << svc.Output();
  // The file keeps the configured port.
  EXPECT_EQ(contest::json::parse(contest::ReadText(svc.ConfigPath()))["nvs"]["port"], ctl);

  int m = contest::FreePort();
  tunnel_test::RawSocket c = tunnel_test::RawSocket::Connect(moved);
  ASSERT_TRUE(c.ok());
  c.Send(Login(msg::kTypeControlLogin, m));
  msg::ChannelResponse a;
  ASSERT_TRUE(msg::Decode(c.ReadLine(), a).ok());
  EXPECT_EQ(a.Type, msg::kTypeLoginAnswer);
  EXPECT_EQ(a.Code, 0);
  EXPECT_EQ(a.Port, m);

  // Connecting to the mapped port makes the server ask for a work connection on the control
  // connection, so this comes before the next ReadLine.
  tunnel_test::RawSocket user = tunnel_test::RawSocket::Connect(m);
  ASSERT_TRUE(user.ok());
  msg::ChannelResponse ask;
  ASSERT_TRUE(msg::Decode(c.ReadLine(), ask).ok());
  EXPECT_EQ(ask.Type, msg::kTypeNewWorkConn);
  msg::FrameCodec codec;
  ASSERT_TRUE(codec.Init(kToken, true, false).ok());
  std::string hello;
  ASSERT_TRUE(codec.Encode("hello from the target", hello).ok());
  tunnel_test::RawSocket work = tunnel_test::RawSocket::Connect(moved);
  work.Send(Login(msg::kTypeWorkLogin, m) + hello);  // pipe bytes right behind the login
  // The user side gets the 21 plain bytes, without the framing.
  EXPECT_EQ(user.ReadN(21), "hello from the target");
  user.Send("and back");
  // The 8 bytes of "and back" reach the work side as a 20-byte frame.
  std::string frame = work.ReadN(4 + 16);
  std::string plain;
  size_t pos = 0;
  ASSERT_TRUE(codec.Decode(frame, pos, plain).ok());
  EXPECT_EQ(plain, "and back");
  user.Close();
  // Closing the user's side must also end the paired work connection.
  EXPECT_TRUE(work.WaitClosed());
  svc.Stop();
}

}  // namespace
