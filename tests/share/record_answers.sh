#!/bin/bash
# record_answers.sh BIN OUT: records the raw answers of a fixed set of file
# requests to a copy of the program BIN into OUT, so that two builds can be
# compared byte for byte with diff: a visitor's downloads through a folder
# link and a file link, the owner's download-file, and files of the
# compiled-in store; whole, in ranges, HEAD, with validators, and for
# missing, empty, FIFO and folder paths; a visitor's folder pages (odd
# names, hidden and non-regular entries, sizes, sub-folders, an empty folder,
# an editing link, a password link, a mobile browser, 3,000 rows). Each answer
# is written whole except the Date field; a body longer than 512 bytes is
# written as its length and SHA-256, but for the folder pages of a few rows. Values that change from run to run are replaced by a mark: the
# port, the share IDs, the boundary of a multipart answer, session cookies.
# Every file is set to a fixed time first. Runs by hand, in namespaces of
# its own:
#   bash tests/share/record_answers.sh build-rel/norvane-service /tmp/before.txt
# In the golden mode (NV_GOLDEN=1, tests/golden_check.sh) only the folder
# pages are recorded (downloads name their files in fields that other
# changes shape), a gzip page unpacked, and the link that points outside the
# links' folders points at a file of the run instead of the machine's.
set -euo pipefail
TESTS_DIR="$(cd "$(dirname "$0")/.." && pwd)"  # raw_http.py
if [ -z "${NV_RECORD_INSIDE:-}" ]; then
  export NV_RECORD_INSIDE=1
  exec unshare --pid --fork --kill-child --mount-proc --net bash -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
fi
BIN="$(realpath "$1")"
OUT="$(realpath -m "$2")"
WORK="$(mktemp -d /tmp/nv-record-share-XXXXXX)"
trap 'kill -9 "${SVC:-0}" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/svc/conf" "$WORK/data/dir"
cp "$BIN" "$WORK/svc/norvane-service"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PORT=$(port)
cat >"$WORK/svc/conf/norvane.cfg" <<CFG
{"admin": {"webPort": $PORT, "loAuthLogin": true, "FileSwitch": true},
 "nvs": {"port": $(port)}, "log": {"ouput": "file", "level": "error"},
 "proxy": {"port": $(port), "switch": false}, "socks5": {"port": $(port), "switch": false},
 "dav": {"port": $(port), "flag": false}, "BRServer": {"port": $(port), "status": false},
 "p2pServer": {"serverListenPort": $(port), "serverStatus": false}, "user": []}
CFG
(cd "$WORK/svc" && exec ./norvane-service >"$WORK/svc/out.txt" 2>&1) &
SVC=$!
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

D="$WORK/data"
printf 'hello world\n' >"$D/a.txt"
printf '<html><body>x</body></html>' >"$D/page"
head -c 300000 /dev/zero | tr '\0' 'q' >"$D/big.bin"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 400)' >"$D/dir/bytes.dat"
: >"$D/empty.txt"
printf 'spaced\n' >"$D/with space ü.txt"
mkfifo "$D/pipe"
ln -s "$D/a.txt" "$D/link.txt"
# Folders for the visitor's folder page: names with HTML, script and
# template characters, every file class, hidden entries, non-regular files,
# links inside, outside and dangling, large and odd sizes, an empty folder
# and one of many entries.
O="$D/odd"
mkdir -p "$O/sub dir/deeper" "$O/empty" "$O/<i>&dir" "$D/many" "$D/edit"
for n in '<b>&"x'"'"'.txt' '<script>alert(1)<%2Fscript>.js' 'back\slash.txt' '{{Name}} {{{shareID}}}.txt' 'a%20b&amp;.doc' \
         '中文 名字.pdf' 'tab	in name.mp3' 'a name of more than twenty-six bytes.xlsx' 'UPPER.JPG' 'x.pptx' 'y.rar' \
         'z.mp4' 'plain' 'back`tick$(x).sh' '.hidden' '$hidden' 'desktop.ini' 'sub dir/inner.txt' 'sub dir/.dot'; do
  printf 'data' >"$O/$n"
done
printf 'line' >"$O/new
line.txt"
for s in 0 1 1023 1024 1536 1048575 1048576 1073741824 5368709120 1099511627776; do truncate -s "$s" "$O/size$s.bin"; done
mkfifo "$O/fifo"
ln -s "$O/plain" "$O/to plain"
ln -s "$O/sub dir" "$O/to sub"
ln -s "$O/missing" "$O/dangling"
OUTSIDE=/etc/hostname
if [ "${NV_GOLDEN:-}" = 1 ]; then
  OUTSIDE="$WORK/outside.txt"
  printf 'outside\n' >"$OUTSIDE"
fi
ln -s "$OUTSIDE" "$O/outside"
(cd "$D/many" && seq -f 'm%04g.txt' 3000 | xargs touch && mkdir d1 d2)
printf 'e' >"$D/edit/e.txt"
python3 - "$D" <<'PY'
import os, sys
for d, dirs, files in os.walk(sys.argv[1]):
    for n in dirs + files:
        p = os.path.join(d, n)
        if not os.path.islink(p):
            os.utime(p, ns=(1700000000123456789, 1700000000123456789))
PY

share() {
  curl -s --data-urlencode "path=$1" "http://127.0.0.1:$PORT/add-shareLink" >/dev/null
  curl -s "http://127.0.0.1:$PORT/get-shareLink/api" |
    python3 -c 'import json, sys; print(next(l["NO"] for l in json.load(sys.stdin)["data"] if l["Path"] == sys.argv[1]))' "$1"
}
FOLDER=$(share "C:$D")
FILE=$(share "C:$D/big.bin")
ODD=$(share "C:$O")
EMPTY=$(share "C:$O/empty")
MANY=$(share "C:$D/many")
EDIT=$(share "C:$D/edit")
LOCKED=$(share "C:$O/sub dir")
owner=$(curl -s "http://127.0.0.1:$PORT/get-shareLink/api" |
  python3 -c 'import json, sys; print(next(l["UserName"] for l in json.load(sys.stdin)["data"] if l["NO"] == sys.argv[1]))' "$EDIT")
curl -s --data-urlencode "id=$EDIT" --data-urlencode "name=$owner" -d validTime=0 -d edit=1 \
  "http://127.0.0.1:$PORT/update-shareLink" >/dev/null
curl -s --data-urlencode "id=$LOCKED" --data-urlencode "name=$owner" -d validTime=0 -d edit=0 -d password=pw \
  "http://127.0.0.1:$PORT/update-shareLink" >/dev/null

PYTHONPATH="$TESTS_DIR" python3 - "$PORT" "$D" "$FOLDER" "$FILE" "$OUT" "$ODD" "$EMPTY" "$MANY" "$EDIT" "$LOCKED" <<'PY'
import golden, raw_http, hashlib, re, socket, sys, urllib.parse
port, data, folder, file_id, out, odd, empty, many, edit, locked = sys.argv[1:]
q = lambda s: urllib.parse.quote(s, safe="")

def ask(method, target, headers=()):
    raw = raw_http.ask(port, method, target, headers)
    return golden.unpack(raw) if golden.GOLDEN else raw

def clean(raw, whole=False, page=False):
    head, _, body = raw.partition(b"\r\n\r\n")
    if page and not body.startswith(b"\x1f\x8b"):  # a page names the run's IDs and folder (a gzip body does not show them)
        body = mask(body.decode("utf-8", "replace")).encode()
    text = head.decode("utf-8", "replace") + "\r\n\r\n"
    text = re.sub(r"^Date: .*\r\n", "", text, flags=re.M)
    text = re.sub(r"^(Set-Cookie: [^=]+=)[^;\r]*", r"\1COOKIE", text, flags=re.M)
    if m := re.search(r"boundary=([0-9a-zA-Z]+)", text):
        body = body.replace(m.group(1).encode(), b"BOUNDARY")
        text = text.replace(m.group(1), "BOUNDARY")
    if len(body) > 512 and not whole:
        text += f"<{len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()}>\n"
    else:
        text += body.decode("utf-8", "replace") + "\n"
    return mask(text)

def mask(text):
    for k, v in ((f":{port}", ":PORT"), (folder, "FOLDERID"), (file_id, "FILEID"), (odd, "ODDID"), (empty, "EMPTYID"),
                 (many, "MANYID"), (edit, "EDITID"), (locked, "LOCKEDID"), (data, "DATA"), (q(data), "DATA")):
        text = text.replace(k, v)
    return text

visitor = lambda p: f"/share-fileManagement/x?shareID={folder}&action=download&path={q('C:' + data + '/' + p)}"
owner = lambda p: f"/download-file/?path={q('C:' + data + '/' + p)}"
ask("GET", visitor("a.txt"))  # the first download counts; later answers must not depend on it
etag = re.search(rb'ETag: ("[^"]*")', ask("GET", visitor("big.bin"))).group(1).decode()
store_tag = re.search(rb'ETag: ("[^"]*")', ask("GET", "/static/js/jquery.min.js")).group(1).decode()
LM = "Tue, 14 Nov 2023 22:13:20 GMT"
conds = [
    [], ["Range: bytes=0-99"], ["Range: bytes=-100"], ["Range: bytes=299990-"], ["Range: bytes=5-1,0-3"],
    ["Range: bytes=0-0,10-19,299999-"],
    ["Range: bytes=1000-250000"], ["Range: bytes=0-99999,150000-"], ["Range: bytes=400000-"], ["Range: chars=0-1"], ["Range: bytes=0-99999999"],
    [f"If-None-Match: {etag}"], ['If-None-Match: "other"'], [f"If-Match: {etag}"], ['If-Match: "other"'],
    [f"If-Modified-Since: {LM}"], ["If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT"],
    ["If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT"],
    ["Range: bytes=0-9", f"If-Range: {etag}"], ["Range: bytes=0-9", 'If-Range: "other"'],
    ["Range: bytes=0-9", f"If-Range: {LM}"],
]
cases = []
for c in conds:
    cases.append(("GET", visitor("big.bin"), c))
    cases.append(("GET", owner("big.bin"), c))
    cases.append(("GET", f"/download-shareFile?id={file_id}", c))
# (a folder's visitor page is no download: only the owner's answer is kept)
for p in ("a.txt", "page", "dir/bytes.dat", "empty.txt", "with space ü.txt", "link.txt", "pipe", "missing.txt",
          "dir", "../outside", ""):
    for m in ("GET", "HEAD"):
        if p not in ("dir", ""):
            cases.append((m, visitor(p), []))
        cases.append((m, owner(p), []))
for c in ([], ["Range: bytes=100-199"], ["Range: bytes=0-9,20-29"], [f"If-None-Match: {store_tag}"],
          ["If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT"], ["Range: bytes=99999999-"]):
    for path in ("/static/js/jquery.min.js", "/static/css/nvmap.css", "/favicon.ico"):
        cases.append(("GET", path, c))
for m in ("HEAD", "GET"):
    for path in ("/static/js/", "/static/js", "/static/nothing.js", "/static/../conf/norvane.cfg"):
        cases.append((m, path, []))
cases.append(("GET", f"/download-shareFile?id={folder}", []))
cases.append(("GET", "/download-shareFile?id=xxxxxxxxxxxxxxx", []))
cases.append(("HEAD", f"/download-shareFile?id={file_id}", []))
# A visitor's folder pages, written whole but for the one of many rows.
page = lambda link, p=None: f"/share-fileManagement/x?shareID={link}" + ("" if p is None else f"&path={q('C:' + data + '/' + p)}")
mobile = ["User-Agent: Mozilla/5.0 (Linux; Android 14) Mobile Safari/537.36"]
pages = [
    ("GET", page(folder), []), ("GET", page(folder, "dir"), []), ("GET", page(folder, "odd"), []),
    ("GET", page(folder, "odd/sub dir"), []), ("GET", page(folder, "odd/sub dir/deeper"), []),
    ("GET", page(folder, "odd/<i>&dir"), []), ("GET", page(folder, "odd/to sub"), []),
    ("GET", page(odd), []), ("GET", page(odd), mobile), ("HEAD", page(odd), []), ("GET", page(odd, "odd/empty"), []),
    ("GET", page(odd, "odd/sub dir"), mobile), ("GET", page(odd, "odd/missing"), []), ("GET", page(odd, "a.txt"), []),
    ("GET", page(odd, "odd/../dir"), []), ("GET", page(empty), []), ("GET", page(edit), []), ("GET", page(edit), mobile),
    ("GET", page(locked), []), ("GET", page(many), []), ("GET", page(many), ["Accept-Encoding: gzip"]),
]
if golden.GOLDEN:
    cases = []
with open(out, "w") as f:
    for method, target, headers in cases:
        f.write(mask(f"=== {method} {target} {' | '.join(headers)}\n"))
        f.write(clean(ask(method, target, headers)))
    for method, target, headers in pages:
        f.write(mask(f"=== {method} {target} {' | '.join(headers)}\n"))
        f.write(clean(ask(method, target, headers), whole=many not in target, page=True))
print(f"{len(cases) + len(pages)} answers recorded in {out}")
PY
