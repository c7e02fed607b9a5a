#!/bin/bash
# record_answers.sh [--harness] BIN OUT: records the raw answers of a fixed
# set of WebDAV requests to a copy of the real program (signed in through its
# gate; with --harness, to the test server BIN without the gate) into OUT, so that two builds can be compared byte for byte with diff. Each answer
# is written whole (status line, fields, body) except the Date field; values
# that change from run to run are replaced by a mark: the lock tokens, and
# the port, the boundary of a multipart answer, and the entity tag of a file
# written by the request itself (every file is set to a fixed time after
# each request). Runs by hand, in a
# namespace of its own:
#   bash tests/davserver/record_answers.sh build-test/norvane-service /tmp/before.txt
# In the golden mode (NV_GOLDEN=1, tests/golden_check.sh) the random part of
# the run's folder is marked too, and the responses of a multistatus answer
# are put in byte order (a listing comes in the order the file system reads
# the folder, which differs from one file system to the next), and bodies
# past 64 KiB are recorded as their length and SHA-256.
set -euo pipefail
if [ -z "${NV_RECORD_INSIDE:-}" ]; then
  export NV_RECORD_INSIDE=1
  exec unshare --pid --fork --kill-child --mount-proc --net bash -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
fi
MODE=(--service)
if [ "$1" = --harness ]; then
  MODE=()
  shift
fi
BIN="$(realpath "$1")"
OUT="$(realpath -m "$2")"
if [ ${#MODE[@]} -gt 0 ]; then
  source "$(dirname "$0")/harness_lib.sh" --service "$BIN" http
else
  source "$(dirname "$0")/harness_lib.sh" "$BIN"
fi
mkdir -p "$ROOT/dir/sub" "$ROOT/locked"
printf 'hello world\n' >"$ROOT/a.txt"
printf '<html><body>x</body></html>' >"$ROOT/page"
head -c 2000 /dev/zero | tr '\0' 'z' >"$ROOT/dir/big.dat"
printf '{"k": 1}' >"$ROOT/dir/b.json"
printf 'RIFF' >"$ROOT/dir/s.wav"
printf '{"version":3}' >"$ROOT/dir/x.map"
# A folder of awkward names for the listings: markup and escape characters,
# letters beyond ASCII, a sniffed type, a folder, links, a long name.
mkdir -p "$ROOT/list/sub folder" "$ROOT/list/&amp;"
for n in 'a b.txt' 'x&y.txt' '<tag>.html' "quote'\"s" 'pct%41.txt' 'hash#q?.txt' 'é中.txt' 'UPPER.JPG' '.hidden' old.txt leap.txt late.txt \
  "$(head -c 200 /dev/zero | tr '\0' 'n').txt" 'semi;colon=@$+,.txt' 'tab	in.txt'; do
  printf 'x' >"$ROOT/list/$n"
done
printf '<!DOCTYPE html><html>' >"$ROOT/list/noext"
head -c 4096 /dev/zero >"$ROOT/list/zeros"
ln -s 'a b.txt' "$ROOT/list/link"
ln -s /nonexistent "$ROOT/list/dangling"
mkfifo "$ROOT/list/pipe"
# A folder whose listing passes a megabyte: files of several kinds and
# lengths of name, some folders.
mkdir -p "$ROOT/many"
for i in $(seq 3000); do
  case $((i % 5)) in
    0) mkdir "$ROOT/many/folder $i" ;;
    1) printf '%*s' $((i % 97)) '' >"$ROOT/many/f$i.txt" ;;
    2) printf 'x' >"$ROOT/many/$(printf 'n%.0s' $(seq $((i % 40))))$i.jpg" ;;
    3) printf '<html>' >"$ROOT/many/page&$i" ;;
    4) : >"$ROOT/many/é$i.dat" ;;
  esac
done
python3 - "$PORT" "$DAV_USER" "$DAV_PASS" "$ROOT" "$OUT" <<'PY'
import base64, hashlib, os, re, socket, sys
port, user, password, root, out = sys.argv[1:]
auth = "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()
FIXED = 1700000000.123456789

# Files of the listing folder with dates of their own: before 1970, a leap
# day, far ahead.
DATES = {"old.txt": -86399123456789, "leap.txt": 951868799000000001, "late.txt": 32503680000999999999}

def settle():
    # Every file and folder to one time, so later answers show stable dates.
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            t = DATES.get(n, 1700000000123456789) if os.path.basename(d) == "list" else 1700000000123456789
            os.utime(os.path.join(d, n), ns=(t, t), follow_symlinks=False)
    os.utime(root, ns=(1700000000123456789, 1700000000123456789))

def ask(method, path, headers=(), body=b""):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nAuthorization: {auth}\r\nConnection: close\r\n"
    for h in headers:
        head += h + "\r\n"
    if body or method in ("PUT", "PROPFIND", "PROPPATCH", "LOCK"):
        head += f"Content-Length: {len(body)}\r\n"
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(head.encode() + b"\r\n" + body)
    got = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        got += b
    s.close()
    settle()
    return got

token = None

def in_byte_order(text):
    head, sep, body = text.partition("\r\n\r\n")
    first, last = body.find("<D:response>"), body.rfind("</D:response>")
    if not sep or first < 0:
        return text
    last += len("</D:response>")
    parts = re.findall(r"<D:response>.*?</D:response>", body[first:last], flags=re.S)
    if "".join(parts) != body[first:last]:
        return text + "\n<responses with something between them>"
    return head + sep + body[:first] + "".join(sorted(parts)) + body[last:]

def clean(raw, fresh):
    text = raw.decode("utf-8", "replace")
    if os.environ.get("NV_GOLDEN") == "1":
        work = os.path.dirname(root)
        text = text.replace(work, work[:-6] + "WORKID")
        text = in_byte_order(text)
        head, sep, body = text.partition("\r\n\r\n")
        if sep and len(body) > 64 << 10:
            data = body.encode("utf-8", "surrogateescape")
            text = head + sep + f"<{len(data)} bytes, SHA-256 {hashlib.sha256(data).hexdigest()}>"
    if token:
        text = text.replace(token, "TOKEN")
    text = re.sub(r"^Date: .*\r\n", "", text, flags=re.M)
    text = text.replace(f":{port}", ":PORT")
    if m := re.search(r"boundary=([0-9a-zA-Z]+)", text):
        text = text.replace(m.group(1), "BOUNDARY")
    text = re.sub(r"urn:uuid:[0-9a-f-]+", "urn:uuid:TOKEN", text)
    text = re.sub(r"opaquelocktoken:[0-9a-f-]+", "opaquelocktoken:TOKEN", text)
    if fresh:
        text = re.sub(r'^ETag: ".*"\r\n', 'ETag: "FRESH"\r\n', text, flags=re.M)
    return text

settle()
PF = lambda inner: ('<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:">' + inner + "</D:propfind>").encode()
LOCK = (b'<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
        b"<D:locktype><D:write/></D:locktype><D:owner>rec</D:owner></D:lockinfo>")
steps = [
    ("OPTIONS", "/", [], b""),
    ("OPTIONS", "/a.txt", [], b""),
    ("OPTIONS", "/none", [], b""),
    ("PROPFIND", "/", ["Depth: 0"], b""),
    ("PROPFIND", "/", ["Depth: 1"], PF("<D:allprop/>")),
    ("PROPFIND", "/dir/", ["Depth: 1"], PF("<D:propname/>")),
    ("PROPFIND", "/a.txt", ["Depth: 0"],
     PF('<D:prop><D:getetag/><D:getcontenttype/><D:getcontentlength/><D:resourcetype/><z:q xmlns:z="urn:z"/></D:prop>')),
    ("PROPFIND", "/page", ["Depth: 0"], PF("<D:prop><D:getcontenttype/><D:displayname/></D:prop>")),
    ("PROPFIND", "/dir", ["Depth: infinity"], PF("<D:prop><D:getlastmodified/><D:supportedlock/></D:prop>")),
    ("PROPFIND", "/", ["Depth: 2"], b""),
    ("PROPFIND", "/a.txt", ["Depth: 0"], b"<D:propfind xmlns:D='DAV:'><D:prop>"),
    ("GET", "/a.txt", [], b""),
    ("GET", "/page", [], b""),
    ("GET", "/dir/b.json", [], b""),
    ("GET", "/dir/big.dat", ["Range: bytes=10-19"], b""),
    ("GET", "/dir/big.dat", ["Range: bytes=0-1,5-6"], b""),
    ("GET", "/dir/big.dat", ["Range: bytes=5000-"], b""),
    ("GET", "/a.txt", ['If-None-Match: "17979cfe3d85cd15c"'], b""),
    ("GET", "/a.txt", ["If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT"], b""),
    ("GET", "/a.txt", ["If-Modified-Since: Mon, 13 Nov 2023 22:13:20 GMT"], b""),
    ("GET", "/a.txt", ['If-Match: "nope"'], b""),
    ("HEAD", "/a.txt", [], b""),
    ("GET", "/dir/", [], b""),
    ("GET", "/none.txt", [], b""),
    ("PUT", "/new.txt", [], b"new content\n"),
    ("PUT", "/a.txt", [], b"overwritten\n"),
    ("PUT", "/no/such/x.txt", [], b"x"),
    ("GET", "/a.txt", [], b""),
    ("MKCOL", "/made", [], b""),
    ("MKCOL", "/made", [], b""),
    ("MKCOL", "/no/such/dir", [], b""),
    ("MKCOL", "/withbody", ["Content-Type: text/plain"], b"xyz"),
    ("COPY", "/a.txt", [f"Destination: http://127.0.0.1:{port}/made/c.txt"], b""),
    ("COPY", "/a.txt", [f"Destination: http://127.0.0.1:{port}/made/c.txt", "Overwrite: F"], b""),
    ("COPY", "/dir", [f"Destination: http://127.0.0.1:{port}/dir2", "Depth: infinity"], b""),
    ("COPY", "/a.txt", [f"Destination: http://other:1/x.txt"], b""),
    ("MOVE", "/made/c.txt", [f"Destination: http://127.0.0.1:{port}/made/d.txt"], b""),
    ("MOVE", "/made/d.txt", [f"Destination: http://127.0.0.1:{port}/nope/d.txt"], b""),
    ("PROPFIND", "/made", ["Depth: 1"], b""),
    ("DELETE", "/made/d.txt", [], b""),
    ("DELETE", "/made/d.txt", [], b""),
    ("LOCK", "/locked/f.txt", ["Timeout: Second-600", "Depth: 0"], LOCK),
]
fresh = {"PUT"}
lines = []
def record(step, raw):
    m, p, h, b = step
    shown = " | ".join(h).replace(f":{port}", ":PORT")
    lines.append(f"===== {m} {p} {shown} ({len(b)} body bytes)\n")
    lines.append(clean(raw, m in fresh) + "\n")

for st in steps:
    raw = ask(*st)
    if st[0] == "LOCK":
        token = re.search(rb"Lock-Token: <([^>]+)>", raw).group(1).decode()
    record(st, raw)
# The lock as a PROPFIND shows it.
record(("PROPFIND", "/locked/f.txt", ["Depth: 0"], b"lockdiscovery"),
       ask("PROPFIND", "/locked/f.txt", ["Depth: 0"], PF("<D:prop><D:lockdiscovery/></D:prop>")))
more = [
    ("PUT", "/locked/f.txt", [], b"no token"),
    ("DELETE", "/locked/f.txt", [], b""),
    ("LOCK", "/locked/f.txt", ["Timeout: Second-600", "Depth: 0"], LOCK),
    ("PUT", "/locked/f.txt", [f"If: (<{token}>)"], b"with token"),
    ("PUT", "/locked/f.txt", ["If: (<urn:uuid:00000000-0000-0000-0000-000000000000>)"], b"bad token"),
    ("LOCK", "/locked/f.txt", ["Timeout: Second-60", f"If: (<{token}>)"], b""),
    ("PROPPATCH", "/a.txt", [],
     b'<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><z:p xmlns:z="urn:z">v</z:p>'
     b"</D:prop></D:set><D:remove><D:prop><D:getetag/></D:prop></D:remove></D:propertyupdate>"),
    ("PROPPATCH", "/a.txt", [], b"<not xml"),
    ("LOCK", "/a.txt", [], b"<D:lockinfo xmlns:D='DAV:'><D:lockscope>"),
    ("UNLOCK", "/locked/f.txt", ["Lock-Token: <urn:uuid:00000000-0000-0000-0000-000000000000>"], b""),
    ("UNLOCK", "/locked/f.txt", [f"Lock-Token: <{token}>"], b""),
    ("UNLOCK", "/locked/f.txt", ["Lock-Token: nobrackets"], b""),
    ("DELETE", "/locked", [], b""),
    ("BREW", "/a.txt", [], b""),
    ("PROPFIND", "/none", ["Depth: 0"], b""),
    ("PROPFIND", "/a.txt", ["Depth: 0", "Content-Type: text/xml"], b"<?xml version='1.0'?><!DOCTYPE x><x/>"),
    ("PROPFIND", "/a.txt", ["Depth: 0"], b"<D:propfind xmlns:D='DAV:'><D:prop>" + b" " * (1 << 20) + b"</D:prop></D:propfind>"),
    ("GET", "/dir/s.wav", [], b""),
    ("GET", "/dir/x.map", [], b""),
    ("PROPFIND", "/list/", ["Depth: 1"], PF("<D:allprop/>")),
    ("PROPFIND", "/list", ["Depth: 1"], b""),
    ("PROPFIND", "/list/", ["Depth: 1"], PF("<D:propname/>")),
    ("PROPFIND", "/list/", ["Depth: 1"],
     PF('<D:prop><D:displayname/><D:getcontenttype/><D:getetag/><D:resourcetype/><z:q xmlns:z="urn:z"/></D:prop>')),
    ("PROPFIND", "/list/", ["Depth: 1"], PF('<D:allprop/><D:include><z:q xmlns:z="urn:z"/></D:include>')),
    ("PROPFIND", "/list/sub%20folder/", ["Depth: 1"], b""),
    ("PROPFIND", "/list/%26amp%3B", ["Depth: 0"], b""),
    ("PROPFIND", "/list/pipe", ["Depth: 0"], b""),
    ("PROPFIND", "/list/dangling", ["Depth: 1"], b""),
    ("PROPFIND", "/list/", ["Depth: infinity"], PF("<D:prop><D:getcontentlength/></D:prop>")),
    ("PROPFIND", "/many/", ["Depth: 1"], PF("<D:allprop/>")),
    ("PROPFIND", "/many", ["Depth: 1"], PF('<D:prop><D:getetag/><D:displayname/><z:q xmlns:z="urn:z"/></D:prop>')),
]
for st in more:
    shown = (st[0], st[1], [h.replace(token, "TOKEN") for h in st[2]], st[3])
    record(shown, ask(*st))
open(out, "w").write("".join(lines))
PY
echo "recorded $(grep -c '^=====' "$OUT") answers into $OUT"
