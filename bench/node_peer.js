// A small Node.js server over the same data folder as ours, the yardstick of bench/load_chapters.sh.
// It answers GET /api/novels, GET /api/novels/:id/chapters, GET and PUT
// /api/novels/:id/chapters/:chapter_id in the same JSON shapes with the synchronous fs API: a
// chapter's position comes from the novel's and volumes' order lists, and a save takes a snapshot of
// the old text, writes the chapter through a synced temporary file and adjusts the novel's word total
// by the difference. Listens on 127.0.0.1:$PORT over the data folder $DATA_DIR.
//
// Like our store it keeps the front matter it read in memory, with the stamp of its file (device,
// inode, size, modification and change times in nanoseconds), and reads a file again only when
// its stamp changed or was taken within 2 s of the file's last change. PEER_MEMORY=0 turns the
// memory off: every request then reads every front matter it needs (the plain peer).
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const port = Number(process.env.PORT || 18182);
const dataDir = process.env.DATA_DIR;
if (!dataDir) {
  console.error('DATA_DIR is required');
  process.exit(1);
}
const novelsDir = path.join(dataDir, 'novels');

// ---- front matter: the subset of YAML that our store writes ----

function unquoteDouble(s) {
  let out = '';
  for (let i = 1; i < s.length - 1; i++) {
    const c = s[i];
    if (c !== '\\') {
      out += c;
      continue;
    }
    const e = s[++i];
    const simple = { n: '\n', t: '\t', r: '\r', '"': '"', '\\': '\\', '/': '/', '0': '\0', a: '\x07', b: '\b',
      v: '\v', f: '\f', e: '\x1b', ' ': ' ', N: '\x85', _: '\xa0', L: '\u2028', P: '\u2029' };
    if (e in simple) {
      out += simple[e];
    } else if (e === 'x' || e === 'u' || e === 'U') {
      const n = e === 'x' ? 2 : e === 'u' ? 4 : 8;
      out += String.fromCodePoint(parseInt(s.substr(i + 1, n), 16));
      i += n;
    }
  }
  return out;
}

function scalar(raw) {
  const s = raw.trim();
  if (s === '' || s === 'null' || s === '~') return null;
  if (s === 'true') return true;
  if (s === 'false') return false;
  if (s === '[]') return [];
  if (s === '{}') return {};
  if (s[0] === '"') return unquoteDouble(s);
  if (s[0] === "'") return s.slice(1, -1).replace(/''/g, "'");
  if (/^[-+]?[0-9]+$/.test(s)) return Number(s);
  if (/^[-+]?([0-9]*\.[0-9]+|[0-9]+\.[0-9]*)([eE][-+]?[0-9]+)?$/.test(s)) return Number(s);
  return s;
}

// A literal block scalar starting at lines[i] (after its header), its lines at `indent` spaces.
function block(header, lines, i, indent) {
  const parts = [];
  for (; i < lines.length; i++) {
    const l = lines[i];
    if (l === '') {
      parts.push('');
      continue;
    }
    if (!l.startsWith(' '.repeat(indent))) break;
    parts.push(l.slice(indent));
  }
  let text = parts.join('\n');
  if (header.includes('-')) text = text.replace(/\n+$/, '');
  else if (!header.includes('+')) text = text.replace(/\n+$/, '') + '\n';
  else text += '\n';
  return [text, i];
}

function parseYaml(text) {
  const lines = text.split('\n');
  const out = {};
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line === '' || line[0] === ' ' || line[0] === '#') {
      i++;
      continue;
    }
    const colon = line.indexOf(':');
    const key = line.slice(0, colon);
    const rest = line.slice(colon + 1).trim();
    i++;
    if (rest === '' && i < lines.length && lines[i].startsWith('  - ')) {
      const list = [];
      while (i < lines.length && lines[i].startsWith('  - ')) {
        const item = lines[i].slice(4);
        i++;
        const m = /^([A-Za-z_][A-Za-z0-9_]*): ?(.*)$/.exec(item);
        if (m && item[0] !== '"') {
          const obj = { [m[1]]: scalar(m[2]) };
          while (i < lines.length && lines[i].startsWith('    ') && !lines[i].startsWith('    - ')) {
            const mm = /^ {4}([A-Za-z_][A-Za-z0-9_]*): ?(.*)$/.exec(lines[i]);
            if (mm) obj[mm[1]] = scalar(mm[2]);
            i++;
          }
          list.push(obj);
        } else {
          list.push(scalar(item));
        }
      }
      out[key] = list;
    } else if (rest[0] === '|') {
      const [text, next] = block(rest, lines, i, 2);
      out[key] = text;
      i = next;
    } else {
      out[key] = scalar(rest);
    }
  }
  return out;
}

function readMarkdown(file) {
  const text = fs.readFileSync(file, 'utf8');
  if (!text.startsWith('---\n')) return { meta: {}, body: text };
  const end = text.indexOf('\n---\n', 4);
  if (end < 0) return { meta: {}, body: text };
  return { meta: parseYaml(text.slice(4, end + 1)), body: text.slice(end + 5) };
}

// Front matter kept per file with the stamp it was read under.
const memory = process.env.PEER_MEMORY !== '0';
const kept = new Map();
const racyWindowNs = 2000000000n;

function stampOf(st) {
  return `${st.dev}:${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
}

// The front matter of a file (a copy the caller may change), from memory when its stamp holds.
function metaOf(file) {
  if (!memory) return readMarkdown(file).meta;
  const st = fs.statSync(file, { bigint: true });
  const stamp = stampOf(st);
  const got = kept.get(file);
  if (got && got.stamp === stamp && !got.racy) return { ...got.meta };
  const meta = readMarkdown(file).meta;
  // A stamp taken within the window of the last change may hide a second change in the same tick.
  const now = BigInt(Date.now()) * 1000000n;
  const racy = now - st.mtimeNs < racyWindowNs || now - st.ctimeNs < racyWindowNs;
  kept.set(file, { stamp, meta, racy });
  return { ...meta };
}

function yamlValue(v) {
  if (v === null || v === undefined) return 'null';
  if (typeof v === 'boolean' || typeof v === 'number') return String(v);
  return JSON.stringify(String(v));
}

// Keys in sorted order, empty texts and lists left out, as our store writes them.
function buildMarkdown(meta, body) {
  let out = '---\n';
  for (const key of Object.keys(meta).sort()) {
    const v = meta[key];
    if (v === '' || v === undefined || (Array.isArray(v) && v.length === 0)) continue;
    if (Array.isArray(v)) {
      out += key + ':\n';
      for (const item of v) {
        if (item && typeof item === 'object') {
          const keys = Object.keys(item).sort();
          keys.forEach((k, n) => {
            out += (n === 0 ? '  - ' : '    ') + k + ': ' + yamlValue(item[k]) + '\n';
          });
        } else {
          out += '  - ' + yamlValue(item) + '\n';
        }
      }
    } else {
      out += key + ': ' + yamlValue(v) + '\n';
    }
  }
  out += '---\n';
  if (body) out += body.endsWith('\n') ? body : body + '\n';
  return out;
}

// Written whole through a synced temporary file renamed over the target, and the folder synced.
function writeFileAtomic(file, text) {
  const dir = path.dirname(file);
  const tmp = path.join(dir, '.' + path.basename(file) + '.tmp-' + process.pid + '-' + crypto.randomUUID());
  const fd = fs.openSync(tmp, 'wx', 0o644);
  try {
    fs.writeSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(tmp, file);
  const dfd = fs.openSync(dir, 'r');
  try {
    fs.fsyncSync(dfd);
  } finally {
    fs.closeSync(dfd);
  }
}

// ---- records ----

const str = (v) => (v === null || v === undefined ? '' : String(v));
const int = (v) => (typeof v === 'number' ? Math.trunc(v) : 0);

function novelMeta(id) {
  return metaOf(path.join(novelsDir, id, 'meta.md'));
}

function novelResponse(m) {
  return {
    id: str(m.id), title: str(m.title), description: str(m.description),
    writing_style_reference: str(m.writing_style_reference), genre: str(m.genre),
    tags: Array.isArray(m.tags) ? m.tags.join(',') : '', novel_type: str(m.novel_type),
    target_words: int(m.target_words), words_per_chapter: int(m.words_per_chapter),
    chapter_count: int(m.chapter_count), use_volumes: m.use_volumes === true, status: str(m.status),
    auto_learn_style: m.auto_learn_style === true, created_at: str(m.created_at), updated_at: str(m.updated_at),
  };
}

function chapterResponse(m, content, index) {
  const assets = Array.isArray(m.asset_ids) && m.asset_ids.length ? m.asset_ids.map(str) : null;
  const quests = Array.isArray(m.quest_progress)
    ? m.quest_progress.map((q) => ({ quest_id: str(q.quest_id), progress: str(q.progress) }))
    : [];
  return {
    id: str(m.id), novel_id: str(m.novel_id), volume_id: str(m.volume_id), title: str(m.title), content,
    summary: str(m.summary), draft: str(m.draft), draft_updated_at: str(m.draft_updated_at),
    word_count: int(m.word_count), index, status: str(m.status), outline_summary: str(m.outline_summary),
    outline_core_event: str(m.outline_core_event), outline_scene_breakdown: str(m.outline_scene_breakdown),
    outline_hook: str(m.outline_hook), outline_pacing: str(m.outline_pacing),
    outline_volume_name: str(m.outline_volume_name), asset_ids: assets, quest_progress: quests,
    created_at: str(m.created_at), updated_at: str(m.updated_at),
  };
}

// The novel's volumes in reading order, each with its chapter order.
function volumesOf(novelId, meta) {
  const dir = path.join(novelsDir, novelId, 'volumes');
  let ids = Array.isArray(meta.volume_orders) ? meta.volume_orders.map(str) : [];
  if (ids.length === 0) {
    try {
      ids = fs.readdirSync(dir).sort();
    } catch {
      ids = [];
    }
  }
  const out = [];
  for (const id of ids) {
    try {
      const vm = metaOf(path.join(dir, id, 'meta.md'));
      out.push({ id, dir: path.join(dir, id), order: Array.isArray(vm.chapter_orders) ? vm.chapter_orders.map(str) : [] });
    } catch {
      // a volume named in the order without a folder is left out
    }
  }
  return out;
}

// The chapter's folder and its position from the order lists, or null.
function locate(novelId, chapterId) {
  const meta = novelMeta(novelId);
  let before = 0;
  for (const v of volumesOf(novelId, meta)) {
    const at = v.order.indexOf(chapterId);
    if (at >= 0) return { dir: path.join(v.dir, 'chapters', chapterId), index: before + at + 1, meta };
    before += v.order.length;
  }
  return null;
}

const trimEnd = (s) => s.replace(/\s+$/u, '');
const countWords = (s) => [...s.trim()].length;

// ---- answers ----

function send(res, status, obj) {
  // Our JSON writes <, > and & as \u escapes.
  const body = JSON.stringify(obj).replace(/[<>&]/g, (c) => '\\u00' + c.charCodeAt(0).toString(16));
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function notFound(res, what) {
  send(res, 404, { code: -1, message: what + '不存在' });
}

function listNovels(res) {
  let names = [];
  try {
    names = fs.readdirSync(novelsDir);
  } catch {
    names = [];
  }
  const list = [];
  for (const name of names.sort()) {
    try {
      list.push(novelMeta(name));
    } catch {
      // not a novel folder
    }
  }
  list.sort((a, b) => (str(a.updated_at) < str(b.updated_at) ? 1 : str(a.updated_at) > str(b.updated_at) ? -1 : 0));
  send(res, 200, { code: 0, data: list.length ? list.map(novelResponse) : null });
}

function listChapters(res, novelId) {
  let meta;
  try {
    meta = novelMeta(novelId);
  } catch {
    return notFound(res, '小说');
  }
  const data = [];
  for (const v of volumesOf(novelId, meta)) {
    for (const id of v.order) {
      try {
        const m = metaOf(path.join(v.dir, 'chapters', id, 'content.md'));
        m.volume_id = v.id;
        data.push(chapterResponse(m, '', data.length + 1));
      } catch {
        // a chapter named in the order without a file is left out
      }
    }
  }
  send(res, 200, { code: 0, data: data.length ? data : null, message: 'success' });
}

function getChapter(res, novelId, chapterId) {
  const at = locate(novelId, chapterId);
  if (!at) return notFound(res, '章节');
  const { meta, body } = readMarkdown(path.join(at.dir, 'content.md'));
  send(res, 200, { code: 0, data: chapterResponse(meta, trimEnd(body), at.index), message: 'success' });
}

function now() {
  return new Date().toISOString().replace(/\.\d+Z$/, 'Z');
}

function saveChapter(res, novelId, chapterId, raw) {
  let req;
  try {
    req = JSON.parse(raw);
  } catch (e) {
    return send(res, 400, { code: -1, message: String(e.message) });
  }
  const at = locate(novelId, chapterId);
  if (!at) return notFound(res, '章节');
  const file = path.join(at.dir, 'content.md');
  const { meta, body } = readMarkdown(file);
  const oldContent = trimEnd(body);
  const newContent = str(req.content);
  const oldWords = int(meta.word_count);
  if (newContent !== oldContent || str(req.title) !== str(meta.title)) {
    const snaps = path.join(at.dir, 'snapshots');
    fs.mkdirSync(snaps, { recursive: true });
    const stem = now().slice(0, 19).replace(/:/g, '-');
    let snap = path.join(snaps, stem + '.md');
    for (let n = 2; fs.existsSync(snap); n++) snap = path.join(snaps, stem + '-' + n + '.md');
    writeFileAtomic(snap, buildMarkdown({ id: crypto.randomUUID(), chapter_id: chapterId, word_count: oldWords,
      created_at: now() }, oldContent));
  }
  const changed = newContent !== '' && newContent !== oldContent;
  meta.title = str(req.title);
  meta.summary = str(req.summary);
  meta.status = str(req.status);
  delete meta.draft;
  delete meta.draft_updated_at;
  meta.word_count = countWords(newContent);
  meta.index = at.index;
  meta.updated_at = now();
  writeFileAtomic(file, buildMarkdown(meta, newContent));
  // The novel's totals move by the difference, without reading every chapter.
  if (meta.word_count !== oldWords) {
    const novelFile = path.join(novelsDir, novelId, 'meta.md');
    const novel = readMarkdown(novelFile);
    novel.meta.actual_word_count = int(novel.meta.actual_word_count) + meta.word_count - oldWords;
    writeFileAtomic(novelFile, buildMarkdown(novel.meta, novel.body));
  }
  send(res, 200, { code: 0, data: chapterResponse(meta, newContent, at.index), message: 'success',
    meta: { assets_analyzing: changed } });
}

const valid = (id) => /^[^/\\]+$/.test(id) && id !== '.' && id !== '..';

http
  .createServer((req, res) => {
    const url = req.url.split('?')[0];
    const parts = url.split('/').filter(Boolean);
    try {
      if (req.method === 'GET' && url === '/health') return send(res, 200, { code: 0, message: 'ok' });
      if (parts[0] !== 'api' || parts[1] !== 'novels') return notFound(res, '路由');
      if (parts.length === 2 && req.method === 'GET') return listNovels(res);
      if (parts.length >= 4 && parts[3] === 'chapters' && valid(parts[2])) {
        if (parts.length === 4 && req.method === 'GET') return listChapters(res, parts[2]);
        if (parts.length === 5 && valid(parts[4])) {
          if (req.method === 'GET') return getChapter(res, parts[2], parts[4]);
          if (req.method === 'PUT') {
            const chunks = [];
            req.on('data', (c) => chunks.push(c));
            req.on('end', () => {
              try {
                saveChapter(res, parts[2], parts[4], Buffer.concat(chunks).toString('utf8'));
              } catch (e) {
                send(res, 500, { code: -1, message: String(e.message) });
              }
            });
            return undefined;
          }
        }
      }
      return notFound(res, '路由');
    } catch (e) {
      return send(res, 500, { code: -1, message: String(e.message) });
    }
  })
  .listen(port, '127.0.0.1', () => console.log(`node peer listening on ${port}`));
