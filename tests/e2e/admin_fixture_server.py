#!/usr/bin/env python3
"""Stand-ins for the makers' version service and download server on loopback.

usage: admin_fixture_server.py VERSION_PORT DOWNLOAD_PORT FILES_DIR VERSION_FILE
  POST /api/v1/get-version on VERSION_PORT answers {"errCode": 0, "version": <VERSION_FILE's text>}
  (an empty VERSION_FILE answers errCode 1 "no version"); each request's form is appended to
  FILES_DIR/version-requests.txt.
  GET /download/<name> on DOWNLOAD_PORT answers FILES_DIR/<name> or 404. While FILES_DIR/<name>.hold
  exists the answer waits (at most 10 minutes, in case a test never lets go); while
  FILES_DIR/download.down exists the connection is closed without an answer. Each path asked for
  is appended to FILES_DIR/download-requests.txt.
A port 0 is any free port. Once both listen, one line "ready VERSION_PORT DOWNLOAD_PORT" with the
ports bound goes to standard output.
"""
import http.server
import os
import sys
import threading
import time


def main():
    vport, dport, files, version_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]

    class Version(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            n = int(self.headers.get("Content-Length", "0"))
            form = self.rfile.read(n).decode("utf-8", "replace")
            with open(os.path.join(files, "version-requests.txt"), "a") as f:
                f.write(self.path + " " + form + "\n")
            with open(version_file) as f:
                v = f.read().strip()
            body = ('{"errCode":0,"errMsg":"success","version":"%s"}' % v) if v else \
                '{"errCode":1,"errMsg":"no version"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body.encode())

        def log_message(self, *args):
            pass

    class Download(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            with open(os.path.join(files, "download-requests.txt"), "a") as f:
                f.write(self.path + "\n")
            if os.path.exists(os.path.join(files, "download.down")):
                self.close_connection = True
                return
            name = os.path.basename(self.path)
            path = os.path.join(files, name)
            deadline = time.time() + 600
            while os.path.exists(path + ".hold") and time.time() < deadline:
                time.sleep(0.05)
            if not self.path.startswith("/download/") or not os.path.isfile(path):
                self.send_response(404)
                self.send_header("Content-Length", "9")
                self.end_headers()
                self.wfile.write(b"not found")
                return
            with open(path, "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    servers = [http.server.ThreadingHTTPServer(("127.0.0.1", vport), Version),
               http.server.ThreadingHTTPServer(("127.0.0.1", dport), Download)]
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready %d %d" % (servers[0].server_address[1], servers[1].server_address[1]), flush=True)
    servers[0].serve_forever()


if __name__ == "__main__":
    main()
