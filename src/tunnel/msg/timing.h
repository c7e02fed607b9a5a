// Every interval of the tunnel protocol in one place, so that tests can run
// heartbeats, time-outs and back-off in milliseconds. The process uses the
// defaults; a test sets its own before it starts a server or a session.
#pragma once

#include <chrono>

namespace msg {

using Duration = std::chrono::steady_clock::duration;

struct Timings {
  Duration ClientHeartbeatInterval = std::chrono::seconds(30);   // client: a heartbeat every
  Duration ClientHeartbeatTimeout = std::chrono::seconds(100);   // client: no answer for this long closes
  Duration ServerHeartbeatTimeout = std::chrono::seconds(90);    // server: no heartbeat for this long closes
  Duration WorkConnWait = std::chrono::seconds(10);              // server: a user waits this long for a work connection
  Duration ReconnectFirstWait = std::chrono::seconds(2);         // client: wait after the first failed reconnect
  Duration ReconnectDoubleBelow = std::chrono::seconds(60);      // client: the wait doubles while below this (2..64)
  Duration FirstLineTimeout = std::chrono::seconds(60);          // both: the first line of a connection
  Duration TargetProbe = std::chrono::seconds(1);                // client: the probe of the local target
  Duration AnswerFailPause = std::chrono::seconds(1);            // server: pause after a failed login answer
  Duration PipeIdleTimeout = std::chrono::hours(1);              // both: a pipe that reads nothing for this long ends
  Duration PipeKeepAlive = std::chrono::seconds(60);             // both: a quiet pipe connection's first keep-alive probe
};

Timings GetTimings();
void SetTimings(const Timings& t);

}  // namespace msg
