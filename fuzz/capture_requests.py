#!/usr/bin/env python3
"""Records what the library sends, as seeds for the driver_requests target.

    capture_requests.py DRIVER_SOCKET PROXY_SOCKET OUT_FILE

Listens on PROXY_SOCKET, passes every connection on to the driver at
DRIVER_SOCKET, and on SIGTERM writes every request byte the clients sent,
one connection after the other, to OUT_FILE behind a first byte that the
target reads as the piece size (0xff: 256 bytes at a time)."""
import os
import select
import signal
import socket
import sys

driver_path, proxy_path, out_path = sys.argv[1:4]
if os.path.exists(proxy_path):
    os.unlink(proxy_path)
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(proxy_path)
listener.listen(64)
pairs = {}      # either end -> (other end, the client end)
recorded = {}   # client end -> bytes it sent
order = []
running = True


def stop(*_):
    global running
    running = False


signal.signal(signal.SIGTERM, stop)
while running:
    try:
        ready, _, _ = select.select([listener, *pairs], [], [], 0.2)
    except InterruptedError:
        continue
    for s in ready:
        if s is listener:
            client, _ = listener.accept()
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            server.connect(driver_path)
            pairs[client] = (server, client)
            pairs[server] = (client, client)
            recorded[client] = bytearray()
            order.append(client)
            continue
        if s not in pairs:
            continue
        other, client = pairs[s]
        data = s.recv(1 << 20)
        if not data:
            for end in (s, other):
                pairs.pop(end, None)
                end.close()
            continue
        if s is client:
            recorded[client] += data
        other.sendall(data)

with open(out_path, "wb") as out:
    out.write(b"\xff")
    for client in order:
        out.write(recorded[client])
os.unlink(proxy_path)
