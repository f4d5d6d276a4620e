#!/usr/bin/env python3
"""A userspace delay line: a TCP relay that holds every chunk for half the round trip in each
direction, optionally paced to a byte rate per connection and direction. No root and no kernel
queueing discipline needed; TLS passes through untouched.

  delay_line.py --target PORT --rtt-ms 60 [--rate BYTES_PER_S] [--port 0] [--gaps FILE]

Prints "PORT=<n>" once it listens, then relays until SIGTERM/SIGINT. With --gaps it writes, on
its way out, one JSON line about idle connections: for every chunk a client sends after having
been handed an answer, the time since the last answer byte reached it (the connection's idle
gap between two requests, as the client lived it). The relay reads as much
as it is offered (its queue is not bounded), so the sender's window is the relay's, not the
far end's: at loopback speeds a round trip holds at most rate * delay bytes.
"""
import argparse
import asyncio
import json
import signal
import sys

CHUNK = 256 * 1024


class Connection:
    """What one client connection's gaps need: when it last got answer bytes."""

    def __init__(self):
        self.answered_at = None  # loop time the last answer chunk was written to the client


GAPS = []  # seconds, one per request that followed an answer


async def pump(reader, writer, delay, rate, conn, upstream):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def receive():
        try:
            while True:
                data = await reader.read(CHUNK)
                if upstream and data and conn.answered_at is not None:
                    GAPS.append(loop.time() - conn.answered_at)
                    conn.answered_at = None
                queue.put_nowait((loop.time() + delay, data))
                if not data:
                    return
        except (ConnectionError, OSError):
            queue.put_nowait((loop.time(), b""))

    async def send():
        next_free = loop.time()  # when the paced line is free again
        try:
            while True:
                due, data = await queue.get()
                if rate:
                    due = max(due, next_free)
                    next_free = due + len(data) / rate
                wait = due - loop.time()
                if wait > 0:
                    await asyncio.sleep(wait)
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
                if not upstream:
                    conn.answered_at = loop.time()
        except (ConnectionError, OSError):
            pass

    try:
        await asyncio.gather(receive(), send())
    except asyncio.CancelledError:
        pass  # the relay is closing


async def serve(args):
    async def relay(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", args.target)
        except OSError:
            client_writer.close()
            return
        one_way = args.rtt_ms / 2000.0
        conn = Connection()
        await asyncio.gather(pump(client_reader, server_writer, one_way, args.rate, conn, True),
                             pump(server_reader, client_writer, one_way, args.rate, conn, False))
        for w in (client_writer, server_writer):
            w.close()

    server = await asyncio.start_server(relay, "127.0.0.1", args.port)
    print("PORT=%d" % server.sockets[0].getsockname()[1], flush=True)
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    async with server:
        await stop.wait()
    if args.gaps:
        gaps = sorted(GAPS)
        with open(args.gaps, "w") as f:
            json.dump({"requests": len(gaps), "over_200ms": sum(g > 0.2 for g in gaps),
                       "over_100ms": sum(g > 0.1 for g in gaps),
                       "p50_ms": round(gaps[len(gaps) // 2] * 1000, 1) if gaps else 0,
                       "max_ms": round(gaps[-1] * 1000, 1) if gaps else 0,
                       "over_200ms_list": [round(g * 1000) for g in gaps if g > 0.2]}, f)
            f.write("\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--target", type=int, required=True, help="port on 127.0.0.1 to relay to")
    p.add_argument("--rtt-ms", type=float, default=60.0, help="round trip added, in milliseconds")
    p.add_argument("--rate", type=float, default=0.0, help="bytes per second per connection and direction (0: none)")
    p.add_argument("--port", type=int, default=0, help="port to listen on (0: a free one)")
    p.add_argument("--gaps", help="file for the idle-gap summary written on exit")
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
