#!/usr/bin/env python3
"""A stand-in for a slow payment service: every request is answered after DELAY seconds with a
small JSON body that the server's payment client accepts (a customer, a customer session).
Usage: slow_service.py PORT DELAY"""
import asyncio
import sys

PORT = int(sys.argv[1])
DELAY = float(sys.argv[2])
BODY = b'{"id":"cus_bench","object":"customer","client_secret":"cuss_secret_bench"}'


async def serve(reader, writer):
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length:
                await reader.readexactly(length)
            await asyncio.sleep(DELAY)
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                         + str(len(BODY)).encode() + b"\r\n\r\n" + BODY)
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.LimitOverrunError):
        pass
    finally:
        writer.close()


async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", PORT, backlog=4096)
    async with server:
        await server.serve_forever()

asyncio.run(main())
