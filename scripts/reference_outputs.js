#!/usr/bin/env node
// Runs an ONNX network with onnxruntime on preprocessed inputs and writes what it outputs:
// the expected vectors of the tests, from a runtime other than the program's.
//
// Usage: reference_outputs.js MODEL OUTDIR INPUT...
//   INPUT   a 1x3xSxS float32 tensor (square side S), raw little-endian, NCHW
//   OUTDIR  gets, under each input's file name, every element of every output in output order,
//           as raw little-endian float32
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

async function main() {
  const [model, outDir, ...inputs] = process.argv.slice(2);
  if (!model || !outDir || inputs.length === 0) {
    throw new Error('usage: reference_outputs.js MODEL OUTDIR INPUT...');
  }
  // One thread: the sums then go in one order, whatever the machine.
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1,
    interOpNumThreads: 1,
    executionMode: 'sequential',
  });
  fs.mkdirSync(outDir, { recursive: true });
  for (const input of inputs) {
    const bytes = fs.readFileSync(input);
    const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const side = Math.round(Math.sqrt(values.length / 3));
    if (3 * side * side !== values.length) throw new Error(`${input}: not 3 square channels`);
    const feeds = { [session.inputNames[0]]: new ort.Tensor('float32', values, [1, 3, side, side]) };
    const results = await session.run(feeds);
    const parts = session.outputNames.map((name) => {
      const data = results[name].data;
      if (!(data instanceof Float32Array)) throw new Error(`${model}: ${name} is not float32`);
      return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    });
    const target = path.join(outDir, path.basename(input));
    fs.writeFileSync(`${target}.tmp`, Buffer.concat(parts));
    fs.renameSync(`${target}.tmp`, target);
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
