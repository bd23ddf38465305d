#!/usr/bin/env python3
"""Loopback TCP helper for the TLS handshake tests. Prints "PORT <n>" once listening.

--silent: accepts every connection and never reads from or writes to it.
--to PORT --spread SECONDS: relays each connection to 127.0.0.1:PORT, handing the first piece
the server sends (its handshake flight) to the client in ten parts spread over SECONDS;
everything after passes at once.
"""
import argparse
import socket
import sys
import threading
import time


def pump(src, dst, spread):
    try:
        first = True
        while data := src.recv(65536):
            if first and spread > 0:
                step = (len(data) + 9) // 10
                for i in range(0, len(data), step):
                    time.sleep(spread / 10)
                    dst.sendall(data[i : i + step])
            else:
                dst.sendall(data)
            first = False
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def relay(client, port, spread):
    upstream = socket.create_connection(("127.0.0.1", port))
    threading.Thread(target=pump, args=(client, upstream, 0), daemon=True).start()
    pump(upstream, client, spread)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--to", type=int, default=0)
    ap.add_argument("--spread", type=float, default=0)
    args = ap.parse_args()

    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    held = []
    while True:
        client, _ = listener.accept()
        if args.silent:
            held.append(client)
        else:
            threading.Thread(target=relay, args=(client, args.to, args.spread), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
