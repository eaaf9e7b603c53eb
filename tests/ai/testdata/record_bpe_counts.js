#!/usr/bin/env node
// Records the reference counts and ids of bpe_mixed.txt under each encoding,
// as the npm package tiktoken gives them, into bpe_mixed_expected.json.
// Run after scripts/install-deps:
//   node tests/ai/testdata/record_bpe_counts.js [npm cache folder]
// Cases: every line of the fixture (without its line feed) and the whole file.
// Special-token text is encoded as ordinary text.
const fs = require("fs");
const path = require("path");
const os = require("os");

const cache = process.argv[2] || process.env.QUILLORY_NPM_CACHE || path.join(os.homedir(), ".cache/quillory/npm");
const { get_encoding } = require(path.join(cache, "node_modules/tiktoken"));

const here = __dirname;
const text = fs.readFileSync(path.join(here, "bpe_mixed.txt"), "utf8");
const lines = text.split("\n");
const out = {};
for (const name of ["cl100k_base", "o200k_base", "p50k_base"]) {
  const enc = get_encoding(name);
  const ids = Array.from(enc.encode(text, [], []));
  out[name] = {
    whole: ids.length,
    ids,
    lines: lines.map((l) => enc.encode(l, [], []).length),
  };
  enc.free();
}
fs.writeFileSync(path.join(here, "bpe_mixed_expected.json"), JSON.stringify(out) + "\n");
console.log("recorded", Object.entries(out).map(([k, v]) => `${k}=${v.whole}`).join(" "));
