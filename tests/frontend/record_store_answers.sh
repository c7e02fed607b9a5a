#!/bin/bash
# record_store_answers.sh BIN OUT: records the raw answers of the console's
# compiled-in store (a large script with a descriptor of its own, a small
# style sheet, the icon, folders and missing names) of a copy of the program
# BIN into OUT, so that two builds can be compared byte for byte with diff:
# GET and HEAD, ranges (one, several, open, suffix, past the end, bad),
# validators (If-None-Match, If-Modified-Since, If-Range, If-Match), an
# Accept-Encoding of gzip, an Origin, HTTP/1.0 and keep-alive connections
# with several requests on one (sent one by one and pipelined), then the
# access lines the service printed for them. Each answer is written whole
# except the Date field; a body longer than 512 bytes is written as its
# length and SHA-256; the port, the access lines' clock and their durations
# (digit for digit, so that widths still show) are replaced by marks. Runs
# by hand, in namespaces of its own:
#   bash tests/frontend/record_store_answers.sh build-rel/norvane-service /tmp/before.txt
# In the golden mode (NV_GOLDEN=1, tests/golden_check.sh) the store's entity
# tags and dates, which come from the times of the checkout's files, are
# numbered marks, and so are the access lines' durations whole.
set -euo pipefail
if [ -z "${NV_RECORD_INSIDE:-}" ]; then
  export NV_RECORD_INSIDE=1
  exec unshare --pid --fork --kill-child --mount-proc --net bash -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
fi
BIN="$(realpath "$1")"
OUT="$(realpath -m "$2")"
WORK="$(mktemp -d /tmp/nv-record-store-XXXXXX)"
trap '[ -n "${SVC:-}" ] && kill -9 "$SVC" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
source "$(dirname "$0")/../../bench/lib.sh"
mkdir -p "$WORK/svc/conf"
cp "$BIN" "$WORK/svc/norvane-service"
PORT=$(free_port)
# The program log in a file: standard output holds the access lines alone.
service_config "$PORT" $((PORT + 1)) error | python3 -c '
import json, sys
c = json.load(sys.stdin)
c["log"]["ouput"] = "file"
print(json.dumps(c))' >"$WORK/svc/conf/norvane.cfg"
# Appended to, so that emptying the file below starts it again at its top.
(cd "$WORK/svc" && exec ./norvane-service >>"$WORK/svc/out.txt" 2>"$WORK/svc/err.txt") &
SVC=$!
up=0
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/about" && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || { echo "the service did not come up"; cat "$WORK/svc/err.txt"; exit 1; }
# The probe's access line goes, once it is written (the log writer may hold
# a line a moment).
for _ in $(seq 600); do grep -q '"/about"' "$WORK/svc/out.txt" && break; sleep 0.1; done
: >"$WORK/svc/out.txt"

python3 - "$PORT" "$OUT" <<'PY'
import hashlib, re, socket, sys
port, out = sys.argv[1], sys.argv[2]

def read_answer(f, method):
    """One answer from the file of a socket: its raw head and body."""
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        line = f.readline()
        if not line:
            return head, b"", False
        head += line
    m = re.search(rb"\r\nContent-Length: (\d+)\r\n", head)
    n = int(m.group(1)) if m else 0
    code = int(head.split(b" ", 2)[1])
    if method == "HEAD" or code in (204, 304) or code < 200:
        n = 0
    body = f.read(n) if n else b""
    return head, body, True

def exchange(requests, pipelined=False):
    """Requests (method, target, headers, version) on one connection; the
    last one asks the server to close it. Answers the raw answers."""
    s = socket.create_connection(("127.0.0.1", int(port)))
    f = s.makefile("rb")
    texts = []
    for i, (method, target, headers, version) in enumerate(requests):
        head = f"{method} {target} HTTP/{version}\r\nHost: 127.0.0.1:{port}\r\n"
        if version == "1.0" and i + 1 < len(requests):
            head += "Connection: keep-alive\r\n"
        if version == "1.1" and i + 1 == len(requests):
            head += "Connection: close\r\n"
        texts.append((head + "".join(h + "\r\n" for h in headers) + "\r\n").encode())
    answers = []
    if pipelined:
        s.sendall(b"".join(texts))
    for (method, _, _, _), text in zip(requests, texts):
        if not pipelined:
            s.sendall(text)
        head, body, ok = read_answer(f, method)
        answers.append((head, body))
        if not ok:
            break
    rest = f.read()  # nothing may follow the last answer
    s.close()
    return answers, rest

def clean(head, body):
    text = head.decode("utf-8", "replace")
    text = re.sub(r"^Date: .*\r\n", "", text, flags=re.M)
    if m := re.search(r"boundary=([0-9a-zA-Z]+)", text):
        body = body.replace(m.group(1).encode(), b"BOUNDARY")
        text = text.replace(m.group(1), "BOUNDARY")
    if len(body) > 512:
        text += f"<{len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()}>\n"
    else:
        text += body.decode("utf-8", "replace") + "\n"
    return text.replace(f":{port}", ":PORT")

JS, CSS, ICON = "/static/js/jquery.min.js", "/static/css/nvmap.css", "/favicon.ico"
first, _ = exchange([("GET", JS, [], "1.1")])
tag = re.search(rb'ETag: ("[^"]*")', first[0][0]).group(1).decode()
lm = re.search(rb"Last-Modified: ([^\r]*)", first[0][0]).group(1).decode()
conds = [
    [], ["Accept-Encoding: gzip"], ["Accept-Encoding: gzip, deflate, br"], ["Origin: http://elsewhere.example"],
    [f"Origin: http://127.0.0.1:{port}"],
    ["Range: bytes=0-99"], ["Range: bytes=-100"], ["Range: bytes=100-"], ["Range: bytes=0-0,10-19,-5"],
    ["Range: bytes=0-99999999"], ["Range: bytes=99999999-"], ["Range: chars=0-1"], ["Range: bytes=5-1"],
    ["Range: bytes=0-65535"], ["Range: bytes=1-65536"], ["Range: bytes=0-65536"],
    [f"If-None-Match: {tag}"], [f"If-None-Match: W/{tag}"], ['If-None-Match: "other"'], ["If-None-Match: *"],
    [f"If-None-Match: {tag}", "Accept-Encoding: gzip"],
    [f"If-Modified-Since: {lm}"], ["If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"],
    ["If-Modified-Since: not a date"],
    [f"If-Match: {tag}"], ['If-Match: "other"'], ["If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT"],
    ["Range: bytes=0-9", f"If-Range: {tag}"], ["Range: bytes=0-9", 'If-Range: "other"'],
    ["Range: bytes=0-9", f"If-Range: {lm}"],
]
cases = []
for path in (JS, CSS, ICON, "/favicon/favicon.ico", "/static/js/../js/jquery.min.js", "/static//js/jquery.min.js",
             "/static/js/jquery.min.js?v=3"):
    for c in conds if path in (JS, CSS) else conds[:1] + conds[5:6] + conds[16:17]:
        for m in ("GET", "HEAD"):
            cases.append([(m, path, c, "1.1")])
for m in ("GET", "HEAD", "POST", "OPTIONS"):
    for path in ("/static/js/", "/static/js", "/static/", "/static", "/static/nothing.js", "/static/../conf/norvane.cfg",
                 "/static/js/jquery.min.js/", "/STATIC/js/jquery.min.js", "/static/js/JQUERY.MIN.JS",
                 "/static/%6As/jquery.min.js", "/static/js%2Fjquery.min.js"):
        cases.append([(m, path, ["Origin: http://elsewhere.example"] if m == "OPTIONS" else [], "1.1")])
# One connection, many requests: one by one, pipelined, and HTTP/1.0 kept alive.
mixed = [("GET", JS, [], "1.1"), ("HEAD", JS, [], "1.1"), ("GET", CSS, [], "1.1"),
         ("GET", JS, ["Range: bytes=10-20"], "1.1"), ("GET", "/static/nothing.js", [], "1.1"),
         ("GET", JS, [f"If-None-Match: {tag}"], "1.1"), ("GET", ICON, [], "1.1"), ("GET", JS, [], "1.1")]
cases.append(mixed)
cases.append([("GET", JS, [], "1.0"), ("GET", CSS, [], "1.0"), ("HEAD", JS, [], "1.0"), ("GET", JS, [], "1.0")])
cases.append([("GET", JS, [], "1.0")])
n = 0
with open(out, "w") as f:
    for pipelined in (False, True):
        for reqs in cases:
            if pipelined and len(reqs) == 1:
                continue
            answers, rest = exchange(reqs, pipelined)
            f.write(f"=== {'pipelined ' if pipelined else ''}connection of {len(reqs)}\n")
            for (m, t, h, v), (head, body) in zip(reqs, answers):
                f.write(f"--- {m} {t} HTTP/{v} {' | '.join(h)}\n".replace(f":{port}", ":PORT"))
                f.write(clean(head, body))
                n += 1
            if len(answers) < len(reqs):
                f.write(f"<the connection ended after {len(answers)} answers>\n")
            if rest:
                f.write(f"<{len(rest)} bytes after the last answer>\n")
print(f"{n} answers recorded in {out}")
PY
# The access lines, written by the time an orderly stop has ended.
kill -TERM "$SVC"
wait "$SVC" 2>/dev/null || true
SVC=""
echo "=== access lines" >>"$OUT"
sed -E 's#[0-9]{4}/[0-9]{2}/[0-9]{2} - [0-9]{2}:[0-9]{2}:[0-9]{2}#STAMP#' "$WORK/svc/out.txt" |
  python3 -c '
import re, sys
for line in sys.stdin:
    # The duration, digit by digit: the field keeps its width.
    sys.stdout.write(re.sub(r"\| ( *[0-9.]+)ms \|", lambda m: "| " + re.sub("[0-9]", "N", m.group(1)) + "ms |", line))
' >>"$OUT"
if [ "${NV_GOLDEN:-}" = 1 ]; then
  PYTHONPATH="$(dirname "$0")/.." python3 - "$OUT" <<'PY'
import golden, re, sys
text = open(sys.argv[1], encoding="utf-8", errors="surrogateescape").read()
text = golden.Marks("TAG", r'ETag: "([^"]+)"').apply(text)
text = golden.Marks("STOREDATE", r"Last-Modified: ([^\r\n]+)").apply(text)
text = re.sub(r"\| *[0-9.N]+(ms|µs|s) \|", "| DURATION |", text)
open(sys.argv[1], "w", encoding="utf-8", errors="surrogateescape").write(text)
PY
fi
echo "$(grep -c '^\[WEB\]' "$OUT") access lines recorded"
