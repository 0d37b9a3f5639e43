// onnxruntime-node on the same model and data: converts doubles to float,
// runs, and copies the output back to doubles. Prints the median seconds
// per call.
//
//   node node-bench.js MODEL ITERATIONS THREADS D1 D2 ...
const ort = require("onnxruntime-node");

async function main() {
  const [model, iterText, threadText, ...dimText] = process.argv.slice(2);
  const iterations = Number(iterText);
  const dims = dimText.map(Number);
  const n = dims.reduce((a, b) => a * b, 1);
  const session = await ort.InferenceSession.create(model, {
    intraOpNumThreads: Number(threadText), interOpNumThreads: 1,
    executionMode: "sequential",
  });
  const data = new Float64Array(n);
  for (let i = 0; i < n; i++) data[i] = (i % 97) / 7;
  const inName = session.inputNames[0];
  const outName = session.outputNames[0];
  const seconds = [];
  for (let it = 0; it < iterations + Math.floor(iterations / 10) + 1; it++) {
    const start = process.hrtime.bigint();
    const input = new ort.Tensor("float32", Float32Array.from(data), dims);
    const out = await session.run({ [inName]: input });
    const result = Float64Array.from(out[outName].data);
    const end = process.hrtime.bigint();
    if (it > Math.floor(iterations / 10)) seconds.push(Number(end - start) / 1e9);
    if (result.length === 0 && n > 0) throw new Error("no output");
  }
  seconds.sort((a, b) => a - b);
  console.log(seconds[Math.floor(seconds.length / 2)].toPrecision(9));
}

main().catch((e) => { console.error(e); process.exit(1); });
