#!/usr/bin/env python3
"""An ICMP echo responder that can lose or delay single replies, for the
link-check stories: run inside the internet namespace (``ip netns exec``)
with the kernel's own echo replies turned off, it answers the echo requests
to one address with real echo replies from that address.

Commands on standard input, one a line, each answered "ok" on standard
output once in force:
    drop N       the next N requests get no reply
    delay S N    the replies to the next N requests leave S seconds late
    mute         no reply to anything from now on
    answer       every request answered again, at once

Usage: echoer.py ADDRESS
"""

import socket
import struct
import sys
import threading
import time


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


class Echoer:
    def __init__(self, addr):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.sock.bind((addr, 0))  # the replies' source address
        self.lock = threading.Lock()
        self.drop = 0
        self.delay = (0.0, 0)
        self.mute = False

    def command(self, line):
        words = line.split()
        with self.lock:
            if words[:1] == ["drop"]:
                self.drop = int(words[1])
            elif words[:1] == ["delay"]:
                self.delay = (float(words[1]), int(words[2]))
            elif words == ["mute"]:
                self.mute = True
            elif words == ["answer"]:
                self.mute, self.drop, self.delay = False, 0, (0.0, 0)
            else:
                return "unknown command"
        return "ok"

    def reply(self, packet, src):
        ihl = (packet[0] & 0x0F) * 4
        icmp = packet[ihl:]
        if len(icmp) < 8 or icmp[0] != 8:
            return
        with self.lock:
            if self.mute:
                return
            if self.drop:
                self.drop -= 1
                return
            late = 0.0
            if self.delay[1]:
                late = self.delay[0]
                self.delay = (self.delay[0], self.delay[1] - 1)
        body = b"\0\0\0\0" + icmp[4:]
        body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
        if late:
            threading.Timer(late, self.sock.sendto, (body, (src, 0))).start()
        else:
            self.sock.sendto(body, (src, 0))

    def serve(self):
        while True:
            packet, (src, _) = self.sock.recvfrom(2048)
            self.reply(packet, src)


def main():
    e = Echoer(sys.argv[1])
    threading.Thread(target=e.serve, daemon=True).start()
    print("ok", flush=True)
    for line in sys.stdin:
        if line.strip():
            print(e.command(line), flush=True)


if __name__ == "__main__":
    main()
