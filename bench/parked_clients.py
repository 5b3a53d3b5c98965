#!/usr/bin/env python3
"""Opens N connections to the server, sends one request on each, and keeps them open until every
answer has come (or TIMEOUT seconds pass). Prints how many were sent and answered.
Usage: parked_clients.py HOST PORT N PATH COOKIE TIMEOUT"""
import asyncio
import resource
import sys

host, port, n, path, cookie, timeout = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
request = (f"GET {path} HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n").encode()


async def one(results):
    try:
        reader, writer = await asyncio.open_connection(host, port)
    except OSError:
        results["refused"] += 1
        return
    writer.write(request)
    await writer.drain()
    results["sent"] += 1
    try:
        line = await reader.readline()
        if line.startswith(b"HTTP/1.1 200"):
            results["ok"] += 1
        else:
            results["other"] += 1
    except Exception:
        results["other"] += 1
    writer.close()


async def main():
    results = {"sent": 0, "ok": 0, "other": 0, "refused": 0}
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(one(results)))
        if i % 500 == 499:
            await asyncio.sleep(0.05)
    await asyncio.wait(tasks, timeout=timeout)
    print(f"sent {results['sent']} answered-200 {results['ok']} other {results['other']} refused {results['refused']}", flush=True)

asyncio.run(main())
