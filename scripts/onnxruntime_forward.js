#!/usr/bin/env node
// The forward pass of a network in onnxruntime, timed, for the benchmarks' ratio to it: the
// median milliseconds of ROUNDS runs on a 1x3x320x320 input, after two runs outside the timing.
//
// Usage: onnxruntime_forward.js MODEL THREADS ROUNDS INPUT
//   THREADS  onnxruntime's intra-op threads; INPUT a raw little-endian float32 NCHW tensor
'use strict';
const fs = require('fs');
const ort = require('onnxruntime-node');

async function main() {
  const [model, threads, rounds, input] = process.argv.slice(2);
  if (!input) throw new Error('usage: onnxruntime_forward.js MODEL THREADS ROUNDS INPUT');
  // Its default graph optimisation, as a user of onnxruntime gets it.
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threads),
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  const bytes = fs.readFileSync(input);
  const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const side = Math.round(Math.sqrt(values.length / 3));
  const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', values, [1, 3, side, side]) };
  for (let i = 0; i < 2; i++) await session.run(feeds);
  const times = [];
  for (let i = 0; i < Number(rounds); i++) {
    const start = process.hrtime.bigint();
    await session.run(feeds);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  console.log(`forward_ms ${times[Math.floor(times.length / 2)].toFixed(3)}`);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
