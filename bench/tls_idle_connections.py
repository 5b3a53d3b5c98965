#!/usr/bin/env python3
"""Opens many keep-alive connections to a server, makes one request on each, and holds them idle.

    bench/tls_idle_connections.py HOST PORT COUNT PATH [--tls]

Prints "open N" once every connection has had its answer, then waits until standard input
closes (the caller measures the server meanwhile), then closes them all.
"""
import socket
import ssl
import sys


def read_answer(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("closed in the body")
        body += chunk


def main():
    host, port, count, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    use_tls = "--tls" in sys.argv[5:]
    context = None
    if use_tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["http/1.1"])
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (path, host)).encode()
    conns = []
    for _ in range(count):
        conn = socket.create_connection((host, port))
        if context:
            conn = context.wrap_socket(conn, server_hostname=host)
        conn.sendall(request)
        read_answer(conn)
        conns.append(conn)
    print("open %d" % len(conns), flush=True)
    sys.stdin.read()
    for conn in conns:
        conn.close()


if __name__ == "__main__":
    main()
