#!/usr/bin/env python3
"""Builds a fixture release archive (tar.gz) with member names taken as given.

usage: admin_make_release.py OUT.tar.gz [--filler BYTES] NAME=TEXT ...
  Each NAME=TEXT becomes a regular file member NAME holding TEXT. --filler adds the member
  "norvane/static/filler.bin" of BYTES random bytes, so that the archive passes a size floor.
"""
import io
import os
import sys
import tarfile


def main():
    out, args = sys.argv[1], sys.argv[2:]
    members = []
    while args:
        a = args.pop(0)
        if a == "--filler":
            members.append(("norvane/static/filler.bin", os.urandom(int(args.pop(0)))))
        else:
            name, _, text = a.partition("=")
            members.append((name, text.encode()))
    with tarfile.open(out, "w:gz") as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            t.addfile(info, io.BytesIO(data))


if __name__ == "__main__":
    main()
