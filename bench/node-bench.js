// onnxruntime-node on the same model and data as bare.cpp: each call
// converts doubles to float, runs, and copies the output back to doubles.
// Blocks of CALLS calls to warm up for WARM seconds of CPU time (at most 20
// blocks), then BLOCKS timed blocks; prints the median over the blocks of the
// process CPU time (user and system, every thread) per call, in seconds.
//
//   node node-bench.js MODEL CALLS BLOCKS WARM D1 D2 ...
const ort = require("onnxruntime-node");

async function main() {
  const [model, callText, blockText, warmText, ...dimText] =
    process.argv.slice(2);
  const calls = Number(callText);
  const blocks = Number(blockText);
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
  const block = async () => {
    for (let i = 0; i < calls; i++) {
      const input = new ort.Tensor("float32", new Float32Array(data), dims);
      const out = await session.run({ [inName]: input });
      result = new Float64Array(out[outName].data);
    }
  };
  const warmStart = process.cpuUsage();
  for (let b = 0; b < 20; b++) {
    await block();
    const used = process.cpuUsage(warmStart);
    if ((used.user + used.system) / 1e6 >= Number(warmText)) break;
  }
  if (result.length === 0) throw new Error("no output");
  const perCall = [];
  for (let b = 0; b < blocks; b++) {
    const start = process.cpuUsage();
    await block();
    const used = process.cpuUsage(start);
    perCall.push((used.user + used.system) / 1e6 / calls);
  }
  perCall.sort((a, b) => a - b);
  console.log(perCall[Math.floor(perCall.length / 2)].toPrecision(9));
}

main().catch((e) => { console.error(e); process.exit(1); });
