'use strict';
// A second, separate reading of a recording file, for telling from outside the program whether a
// recording on disk is complete: the uncompressed header ("ORLOREC1", a 16-bit format version, the
// symbol and the transport each as a length byte and the text, the 64-bit start time), then one
// zstd stream of records, each a 32-bit little-endian length and a body whose first byte is its
// kind; kind 0 closes the file and carries the number of records before it. The stream is
// unpacked with the zstd command-line tool.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');

const KINDS = ['end', 'depth', 'trade', 'volume', 'company_info', 'depth_status', 'luld'];

// { header: {version, symbol, transport, startWallNs}, counts: {depth, trade, ...}, records,
//   complete, problem } — `problem` says what is wrong with a file that is not complete.
function readRecording(file) {
  const bytes = fs.readFileSync(file);
  const out = { header: null, counts: {}, records: 0, complete: false, problem: null };
  if (bytes.length < 20 || bytes.subarray(0, 8).toString('latin1') !== 'ORLOREC1') {
    out.problem = 'no recording header';
    return out;
  }
  let pos = 8;
  const version = bytes.readUInt16LE(pos);
  pos += 2;
  const name = () => {
    const length = bytes[pos++];
    const value = bytes.subarray(pos, pos + length).toString('utf8');
    pos += length;
    return value;
  };
  const symbol = name();
  const transport = name();
  const startWallNs = bytes.readBigInt64LE(pos);
  pos += 8;
  out.header = { version, symbol, transport, startWallNs };

  let body;
  try {
    body = execFileSync('zstd', ['-d', '-c', '-q'], { input: bytes.subarray(pos), maxBuffer: 1 << 30 });
  } catch (e) {
    out.problem = 'the compressed stream does not unpack: ' + String(e.stderr || e.message).trim();
    return out;
  }
  let at = 0;
  while (at + 4 <= body.length) {
    const length = body.readUInt32LE(at);
    at += 4;
    if (length < 1 || at + length > body.length) {
      out.problem = `record ${out.records} is cut off`;
      return out;
    }
    const kind = KINDS[body[at]] || `kind ${body[at]}`;
    if (kind === 'end') {
      const declared = length >= 9 ? Number(body.readBigUInt64LE(at + 1)) : -1;
      at += length;
      if (declared !== out.records) out.problem = `end record counts ${declared}, file holds ${out.records}`;
      else if (at !== body.length) out.problem = 'data after the end record';
      else out.complete = true;
      return out;
    }
    out.counts[kind] = (out.counts[kind] || 0) + 1;
    out.records++;
    at += length;
  }
  out.problem = at === body.length ? 'no end record' : 'trailing bytes after the last record';
  return out;
}

module.exports = { readRecording };
