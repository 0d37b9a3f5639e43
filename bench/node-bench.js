// onnxruntime-node on the same model and data as bare.cpp. By default each
// call converts doubles to float (a new Float32Array of a Float64Array),
// runs, and copies the output back into a new Float64Array. With --f32 the
// input tensor is made once over a Float32Array, and each call runs and
// keeps the runtime's fresh float output as it comes.
// WARMUP calls, then CALLS calls timed as one block; prints the process CPU
// time (user and system, every thread) per timed call, in seconds, and the
// minor page faults per timed call.
//
//   node node-bench.js [--f32] MODEL WARMUP CALLS D1 D2 ...
const ort = require("onnxruntime-node");

async function main() {
  let args = process.argv.slice(2);
  const f32 = args[0] === "--f32";
  if (f32) args = args.slice(1);
  const [model, warmText, callText, ...dimText] = args;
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
  const floats = new ort.Tensor("float32", new Float32Array(data), dims);
  const block = f32 ? async (count) => {
    for (let i = 0; i < count; i++) {
      const out = await session.run({ [inName]: floats });
      result = out[outName].data;
    }
  } : async (count) => {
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
