"""Stand-in for a live request feed, on python websockets: prints "PORT n", accepts
WebSocket clients on /mock/ws and sends every connected client one JSON record every few
milliseconds, as a busy feed would.
  --refuse STATUS   answer every upgrade with that HTTP status instead (no feed)
  --close-after N   close each client after sending it N records
  --count-file F    rewrite F with the number of connected clients whenever it changes"""
import argparse
import asyncio
import http
import json
import os

import websockets

clients = set()


count_file = None


def note():
    if count_file:
        with open(count_file + ".tmp", "w") as f:
            f.write(str(len(clients)))
        os.replace(count_file + ".tmp", count_file)


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--refuse", type=int, default=0)
    ap.add_argument("--close-after", type=int, default=0)
    ap.add_argument("--count-file")
    args = ap.parse_args()
    global count_file
    count_file = args.count_file

    async def process_request(path, headers):
        if args.refuse:
            return http.HTTPStatus(args.refuse), [("Content-Type", "text/plain")], b"no feed\n"
        if path != "/mock/ws":
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        return None

    async def handler(ws, *_):
        clients.add(ws)
        note()
        try:
            if args.close_after:
                for i in range(args.close_after):
                    await ws.send(json.dumps({"time": "12:00:00", "method": "GET", "url": f"/users/{i}", "status": 200}) + "\n")
                await ws.close(1000, "bye")
                return
            async for _ in ws:  # consoles send nothing; reading keeps ping and close going
                pass
        except websockets.ConnectionClosed:
            pass
        finally:
            clients.discard(ws)
            note()

    async def broadcast():
        n = 0
        while True:
            await asyncio.sleep(0.005)
            if args.close_after:
                continue
            n += 1
            rec = json.dumps({"time": "12:00:00", "method": "GET", "url": f"/users/{n}", "status": 200}) + "\n"
            for ws in list(clients):
                try:
                    await ws.send(rec)
                except websockets.ConnectionClosed:
                    pass

    async with websockets.serve(handler, "127.0.0.1", 0, process_request=process_request) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await broadcast()


if __name__ == "__main__":
    asyncio.run(main())
