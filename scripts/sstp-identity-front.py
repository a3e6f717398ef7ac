#!/usr/bin/env python3
"""The test peer's front (scripts/sstp-peer): TLS in front of the SSTP
server that adds the identity header Tessaro requires
("X-VPN-Server-Info: <word>") to the server's HTTP answer, then relays bytes
both ways. Standard library only; runs inside the peer's network namespace,
on loopback.

  sstp-identity-front.py PORT UPSTREAM_PORT CERT KEY WORD
"""
import select
import socket
import ssl
import sys
import threading

HEAD_LIMIT = 16 * 1024


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise ConnectionError("closed before the end of the head")
        data += chunk
        if len(data) > HEAD_LIMIT:
            raise ConnectionError("head too long")
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def pump(a, b):
    socks = [a, b]
    while True:
        ready = [s for s in socks if s.pending()]
        if not ready:
            ready, _, _ = select.select(socks, [], [], 120)
            if not ready:
                return
        for s in ready:
            other = b if s is a else a
            s.setblocking(False)
            try:
                data = s.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            finally:
                s.setblocking(True)
            if not data:
                return
            other.sendall(data)


def no_delay(sock):
    # The relay forwards small PPP frames one by one: Nagle's algorithm would
    # hold each behind the previous one's acknowledgement (up to 40 ms).
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def serve(client, server_ctx, upstream_port, word):
    upstream = None
    try:
        client = server_ctx.wrap_socket(no_delay(client), server_side=True)
        head, rest = read_head(client)
        upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        upstream_ctx.check_hostname = False
        upstream_ctx.verify_mode = ssl.CERT_NONE  # our own server on loopback
        upstream = upstream_ctx.wrap_socket(no_delay(socket.create_connection(("127.0.0.1", upstream_port), timeout=10)))
        upstream.settimeout(None)
        upstream.sendall(head + rest)
        answer, more = read_head(upstream)
        status, _, headers = answer.partition(b"\r\n")
        client.sendall(status + b"\r\nX-VPN-Server-Info: " + word.encode() + b"\r\n" + headers + more)
        pump(client, upstream)
    except (OSError, ConnectionError, ssl.SSLError):
        pass
    finally:
        for s in (client, upstream):
            if s is not None:
                try:
                    s.close()
                except OSError:
                    pass


def main():
    port, upstream_port, cert, key, word = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    listener = socket.create_server(("127.0.0.1", port))
    while True:
        client, _ = listener.accept()
        client.settimeout(None)
        threading.Thread(target=serve, args=(client, ctx, upstream_port, word), daemon=True).start()


if __name__ == "__main__":
    main()
