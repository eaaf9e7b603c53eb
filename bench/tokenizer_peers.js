#!/usr/bin/env node
// Counts the tokens of a text file with the npm tokenizers we compare against:
// tiktoken (WASM), ai-tokenizer and @anysphere/tiktoken-node (its native
// approximate counter). Installs each into <cache>/bench when missing; a peer
// that cannot be installed or loaded is skipped. One thread, best of RUNS (one
// run for a peer that takes more than 5 seconds).
//
//   node bench/tokenizer_peers.js <text file> [npm cache folder]
//
// Prints one JSON object per line: {"peer", "encoding", "mbps", "count"} or
// {"peer", "skipped"}.
//
//   node bench/tokenizer_peers.js --serve [npm cache folder]
//
// Times one count per request instead, so that the caller can alternate its own rounds with
// the peer's: reads lines {"file", "peer", "encoding"} (peer "tiktoken" or "tiktoken-node") and
// answers each with one line {"secs", "count"} or {"skipped"}.
const fs = require("fs");
const path = require("path");
const os = require("os");
const { execFileSync } = require("child_process");

const serve = process.argv[2] === "--serve";
const file = serve ? null : process.argv[2];
const cache = process.argv[3] || process.env.QUILLORY_NPM_CACHE || path.join(os.homedir(), ".cache/quillory/npm");
const prefix = path.join(cache, "bench");
const runs = Number(process.env.RUNS || 3);
const encodings = ["cl100k_base", "o200k_base", "p50k_base"];

const peers = {
  tiktoken: "1.0.22",
  "ai-tokenizer": "1.0.6",
  "@anysphere/tiktoken-node": "0.2.1",
};

function installed(name, version) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(prefix, "node_modules", name, "package.json"), "utf8"));
    return pkg.version === version;
  } catch {
    return false;
  }
}

function ensure(name) {
  if (installed(name, peers[name])) return null;
  try {
    fs.mkdirSync(prefix, { recursive: true });
    execFileSync("npm", ["install", "--prefix", prefix, "--no-audit", "--no-fund", `${name}@${peers[name]}`], {
      stdio: ["ignore", "ignore", "pipe"],
    });
    return installed(name, peers[name]) ? null : "not installed";
  } catch (e) {
    return `npm install failed: ${String(e.message).split("\n")[0]}`;
  }
}

function load(name) {
  return require(path.join(prefix, "node_modules", name));
}

function report(o) {
  console.log(JSON.stringify(o));
}

function measure(peer, encoding, bytes, count) {
  let best = Infinity;
  let n = 0;
  for (let r = 0; r < runs; r++) {
    const t0 = process.hrtime.bigint();
    n = count();
    const secs = Number(process.hrtime.bigint() - t0) / 1e9;
    best = Math.min(best, secs);
    if (secs > 5) break;  // a slow peer is measured once
  }
  report({ peer, encoding, mbps: bytes / 1e6 / best, count: n });
}

if (serve) {
  serveRequests();
  return;
}

const text = fs.readFileSync(file, "utf8");
const bytes = Buffer.byteLength(text, "utf8");

// tiktoken: the reference counts; special-token text counts as plain text.
{
  const why = ensure("tiktoken");
  if (why) {
    report({ peer: "tiktoken", skipped: why });
  } else {
    const { get_encoding } = load("tiktoken");
    for (const name of encodings) {
      const enc = get_encoding(name);
      measure("tiktoken", name, bytes, () => enc.encode(text, [], []).length);
      enc.free();
    }
  }
}

// ai-tokenizer: exact counts in plain JavaScript.
{
  const why = ensure("ai-tokenizer");
  if (why) {
    report({ peer: "ai-tokenizer", skipped: why });
  } else {
    try {
      const { Tokenizer } = load("ai-tokenizer");
      for (const name of encodings) {
        const encoding = require(require.resolve(`ai-tokenizer/encoding/${name}`, { paths: [prefix] }));
        const tok = new Tokenizer(encoding);
        measure("ai-tokenizer", name, bytes, () => tok.count(text));
      }
    } catch (e) {
      report({ peer: "ai-tokenizer", skipped: String(e.message).split("\n")[0] });
    }
  }
}

// @anysphere/tiktoken-node: a native approximate counter (cl100k_base and o200k_base only).
{
  const why = ensure("@anysphere/tiktoken-node");
  if (why) {
    report({ peer: "tiktoken-node", skipped: why });
  } else {
    try {
      const t = load("@anysphere/tiktoken-node");
      const sync = new t.SyncTokenizer();
      const ids = { cl100k_base: t.SupportedEncoding.Cl100k, o200k_base: t.SupportedEncoding.O200k };
      for (const name of encodings) {
        if (ids[name] === undefined) continue;
        measure("tiktoken-node", name, bytes, () => sync.approxNumTokens(text, ids[name]));
      }
    } catch (e) {
      report({ peer: "tiktoken-node", skipped: String(e.message).split("\n")[0] });
    }
  }
}

function serveRequests() {
  const counters = {};  // "peer encoding" -> function of the text, or the reason it is skipped
  function counter(peer, encoding) {
    const key = `${peer} ${encoding}`;
    if (counters[key] !== undefined) return counters[key];
    let c;
    try {
      if (peer === "tiktoken") {
        const why = ensure("tiktoken");
        if (why) throw new Error(why);
        const enc = load("tiktoken").get_encoding(encoding);
        c = (t) => enc.encode(t, [], []).length;
      } else if (peer === "tiktoken-node") {
        const why = ensure("@anysphere/tiktoken-node");
        if (why) throw new Error(why);
        const t = load("@anysphere/tiktoken-node");
        const ids = { cl100k_base: t.SupportedEncoding.Cl100k, o200k_base: t.SupportedEncoding.O200k };
        if (ids[encoding] === undefined) throw new Error(`no ${encoding}`);
        const sync = new t.SyncTokenizer();
        c = (text) => sync.approxNumTokens(text, ids[encoding]);
      } else {
        throw new Error(`unknown peer ${peer}`);
      }
    } catch (e) {
      c = String(e.message).split("\n")[0];
    }
    counters[key] = c;
    return c;
  }
  const texts = {};
  const rl = require("readline").createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      return;
    }
    const c = counter(req.peer, req.encoding);
    if (typeof c === "string") {
      report({ skipped: c });
      return;
    }
    if (texts[req.file] === undefined) texts[req.file] = fs.readFileSync(req.file, "utf8");
    const t0 = process.hrtime.bigint();
    const count = c(texts[req.file]);
    report({ secs: Number(process.hrtime.bigint() - t0) / 1e9, count });
  });
}
