// onnxruntime-node on the same model and data as bare.cpp: each call
// converts doubles to float, runs, and copies the output back to doubles.
// WARMUP calls, then CALLS calls timed as one block; prints the process CPU
// time (user and system, every thread) per timed call, in seconds, and the
// minor page faults per timed call.
//
//   node node-bench.js MODEL WARMUP CALLS D1 D2 ...
const ort = require("onnxruntime-node");

async function main() {
  const [model, warmText, callText, ...dimText] = process.argv.slice(2);
  const warmup = Number(warmText);
  const calls = Number(callText);
  const dims = dimText.map(Number);
  const n = dims.reduce((a, b) => a * b, 1);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: 1, interOpNumThreads: 1, executionMode: "sequential",
  });
  const data = new Float64Array(n);
  for (let i = 0; i < n; i++) data[i] = (i % 97) / 7 - 5;
  const inName = session.inputNames[0];
  const outName = session.outputNames[0];
  let result = null;
  const block = async (count) => {
    for (let i = 0; i < count; i++) {
      const input = new ort.Tensor("float32", new Float32Array(data), dims);
      const out = await session.run({ [inName]: input });
      result = new Float64Array(out[outName].data);
    }
  };
  await block(warmup);
  const faults = process.resourceUsage().minorPageFault;
  const start = process.cpuUsage();
  await block(calls);
  const used = process.cpuUsage(start);
  const faulted = process.resourceUsage().minorPageFault - faults;
  if (result.length === 0) throw new Error("no output");
  console.log(((used.user + used.system) / 1e6 / calls).toPrecision(9),
              (faulted / calls).toPrecision(9));
}

main().catch((e) => { console.error(e); process.exit(1); });
