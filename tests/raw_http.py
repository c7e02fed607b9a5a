# One HTTP/1.1 request on a connection of its own, for the scripts that
# record a build's raw answers: ask(port, method, target, headers) sends the
# request with "Connection: close" and answers every byte the server wrote
# (status line, fields and body) until it closed.
import socket


def ask(port, method, target, headers=()):
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for h in headers:
        head += h + "\r\n"
    s = socket.create_connection(("127.0.0.1", int(port)))
    s.sendall(head.encode() + b"\r\n")
    got = []
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got.append(b)
    s.close()
    return b"".join(got)
