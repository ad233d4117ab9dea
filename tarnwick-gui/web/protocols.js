// The protocol choices: `value` is the protocol setting, `choice` its name in the settings
// dialog, `status` the status text while connected. The first row also stands for every
// protocol not listed, as in the backend.
//
// Written from the backend's transport table (tarnwick-gui/src/transports/transport_table.cpp)
// by orlo-page-protocols; do not edit by hand.

'use strict';

const ORLO_PROTOCOLS = Object.freeze([
  Object.freeze({ value: "ws", choice: "WebSocket", status: "WebSocket" }),
  Object.freeze({ value: "quic", choice: "QUIC", status: "QUIC" }),
  Object.freeze({ value: "quic-tunnel", choice: "QUIC Tunnel", status: "Tunnel" }),
  Object.freeze({ value: "direct", choice: "TWS / IB Gateway (direct)", status: "TWS Direct" }),
  Object.freeze({ value: "replay", choice: "Replay", status: "Replay" }),
]);
