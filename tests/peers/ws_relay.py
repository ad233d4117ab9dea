#!/usr/bin/python3
"""An independent market-data relay for the WebSocket client's tests (python3-websockets and
python3-msgpack from Debian). Listens on 127.0.0.1, prints one JSON object per line on stdout:
{"event": "listening", "port": P} first, then what it receives. Scenario per connection: read the
expected number of text frames, send one envelope of every kind, ask for a pong with the relay's
"Ping" text message, send a ping control frame, then wait for the client to close."""

import asyncio
import json
import sys

import msgpack
import websockets


def emit(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def envelopes():
    yield {"seq": 1, "type": "depth", "symbol": "AAPL", "position": 0, "operation": 0, "side": "bid",
           "price": 187.25, "size": 300, "exchange": "NSDQ"}
    # "type" last and an integer price: key order is free, integers read as floats.
    yield {"seq": 2, "symbol": "AAPL", "time": "09:30:01", "price": 187, "size": 50, "exchange": "ARCA",
           "type": "trade"}
    yield {"seq": 3, "type": "rt_volume", "symbol": "AAPL", "total_volume": 1200000.0, "vwap": 186.9}
    yield {"seq": 4, "type": "contract_info", "symbol": "AAPL", "long_name": "Apple Inc",
           "industry": "Technology", "category": "Computers"}
    yield {"seq": 5, "type": "snapshot", "symbol": "AAPL",
           "bids": [[1, "bid", 187.1, 100, "EDGX"], [2, "bid", 187.0, 200]],
           "asks": [{"position": 0, "side": "ask", "price": 187.3, "size": 400, "exchange": "BATS"}]}
    yield {"seq": 6, "type": "depth_status", "symbol": "AAPL", "message": "Depth delayed"}
    yield {"seq": 7, "type": "luld", "symbol": "AAPL", "limit_up": 196.5, "limit_down": 177.75,
           "indicator": None}


async def handler(ws):
    emit(event="connected", path=ws.path)
    try:
        for _ in range(EXPECTED_TEXTS):
            emit(event="text", data=await ws.recv())
        for envelope in envelopes():
            await ws.send(msgpack.packb(envelope, use_bin_type=True))
        await ws.send(json.dumps({"type": "Ping"}))
        emit(event="text", data=await ws.recv())
        pong = await ws.ping(b"hb-py")
        await pong
        emit(event="pong")
        await ws.wait_closed()
    finally:
        emit(event="closed", code=ws.close_code)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        emit(event="listening", port=port)
        await asyncio.Future()


if __name__ == "__main__":
    EXPECTED_TEXTS = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    asyncio.run(main())
