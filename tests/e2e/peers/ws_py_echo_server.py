"""Echo server on python websockets: prints "PORT n", echoes every message; a text
message "close-me:CODE:REASON" makes it close with that code and reason."""
import asyncio
import sys

import websockets


async def handler(ws, *args):
    try:
        async for msg in ws:
            if isinstance(msg, str) and msg.startswith("close-me:"):
                _, code, reason = msg.split(":", 2)
                await ws.close(int(code), reason)
                return
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def main():
    compression = "deflate" if "--compress" in sys.argv else None
    async with websockets.serve(handler, "127.0.0.1", 0, compression=compression, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
