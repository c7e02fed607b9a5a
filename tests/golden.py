# What the answer recorders do in their golden mode (NV_GOLDEN=1, set by
# tests/golden_check.sh) to the answers they record, so that a recording is
# the same on every machine and in every checkout:
#   unpack(raw)      a gzip body unpacked behind a "<gzip>" mark, its length
#                    field marked (the packed bytes are zlib's, not ours);
#                    a chunked body joined first
#   Marks            values learned while recording (entity tags, dates of
#                    the checkout's files) replaced by numbered marks in the
#                    order they first appear
import gzip
import os
import re

GOLDEN = os.environ.get("NV_GOLDEN") == "1"


def _dechunk(body):
    out, at = b"", 0
    while True:
        eol = body.find(b"\r\n", at)
        if eol < 0:
            return None
        size = int(body[at:eol].split(b";")[0] or b"0", 16)
        if size == 0:
            return out
        out += body[eol + 2:eol + 2 + size]
        at = eol + 2 + size + 2


def unpack(raw):
    head, sep, body = raw.partition(b"\r\n\r\n")
    if not sep or not re.search(rb"\r\nContent-Encoding: gzip(\r\n|$)", head):
        return raw
    if re.search(rb"\r\nTransfer-Encoding: chunked(\r\n|$)", head):
        joined = _dechunk(body)
        if joined is None:
            return raw + b"\n<a chunked body that does not end>"
        body = joined
    try:
        plain = gzip.decompress(body)
    except Exception as e:  # recorded as the fault it is
        return raw + b"\n<a gzip body that does not unpack: " + str(e).encode() + b">"
    head = re.sub(rb"(\r\nContent-Length: )\d+", rb"\1GZIPPED", head)
    return head + b"\r\n\r\n<gzip>" + plain


class Marks:
    """Replaces each value of `pattern`'s first group by NAME1, NAME2, ... in
    the order the values first appear in the texts given to apply()."""

    def __init__(self, name, pattern):
        self.name, self.pattern, self.seen = name, re.compile(pattern), {}

    def apply(self, text):
        for v in self.pattern.findall(text):
            if v not in self.seen:
                self.seen[v] = f"{self.name}{len(self.seen) + 1}"
        for v in sorted(self.seen, key=len, reverse=True):
            text = text.replace(v, self.seen[v])
        return text
