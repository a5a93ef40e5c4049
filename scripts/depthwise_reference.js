#!/usr/bin/env node
// Runs the depthwise networks of make_models.py with onnxruntime on their input tensors and
// writes what they output: the expected values of the depthwise kernels' tests.
//
// Usage: depthwise_reference.js MODELDIR OUTDIR
//   MODELDIR  holds manifest.txt ("model NAME C H W" lines), NAME.onnx and NAME.input.f32
//   OUTDIR    gets NAME.f32: every element of every output in output order, raw float32
'use strict';
const fs = require('fs');
const path = require('path');
const ort = require('onnxruntime-node');

async function main() {
  const [modelDir, outDir] = process.argv.slice(2);
  if (!modelDir || !outDir) throw new Error('usage: depthwise_reference.js MODELDIR OUTDIR');
  fs.mkdirSync(outDir, { recursive: true });
  const models = fs.readFileSync(path.join(modelDir, 'manifest.txt'), 'utf8').split('\n')
    .map((line) => line.split(' ')).filter((fields) => fields[0] === 'model');
  for (const [, name, c, h, w] of models) {
    // One thread: the sums then go in one order, whatever the machine.
    const session = await ort.InferenceSession.create(path.join(modelDir, `${name}.onnx`), {
      intraOpNumThreads: 1,
      interOpNumThreads: 1,
      executionMode: 'sequential',
    });
    const bytes = fs.readFileSync(path.join(modelDir, `${name}.input.f32`));
    const values = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    const dims = [1, Number(c), Number(h), Number(w)];
    if (values.length !== dims.reduce((a, b) => a * b)) throw new Error(`${name}: input size`);
    const results = await session.run({ input: new ort.Tensor('float32', values, dims) });
    const parts = session.outputNames.map((output) => {
      const data = results[output].data;
      return Buffer.from(data.buffer, data.byteOffset, data.byteLength);
    });
    const target = path.join(outDir, `${name}.f32`);
    fs.writeFileSync(`${target}.tmp`, Buffer.concat(parts));
    fs.renameSync(`${target}.tmp`, target);
  }
}

main().catch((error) => {
  console.error(error.message || error);
  process.exit(1);
});
