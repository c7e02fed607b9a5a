#!/bin/bash
# record_listing_answers.sh BIN OUT: records the raw answers of the folder
# listings (file-management, find-files, a share link's folder page) of a copy
# of the real program BIN into the folder OUT, one file an answer, so that two
# builds can be compared byte for byte with `diff -r`. Each answer is written
# whole (status line, fields, body; a gzip body as it came) except the Date
# field; the port and the share IDs are replaced by a mark. The folders: an
# empty one, a mixed one (folders, links inside and outside, a broken link, a
# FIFO, a socket, hidden and system names, names with quotes, markup,
# backslashes, control and non-UTF-8 bytes, names of 26 and 27 bytes, times
# with and without a fraction) and 2,600 entries of folders and files with
# links among them, its pages up to and past the last. Runs by
# hand, in a namespace of its own:
#   bash tests/filemgr/record_listing_answers.sh build-rel/norvane-service /tmp/before
# In the golden mode (NV_GOLDEN=1, tests/golden_check.sh) the folder is one
# of the run's own, its path always as long and its random part marked; only
# the listings and pages of folders are recorded (no refusals, drives, links
# to folders or odd spellings of a path, whose handling other changes
# shape), gzip bodies unpacked and bodies past 64 KiB as their length and
# SHA-256.
set -euo pipefail
TESTS_DIR="$(cd "$(dirname "$0")/.." && pwd)"  # raw_http.py
if [ -z "${NV_RECORD_INSIDE:-}" ]; then
  export NV_RECORD_INSIDE=1
  exec unshare --pid --fork --kill-child --mount-proc --net bash -c 'ip link set lo up; exec bash "$0" "$@"' "$0" "$@"
fi
BIN="$(realpath "$1")"
OUT="$(realpath -m "$2")"
rm -rf "$OUT"
mkdir -p "$OUT"
# One fixed folder: the answers hold its path, and their lengths with it.
if [ "${NV_GOLDEN:-}" = 1 ]; then
  WORK="$(mktemp -d /tmp/nv-golden-listing-XXXXXX)"
else
  WORK=/tmp/nv-record-listing
  rm -rf "$WORK"
  mkdir -p "$WORK"
fi
trap 'kill -9 $SVC 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
source "$(dirname "$0")/../../bench/lib.sh"
mkdir -p "$WORK/svc/conf"
cp "$BIN" "$WORK/svc/norvane-service"
PORT=$(free_port)
# The file manager on, the log in a file (kept out of the answers).
service_config "$PORT" $((PORT + 1)) error | python3 -c '
import json, sys
c = json.load(sys.stdin)
c["admin"].update({"FileSwitch": True, "tmpStorage": sys.argv[1]})
c["log"]["ouput"] = "file"
print(json.dumps(c))' "$WORK/svc/tmpStorage" >"$WORK/svc/conf/norvane.cfg"
(cd "$WORK/svc" && exec env TZ=Asia/Shanghai ./norvane-service >"$WORK/svc/out.txt" 2>&1) &
SVC=$!
up=0
for _ in $(seq 300); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && { up=1; break; }; sleep 0.1; done
[ "$up" = 1 ] || { echo "the service did not come up"; cat "$WORK/svc/out.txt"; exit 1; }

PYTHONPATH="$TESTS_DIR" python3 - "$PORT" "$WORK/data" "$OUT" <<'PY'
import golden, hashlib, raw_http, json, os, re, socket, stat, sys, urllib.parse
port, data, out = sys.argv[1], sys.argv[2], sys.argv[3]
work = os.path.dirname(data)
T0 = 1700000000

def touch(p, secs, ns=0, size=0):
    with open(p, "wb") as f:
        f.write(b"x" * size)
    os.utime(p, ns=(secs * 10**9 + ns, secs * 10**9 + ns), follow_symlinks=False)

# The mixed folder.
mixed = os.path.join(data, "mixed")
os.makedirs(os.path.join(mixed, "sub", "deeper"))
os.makedirs(os.path.join(mixed, "Zfolder"))
os.makedirs(os.path.join(mixed, ".hiddendir"))
os.makedirs(os.path.join(data, "outside"))
touch(os.path.join(data, "outside", "secret.txt"), T0, 0, 5)
for i, name in enumerate(["a.txt", "b.JPG", "c.docx", "d.xlsx", "e.pptx", "f.pdf", "g.zip", "h.mp4", "i.mp3",
                          "noext", "x" * 26, "y" * 27, "z" * 40 + ".txt", "中文名字.txt", "quote\"s.txt",
                          "<b>&amp;'x'.html", "back\\slash.txt", "tab\tname", "per%20cent+plus#hash?.txt",
                          "ctl\x01byte", ".hidden", "$dollar", "desktop.ini", "hiberfil.sys", "Thumbs.db"]):
        touch(os.path.join(mixed, name), T0 + (i % 4) * 3600, (i % 3) * 123456789, size=(i * 7919) % 5000)
with open(os.path.join(mixed.encode(), b"bad\xffutf8.txt"), "wb") as f:
    f.write(b"12345")
os.utime(os.path.join(mixed.encode(), b"bad\xffutf8.txt"), ns=(T0 * 10**9, T0 * 10**9))
for i in range(3):
    touch(os.path.join(mixed, "sub", f"s{i}.txt"), T0, 0, i)
touch(os.path.join(mixed, "sub", ".h"), T0)
os.symlink("a.txt", os.path.join(mixed, "link-to-file"))
os.symlink("sub", os.path.join(mixed, "link-to-dir"))
os.symlink("../outside/secret.txt", os.path.join(mixed, "link-outside"))
os.symlink("../outside", os.path.join(mixed, "link-outside-dir"))
os.symlink("nowhere", os.path.join(mixed, "link-broken"))
for i, n in enumerate(["link-to-file", "link-to-dir", "link-outside", "link-outside-dir", "link-broken"]):
    os.utime(os.path.join(mixed, n), ns=(T0 * 10**9, T0 * 10**9 + i), follow_symlinks=False)
os.mkfifo(os.path.join(mixed, "fifo"))
s = socket.socket(socket.AF_UNIX)
s.bind(os.path.join(mixed, "sock"))
for d in ["sub", "sub/deeper", "Zfolder", ".hiddendir"]:
    os.utime(os.path.join(mixed, d), ns=(T0 * 10**9, T0 * 10**9 + (5 if d == "Zfolder" else 0)))
for n in ["fifo", "sock"]:
    os.utime(os.path.join(mixed, n), ns=(T0 * 10**9, T0 * 10**9))
# Many entries: folders among files, some seconds shared, sizes repeated.
many = os.path.join(data, "many")
os.makedirs(many)
for i in range(2600):
    p = os.path.join(many, f"e{(i * 7919) % 2600:05}" + ("" if i % 13 == 0 else ".txt"))
    if i % 13 == 0:
        os.mkdir(p)
        if i % 26 == 0:
            touch(os.path.join(p, "in.txt"), T0)
        os.utime(p, ns=(T0 * 10**9 + (i // 100) * 10**9, T0 * 10**9 + (i // 100) * 10**9))
    else:
        touch(p, T0 + i // 50, (i % 2) * (i * 1000), size=i % 97)
# Links among the many: to a file, to a folder, broken; their times tie in threes.
for i in range(30):
    p = os.path.join(many, f"l{i:03}")
    os.symlink(["e00001.txt", "e00000", "nowhere"][i % 3], p)
    os.utime(p, ns=(T0 * 10**9 + (i // 3) * 10**9, T0 * 10**9 + (i // 3) * 10**9), follow_symlinks=False)
os.utime(os.path.join(data, "outside"), ns=(T0 * 10**9, T0 * 10**9))
os.makedirs(os.path.join(data, "empty"))
os.utime(os.path.join(data, "empty"), ns=(T0 * 10**9, T0 * 10**9))

def ask(target, gzip=False, ua=None):
    headers = (["Accept-Encoding: gzip"] if gzip else []) + ([f"User-Agent: {ua}"] if ua else [])
    return raw_http.ask(port, "GET", target, headers)

ids = {}
def clean(raw):
    if golden.GOLDEN:
        raw = golden.unpack(raw)
        # The run's folder: same length, its random part marked.
        # The folder's own name also stands alone (crumbs, the parent path
        # in backslashes, the query's percent coding).
        name = os.path.basename(work)
        raw = raw.replace(name.encode(), (name[:-6] + "WORKID").encode())
    raw = raw.replace(f":{port}".encode(), b":PORT")
    for sid, mark in ids.items():
        raw = raw.replace(sid.encode(), mark.encode())
    head, _, body = raw.partition(b"\r\n\r\n")
    head = re.sub(rb"\r\nDate: [^\r]*", b"", head)
    # A large body is kept as its digest, of the body as marked above.
    if golden.GOLDEN and len(body) > 64 << 10:
        body = f"<{len(body)} bytes, sha256 {hashlib.sha256(body).hexdigest()}>".encode()
    return head + b"\r\n\r\n" + body

n = 0
def record(name, target, **kw):
    global n
    n += 1
    with open(os.path.join(out, f"{n:03}-{name}"), "wb") as f:
        f.write(clean(b"GET " + target.encode() + b"\n" + ask(target, **kw)))

q = lambda p: urllib.parse.quote(p, safe="")
folders = {"mixed": "C:" + mixed, "many": "C:" + many, "empty": "C:" + data + "/empty",
           "slash": "C:" + mixed + "//", "sub": "C:" + mixed + "/sub"}
if golden.GOLDEN:
    del folders["slash"]
for fname, path in folders.items():
    for sort in ["", "1", "2", "3", "4", "5", "6", "7", "x"]:
        # The many entries fill 131 pages of 20 rows: pages up to the last and past it.
        for page in ["", "1", "2", "0", "-1", "+1", "abc", "131", "132", "9999"]:
            if fname != "many" and page not in ("", "1"):
                continue
            if fname == "many" and sort not in ("", "1", "4", "6") and page not in ("", "1"):
                continue
            t = f"/file-management/api?path={q(path)}&sort={sort}&page={page}"
            record(f"api-{fname}-s{sort}-p{page}", t)
        record(f"api-{fname}-s{sort}-folder", f"/file-management/api?path={q(path)}&sort={sort}&catalog=folder")
    record(f"api-{fname}-gzip", f"/file-management/api?path={q(path)}&sort=6", gzip=True)
    record(f"page-{fname}", f"/file-management/?path={q(path)}&sort=2")
    record(f"page-{fname}-gzip", f"/file-management/?path={q(path)}&sort=5", gzip=True)
    record(f"page-{fname}-mobile", f"/file-management/?path={q(path)}&sort=1", ua="Mozilla/5.0 (iPhone) Mobile")
if not golden.GOLDEN:
    record("api-drives", "/file-management/api?path=%2F")
    record("api-missing", f"/file-management/api?path={q('C:' + data + '/nope')}")
    record("api-file", f"/file-management/api?path={q('C:' + mixed + '/a.txt')}")
    record("api-fifo", f"/file-management/api?path={q('C:' + mixed + '/fifo')}")
for kw in ["e0", "txt", "中文", "\"", "zzz"]:
    record(f"find-{q(kw)}", f"/find-files/api?path={q('C:' + mixed)}&keyword={q(kw)}")
    record(f"find-page-{q(kw)}", f"/find-files/?path={q('C:' + data)}&keyword={q(kw)}")
record("find-many-gzip", f"/find-files/api?path={q('C:' + many)}&keyword=e0", gzip=True)

# Share links of the folders; the visitor has no session.
def share(path):
    c = socket.create_connection(("127.0.0.1", int(port)))
    body = "path=" + q(path)
    c.sendall((f"POST /add-shareLink HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
               f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode())
    while c.recv(65536):
        pass
    c.close()
    raw = ask("/get-shareLink/api")
    links = json.loads(raw.partition(b"\r\n\r\n")[2])["data"]
    sid = next(l["NO"] for l in links if l["Path"] == path)
    ids[sid] = f"SHARE{len(ids)}"
    return sid

for fname in ["mixed", "many", "empty"]:
    sid = share(folders[fname])
    record(f"share-{fname}", f"/share-fileManagement/x?shareID={sid}")
    record(f"share-{fname}-gzip", f"/share-fileManagement/x?shareID={sid}", gzip=True)
    record(f"share-{fname}-mobile", f"/share-fileManagement/x?shareID={sid}", ua="Mozilla/5.0 (iPhone) Mobile")
    if fname == "mixed":
        subs = ["sub", "sub/", "sub/deeper", "link-to-dir", "link-outside-dir", "../outside", "a.txt", "nope"]
        for sub in subs[:1] + subs[2:3] if golden.GOLDEN else subs:
            record(f"share-{fname}-{q(sub)}", f"/share-fileManagement/x?shareID={sid}&path={q(folders[fname] + '/' + sub)}")
print(f"{n} answers in {out}")
PY
