// The thin layer over TCP on which both ends of the port-mapping tunnel are
// built: a connection that reads newline-terminated lines through its own
// buffer (the same buffer then serves the pipe, so bytes that arrived behind a
// login line are never lost), a listener, the dial and listen functions and
// the port-in-use test. IPv4 only.
//
// Threads: a Conn is read by one task at a time and written by one task at a
// time, both on the owner's strand; Close() and IsClosed() may be called from
// any thread (Close only shuts the socket down, which wakes every pending
// operation; the descriptor itself is released when the last owner lets go).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/status.h"
#include "base/io/admission.h"
#include "base/io/asio.hpp"
#include "base/io/dial.h"
#include "base/io/net.h"

namespace conn {

using nv::base::tcp;
using error_code = boost::system::error_code;

inline constexpr size_t kReaderSize = 4096;          // one line read asks the socket for at most this
inline constexpr size_t kMaxLineLength = 64 * 1024;  // a longer control line closes the connection
inline constexpr size_t kWaitRead = 256;             // what a wait for readiness reads at once

struct Line {
  std::string text;  // with its newline when one was read
  error_code ec;
};

class Conn {
 public:
  // `inherited` names what an accepted socket already has from its listener
  // (TCP_NODELAY always; keep-alive when the listener had it).
  struct Inherited {
    bool no_delay = false;
    std::chrono::steady_clock::duration keep_alive{0};  // 0: none
  };
  explicit Conn(tcp::socket socket) : Conn(std::move(socket), Inherited{}) {}
  Conn(tcp::socket socket, Inherited inherited);
  // An accepted socket whose remote end the accept gave already.
  Conn(tcp::socket socket, Inherited inherited, const tcp::endpoint& peer);
  // A connection this process dialled: its local end stays in the own-dial
  // registry for the connection's whole life.
  explicit Conn(nv::base::DialedSocket dialed);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Marks the connection closed and shuts the socket down; later calls do nothing.
  void Close();
  bool IsClosed() const;
  // False once the peer is known to have ended the connection (end of
  // stream or reset seen without reading); a connection nobody reads is
  // asked without waiting. Only for a connection that no task reads now.
  bool PeerOpen();
  // "ip:port" of either end, for log lines ("" when unknown). Looked up
  // (a system call for each end not known yet) at the first call, not for
  // every connection.
  const std::string& GetLocalAddr() const;
  const std::string& GetRemoteAddr() const;
  // The remote end: as the accept or the dial gave it, else looked up.
  tcp::endpoint Peer(error_code& ec) const;

  // Reads up to and including the next newline. On an error answers what was
  // read before it with the error; the end of the stream and a reset mark the
  // connection closed. A line longer than kMaxLineLength answers
  // asio::error::message_size and closes the connection.
  nv::base::awaitable<Line> ReadLine();
  // The same without waiting, for a peer that has most likely sent its line
  // already: true with `out` set when the buffer or one read that does not
  // wait gives a whole line (or meets an error, as ReadLine answers it);
  // false when the line is not all there yet, what came of it kept for the
  // next ReadLine. No handler runs for it and nothing is queued.
  bool TryReadLine(Line& out);
  // Writes every byte. What the socket takes at once is sent straight from
  // the calling thread; only the rest waits for the socket's readiness.
  nv::base::awaitable<error_code> Write(std::string_view data);
  // Sends what the socket takes now without waiting (any thread may call it
  // while no other task writes); the bytes sent, 0 with `ec` would_block
  // when it takes nothing.
  size_t TrySend(std::string_view data, error_code& ec);

  // The pipe's read: what the line buffer still holds first, then at most
  // buf.size() bytes straight from the socket. Once any read has met the
  // end of the stream or a reset, every later read answers it again without
  // touching the socket (the reactor would wait for a readiness that the end
  // already gave and never gives again).
  nv::base::awaitable<size_t> ReadSome(asio::mutable_buffer buf, error_code& ec);
  // The same without waiting: asio::error::would_block when nothing is there.
  // After a wait that filled its buffer the socket is read on into `buf`.
  size_t TryReadSome(asio::mutable_buffer buf, error_code& ec);
  // Waits until a read would not block; a pipe that idles holds no buffer
  // of its own meanwhile. The wait is itself a read of up to kWaitRead
  // bytes into the connection (the reads above hand them out first, and an
  // end of stream or error it meets comes with the next read): one system
  // call when the bytes come and none to arm it, where a bare wait for
  // readiness would re-arm the socket in the reactor every time.
  nv::base::awaitable<void> WaitReadable(error_code& ec);
  size_t Buffered() const { return rbuf_.size() - rpos_ + (wait_len_ - wait_pos_); }

  // TCP keep-alive as nv::base::KeepAlive gives it (nothing to do when the
  // socket has it from its listener already).
  void KeepAlive(std::chrono::steady_clock::duration idle);
  // True when the socket has that keep-alive already.
  bool HasKeepAlive(std::chrono::steady_clock::duration idle) const { return keep_alive_ == idle; }

  tcp::socket& socket() { return socket_; }
  // Moves the socket into the reactor of `ex`'s context, where it is served
  // from then on (two system calls: it leaves the old reactor and joins the
  // new one; none when it is there already). Only while no operation of
  // the connection is pending; Close
  // may come meanwhile from any thread. A socket that cannot join the new
  // reactor is closed: every later operation fails.
  void MoveTo(const asio::any_io_executor& ex);

 private:
  void MarkClosed();
  size_t TakeBuffered(asio::mutable_buffer buf);
  // The line reader's steps: the bytes a wait read join the line buffer;
  // the line that ends at the first newline from `from` on is taken out;
  // room for one read behind the buffered bytes (answers where it starts);
  // a read's error ends the line with what was read before it.
  void TakeWaitBytes();
  bool TakeLine(size_t from, Line& out);
  size_t ReadRoom();
  void EndLine(error_code ec, Line& out);
  // Answers `ec`, remembering it when it is the end of the stream or a reset.
  error_code Met(error_code ec);

  nv::base::OwnDialGuard own_;  // before socket_: unregistered after the descriptor is closed
  tcp::socket socket_;
  tcp::endpoint peer_;      // the remote end, when peer_known_
  bool peer_known_ = false;
  std::chrono::steady_clock::duration keep_alive_{0};  // the keep-alive the socket has, 0: none
  mutable std::once_flag addr_once_;
  mutable std::string local_, remote_;  // set once, under addr_once_
  std::string rbuf_;  // the line reader's buffer; bytes from rpos_ on are unread
  size_t rpos_ = 0;
  char wait_[kWaitRead];  // what WaitReadable read; bytes from wait_pos_ to wait_len_ are unread
  size_t wait_pos_ = 0, wait_len_ = 0;
  error_code wait_ec_;  // what WaitReadable's read met, for the next read
  error_code end_;      // the end of stream or reset a read met, answered by every later read
  mutable std::mutex mutex_;
  bool closeFlag_ = false;  // guarded by mutex_
  bool shut_ = false;       // guarded by mutex_
};

using ConnPtr = std::shared_ptr<Conn>;

// Admits a connection just accepted by the address its accept gave; a
// refused one is reset at once (nv::base::RefuseSocket) and null answered.
nv::base::Admission::TicketPtr Admit(nv::base::Admission& admission, Conn& c);

// Joins host and port as "host:port", resolves it to an IPv4 address and
// dials it with the system's connect time-out. Errors carry the system's text.
nv::base::awaitable<nv::base::Result<ConnPtr>> ConnectServer(std::string host, int64_t port);
// Dials host:port through base::Dial on the caller's executor, so the
// connection is one of this process's own dials for as long as it lives.
// Every connection the tunnel client opens for someone else goes this way.
// `on_wait` as in nv::base::DialOptions.
nv::base::awaitable<nv::base::Result<ConnPtr>> Dial(std::string host, int64_t port,
                                                    std::function<void()> on_wait = {});

// Where a listener puts the sockets it accepts.
enum class Placement {
  kNextThread,  // a new strand of the next network thread: connections spread over the cores
  kHere,        // the listener's own executor: the connection's first steps need no hand-off to another thread
};

struct ListenOptions {
  // Above zero: the keep-alive of Conn::KeepAlive on the listening socket,
  // which every accepted socket has from the start.
  std::chrono::steady_clock::duration keep_alive{0};
  Placement placement = Placement::kNextThread;
  // SO_REUSEPORT, so that one listener per network thread can share the
  // port (the system spreads new connections over them). Only sockets
  // that ask for it too share the port, and only with the same user.
  bool share_port = false;
};

// A listening IPv4 socket. Accept() and the accept loop belong on the strand
// given to Listen; Close() may come from any thread.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Listens on addr:port (ports 0-65535; the address is resolved as IPv4).
  // The listening socket has TCP_NODELAY (and the options' keep-alive), so
  // that every accepted socket has it from the start without system calls
  // of its own.
  static nv::base::Result<std::shared_ptr<Listener>> Listen(const asio::any_io_executor& ex, const std::string& addr,
                                                            int64_t port, const ListenOptions& options = {});
  // The next accepted connection, its socket placed as Listen was told
  // (serve it there: socket().get_executor()); after Close() the error
  // "channel close".
  nv::base::awaitable<nv::base::Result<ConnPtr>> Accept();
  // Stops listening; later calls do nothing. Always answers no error. The
  // descriptor is released on the listener's strand, just after.
  nv::base::Status Close();
  // Blocks until an earlier Close has released the descriptor (a stop that
  // must leave the port free). Never call it on the listener's strand.
  void AwaitClose();
  bool IsClosed() const;
  const tcp::endpoint& addr() const { return addr_; }
  const asio::any_io_executor& executor() const { return ex_; }
  uint16_t port() const { return addr_.port(); }

  Listener(const asio::any_io_executor& ex, tcp::acceptor acceptor, const ListenOptions& options = {});

 private:
  asio::any_io_executor ex_;
  tcp::acceptor l_;
  nv::base::AcceptOptions accept_options_;  // set once: where accepted sockets go
  std::chrono::milliseconds accept_pause_{0};  // of the one accepting coroutine, on the strand
  tcp::endpoint addr_;
  Conn::Inherited inherited_;  // what every accepted socket has from this one
  mutable std::mutex mutex_;
  bool closeFlag_ = false;  // guarded by mutex_
};

using ListenerPtr = std::shared_ptr<Listener>;

// Listens on addr:port with one listener per network thread, sharing the
// port (the system spreads new connections over them), into `opened`: the
// first on `first`, each other on a thread that none of them has yet. Port
// 0 gets one listener, as each would get a port of its own. A failure is
// answered with its text, and what was opened is closed but left in
// `opened`, so that a caller off their threads can AwaitClose them.
nv::base::Status ListenOnEveryThread(const asio::any_io_executor& first, const std::string& addr, int64_t port,
                                     ListenOptions options, std::vector<ListenerPtr>& opened);

// True when a TCP listener on 0.0.0.0:port cannot be opened (the trial
// listener is closed at once); port 0 always counts as free.
bool PortUse(int64_t port);

// "ip:port" of an endpoint.
std::string EndpointText(const tcp::endpoint& ep);

}  // namespace conn
