#!/usr/bin/python3
"""Writes the seed corpus of the l2 fuzz target (corpus/l2/): one valid envelope of each kind in
its usual and its less usual encodings, and a few broken ones. Needs python3-msgpack."""
import os
import struct

import msgpack

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "l2")
os.makedirs(out, exist_ok=True)


def pack(obj, **kw):
    return msgpack.packb(obj, use_bin_type=True, **kw)


seeds = {
    "depth": pack({"seq": 42, "type": "depth", "symbol": "AAPL", "position": 3, "operation": 1,
                   "side": "bid", "price": 187.25, "size": 300, "exchange": "ARCA"}),
    "depth_type_last_no_exchange": pack({"seq": 7, "symbol": "AAPL", "position": 0, "operation": 0,
                                         "side": "ask", "price": 187, "size": 100, "type": "depth"}),
    "depth_float32": pack({"seq": 1, "type": 0, "symbol": "X", "position": -1, "operation": 2,
                           "side": "bid", "price": 1.5, "size": -5}, use_single_float=True),
    "trade": pack({"seq": 43, "type": "trade", "symbol": "AAPL", "time": "09:30:00.123",
                   "price": 187.26, "size": 50, "exchange": "NSDQ"}),
    "rt_volume": pack({"seq": 44, "type": "rt_volume", "symbol": "AAPL", "total_volume": 1234567.0,
                       "vwap": 187.1}),
    "contract_info": pack({"seq": 45, "type": "contract_info", "symbol": "AAPL",
                           "long_name": "Example Corp", "industry": "Technology", "category": "Hardware"}),
    "snapshot": pack({"seq": 46, "type": "snapshot", "symbol": "AAPL",
                      "bids": [{"position": 0, "side": "bid", "price": 187.2, "size": 100, "exchange": "A"},
                               [1, "bid", 187.1, 200], [2, "bid", 187.0, 300, "B"]],
                      "asks": [{"position": 0, "side": "ask", "price": 187.3, "size": 100, "note": [1, {}]}]}),
    "depth_status": pack({"seq": 47, "type": 5, "symbol": "AAPL", "message": "Depth delayed"}),
    "luld": pack({"seq": 48, "type": "luld", "symbol": "AAPL", "limit_up": 196.5, "limit_down": 177.8,
                  "indicator": None}),
    "luld_indicator": pack({"seq": 49, "type": 6, "symbol": "AAPL", "limit_up": 196, "limit_down": 177,
                            "indicator": "A", "extra": {"nested": [1, 2, {"x": b"\x00"}]}}),
    # Broken ones.
    "broken_missing_type": pack({"seq": 1, "symbol": "X", "message": "m"}),
    "broken_unknown_kind": pack({"seq": 1, "type": "quote", "symbol": "X"}),
    "broken_duplicate": b"\x83\xa3seq\x01\xa4type\xa4luld\xa3seq\x02",
    "broken_short_entry": pack({"seq": 1, "type": "snapshot", "symbol": "X", "bids": [[0, "bid", 1.0]],
                                "asks": []}),
    "broken_truncated": pack({"seq": 1, "type": "trade", "symbol": "X", "time": "t", "price": 1.0,
                              "size": 1})[:-2],
    "broken_huge_count": b"\xdf\xff\xff\xff\xff\xa3seq\x01" + struct.pack(">B", 0xdd) + b"\xff\xff\xff\xff",
}

for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"wrote {len(seeds)} seeds to {out}")
