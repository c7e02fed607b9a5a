#!/usr/bin/env python3
"""A hostile stand-in for the servers the service calls (peer file API,
relay directory, version service), on loopback.

usage: hostile_server.py LOG [tcp:]PORT:MODE[,MODE...] ...
  Every request to a port is answered with the next of its modes, in turn:
    deep5   a JSON object whose "data" nests 100,000 lists (200 KB)
    deep6   a JSON object whose "data" opens 1,000,000 lists, never closed (1 MB)
    huge    a JSON text of 100 MiB (past every reply bound)
    endless a chunked answer that never ends (2 minutes at most)
    slow    a JSON answer of 50 bytes, a byte every tenth of a second
    tiny32  a JSON object whose "data" lists 32 MB of zeros (16 million values)
    tiny60  the same, 60 MB (30 million values)
    folder  the peer API's stat of a folder
  A mode written ROUTE=MODE answers only the paths ending in ROUTE, and
  always; the others take turns over the rest. Every port answers, too,
  the peer API's token check (a path ending in "check-file-token"),
  which is answered {"errCode":0,"errMsg":"success"}. A "tcp:" port is a
  rendezvous server instead: it reads what a client sends first and answers
  the same modes as raw bytes (deep5 and deep6 as the bare brackets, huge as
  100 MiB of them, endless and slow as above). Each request is
  appended to LOG as "PORT PATH MODE" once its answer began.
A port 0 is any free port. Once all listen, one line "ready PORT..." with the
ports bound goes to standard output.
"""
import http.server
import socketserver
import sys
import threading
import time

MAX_SECONDS = 120


def main():
    log = sys.argv[1]
    lock = threading.Lock()
    servers = []

    def serve(modes):
        turn = [0]

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                n = int(self.headers.get("Content-Length", "0") or "0")
                if n:
                    self.rfile.read(n)
                path = self.path.split("?")[0]
                if path.endswith("check-file-token"):
                    return self.whole(b'{"errCode":0,"errMsg":"success"}', "token")
                routed = [m.split("=", 1)[1] for m in modes if "=" in m and path.endswith(m.split("=", 1)[0])]
                if routed:
                    mode = routed[0]
                else:
                    turns = [m for m in modes if "=" not in m]
                    with lock:
                        mode = turns[turn[0] % len(turns)]
                        turn[0] += 1
                getattr(self, mode.replace("-", "_"))(mode)

            do_GET = do_POST = answer

            def note(self, mode):
                with lock, open(log, "a") as f:
                    f.write("%d %s %s\n" % (self.server.server_address[1], self.path.split("?")[0], mode))

            def head(self, length=None, chunked=False):
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                if chunked:
                    self.send_header("Transfer-Encoding", "chunked")
                else:
                    self.send_header("Content-Length", str(length))
                self.end_headers()

            def whole(self, body, mode):
                self.head(len(body))
                self.note(mode)
                self.wfile.write(body)

            def deep5(self, mode):
                n = 100000
                self.whole(b'{"errCode":0,"errMsg":"success","data":' + b"[" * n + b"]" * n + b"}", mode)

            def deep6(self, mode):
                self.whole(b'{"errCode":0,"errMsg":"success","data":' + b"[" * 1000000, mode)

            def huge(self, mode):
                size = 100 << 20
                head = b'{"errCode":0,"errMsg":"'
                self.head(size)
                self.note(mode)
                piece = b"x" * (1 << 20)
                left = size - len(head) - 2
                try:
                    self.wfile.write(head)
                    while left > 0:
                        k = min(left, len(piece))
                        self.wfile.write(piece[:k])
                        left -= k
                    self.wfile.write(b'"}')
                except OSError:
                    pass

            def endless(self, mode):
                self.head(chunked=True)
                self.note(mode)
                piece = b"[" * 65536
                chunk = b"%x\r\n" % len(piece) + piece + b"\r\n"
                end = time.time() + MAX_SECONDS
                try:
                    while time.time() < end:
                        self.wfile.write(chunk)
                except OSError:
                    pass
                self.close_connection = True

            def slow(self, mode):
                body = b'{"errCode":0,"errMsg":"success","data":null}' + b" " * 5
                self.head(len(body))
                self.note(mode)
                try:
                    for b in body:
                        self.wfile.write(bytes([b]))
                        self.wfile.flush()
                        time.sleep(0.1)
                except OSError:
                    pass
                self.close_connection = True

            def tiny(self, mode, size):
                head = b'{"errCode":0,"errMsg":"success","data":[0'
                tail = b"]}"
                count = (size - len(head) - len(tail)) // 2
                self.head(len(head) + 2 * count + len(tail))
                self.note(mode)
                piece = b",0" * (1 << 19)
                try:
                    self.wfile.write(head)
                    while count > 0:
                        k = min(count, 1 << 19)
                        self.wfile.write(piece[: 2 * k])
                        count -= k
                    self.wfile.write(tail)
                except OSError:
                    pass

            def tiny32(self, mode):
                self.tiny(mode, 32000000)

            def tiny60(self, mode):
                self.tiny(mode, 60000000)

            def folder(self, mode):
                self.whole(b'{"errCode":0,"errMsg":"success","data":{"name":"dst","size":0,'
                           b'"modTime":1600000000,"isDir":true}}', mode)

        return Handler

    def raw(modes):
        turn = [0]

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                c = self.request
                c.recv(4096)
                with lock:
                    mode = modes[turn[0] % len(modes)]
                    turn[0] += 1
                with lock, open(log, "a") as f:
                    f.write("%d rendezvous %s\n" % (self.server.server_address[1], mode))
                end = time.time() + MAX_SECONDS
                try:
                    if mode == "deep5":
                        c.sendall(b"[" * 100000 + b"]" * 100000)
                    elif mode == "deep6":
                        c.sendall(b"[" * 1000000)
                    elif mode == "huge":
                        c.sendall(b"[" * (100 << 20))
                    elif mode == "endless":
                        while time.time() < end:
                            c.sendall(b"[" * 65536)
                    else:
                        for b in b'{"address":"127.0.0.1:1","natType":"NAT1"}':
                            c.sendall(bytes([b]))
                            time.sleep(0.1)
                except OSError:
                    pass

        return Handler

    for spec in sys.argv[2:]:
        tcp = spec.startswith("tcp:")
        port, modes = spec[4 if tcp else 0:].split(":", 1)
        kind = socketserver.ThreadingTCPServer if tcp else http.server.ThreadingHTTPServer
        kind.allow_reuse_address = True
        s = kind(("127.0.0.1", int(port)), (raw if tcp else serve)(modes.split(",")))
        s.daemon_threads = True
        servers.append(s)
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready " + " ".join(str(s.server_address[1]) for s in servers), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
