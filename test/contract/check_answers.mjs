// The end-to-end suites' answers against the API document.
//   node check_answers.mjs DOCUMENT OUT_DIR SUITE_BINARY...
// Runs each suite with ORVEX_CONTRACT_LOG set (the harness then appends every exchange to
// OUT_DIR/answers/<pid>.jsonl), then checks every answer: a routed request's status is one its
// operation lists, its body matches that answer's schema for its content type, its declared
// headers are present when required and match their schemas, and an envelope's "code" equals
// the status. A request without a route may only get the no-route envelope, a trailing-slash
// redirect to a documented route, or a CORS answer. Every operation outside debug mode must
// have been answered with success at least once, so a suite that stops exercising one shows.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { errorsText, load, makeAjv, METHODS, operations, SKIP, toJsonSchema } from './openapi.mjs';

const [file, outDir, ...suites] = process.argv.slice(2);
if (!process.env.ORVEX_TEST_DB_PORT || !process.env.ORVEX_TEST_REDIS_PORT) {
  console.log('skipped: local MariaDB/Redis not configured');
  process.exit(SKIP);
}
const deps = load();

const logDir = path.join(outDir, 'answers');
fs.rmSync(logDir, { recursive: true, force: true });
fs.mkdirSync(logDir, { recursive: true });
// ORVEX_CONTRACT_AGAIN_WITH="NAME=VALUE ..." runs every suite once more with those variables
// (the shipped prod.yaml's security settings), so routes and answers of those settings are seen.
const again = (process.env.ORVEX_CONTRACT_AGAIN_WITH ?? '').split(' ').filter(Boolean);
const runs = suites.map((suite) => ({ suite, extra: {} }));
if (again.length)
  for (const suite of suites)
    runs.push({ suite, extra: Object.fromEntries(again.map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)])) });
for (const [i, { suite, extra }] of runs.entries()) {
  const name = path.basename(suite) + (i >= suites.length ? '.again' : '');
  const run = spawnSync(suite, [], {
    env: { ...process.env, ...extra, ORVEX_CONTRACT_LOG: logDir },
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  fs.writeFileSync(path.join(outDir, `${name}.log`), (run.stdout ?? '') + (run.stderr ?? ''));
  if (run.status !== 0) {
    console.error(`${name} failed (status ${run.status ?? run.signal}); its output is in ${outDir}/${name}.log`);
    console.error((run.stdout ?? '').split('\n').slice(-30).join('\n'));
    process.exit(1);
  }
}

const records = [];
for (const f of fs.readdirSync(logDir).filter((f) => f.endsWith('.jsonl')))
  for (const line of fs.readFileSync(path.join(logDir, f), 'utf8').split('\n'))
    if (line) records.push(JSON.parse(line));

const raw = JSON.parse(fs.readFileSync(file, 'utf8'));
// The server serves the document of its mode: in release mode without the operations tagged
// "debug" (and the tags no operation uses any more).
function withoutDebug(doc) {
  const out = structuredClone(doc);
  for (const [p, item] of Object.entries(out.paths)) {
    for (const m of METHODS) if (item[m]?.tags?.includes('debug')) delete item[m];
    if (!METHODS.some((m) => item[m])) delete out.paths[p];
  }
  const used = new Set(Object.values(out.paths).flatMap((item) => METHODS.flatMap((m) => item[m]?.tags ?? [])));
  if (out.tags) out.tags = out.tags.filter((t) => used.has(t.name));
  return out;
}

// The document as a server without failed-login throttling serves it: the login's 429 is the
// limiter's again and the lockout's response is gone.
function withoutLoginLockout(doc) {
  const out = structuredClone(doc);
  delete out.components.responses.LoginTooManyRequests;
  const walk = (v) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v && typeof v === 'object')
      for (const [k, x] of Object.entries(v)) {
        if (k === '$ref' && x === '#/components/responses/LoginTooManyRequests') v[k] = '#/components/responses/TooManyRequests';
        else walk(x);
      }
  };
  walk(out);
  return out;
}
// Every form a server may serve: debug or release mode, with or without failed-login throttling,
// with or without the routes that only a setting adds (marked x-only-with).
function withoutSettingRoutes(doc) {
  const out = structuredClone(doc);
  for (const [p, item] of Object.entries(out.paths)) {
    for (const m of METHODS) if (item[m]?.['x-only-with']) delete item[m];
    if (!METHODS.some((m) => item[m])) delete out.paths[p];
  }
  return out;
}
const servedForms = [];
for (const a of [(d) => d, withoutDebug])
  for (const b of [(d) => d, withoutLoginLockout])
    for (const c of [(d) => d, withoutSettingRoutes]) servedForms.push(JSON.stringify(c(b(a(raw)))));
const api = await deps.SwaggerParser.dereference(file);
const ajv = makeAjv(deps);
const compiled = new Map();
function validator(schema) {
  if (!compiled.has(schema)) compiled.set(schema, ajv.compile(toJsonSchema(schema)));
  return compiled.get(schema);
}

// Path templates as the router matches them: "{id}" one non-empty segment, a parameter marked
// x-rest-of-path the rest of the path.
const ops = operations(api).map((o) => {
  const rest = new Set((o.op.parameters ?? []).filter((p) => p.in === 'path' && p['x-rest-of-path']).map((p) => p.name));
  const source = o.path
    .split(/(\{[^}]+\})/)
    .map((part) => {
      const m = /^\{(.+)\}$/.exec(part);
      if (!m) return part.replace(/[.*+?^$()|[\]\\]/g, '\\$&');
      return rest.has(m[1]) ? '(.*)' : '([^/]+)';
    })
    .join('');
  return { ...o, re: new RegExp(`^${source}$`), params: (o.path.match(/\{/g) ?? []).length };
});
ops.sort((a, b) => a.params - b.params);
const match = (method, p) => ops.find((o) => o.method === method && o.re.test(p));

function decodePath(target) {
  const p = target.split('?')[0];
  const bytes = [];
  for (let i = 0; i < p.length; ) {
    if (p[i] === '%' && /^[0-9a-fA-F]{2}$/.test(p.slice(i + 1, i + 3))) {
      bytes.push(parseInt(p.slice(i + 1, i + 3), 16));
      i += 3;
    } else {
      bytes.push(...Buffer.from(p[i]));
      i += 1;
    }
  }
  return Buffer.from(bytes).toString('utf8');
}

const header = (rec, name) => rec.headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];

const failures = [];
const seen = new Map(); // "METHOD path" -> statuses answered
let unrouted = 0;

function checkBody(rec, media, what) {
  const type = header(rec, 'Content-Type') ?? '';
  if (!type.includes('json')) return;
  if (rec.body === undefined) return failures.push(`${what}: JSON body of ${rec.body_size} bytes not recorded`);
  let body;
  try {
    body = JSON.parse(rec.body);
  } catch (e) {
    return failures.push(`${what}: not JSON: ${e.message}`);
  }
  const validate = validator(media.schema ?? {});
  if (!validate(body)) failures.push(`${what}: ${errorsText(validate.errors)}: ${rec.body.slice(0, 300)}`);
  if (body && typeof body === 'object' && 'code' in body && body.code !== rec.status)
    failures.push(`${what}: "code" ${body.code} is not the status`);
  return body;
}

function checkHeaders(rec, resp, what) {
  for (const [name, h] of Object.entries(resp.headers ?? {})) {
    const value = header(rec, name);
    if (value === undefined) {
      if (h.required) failures.push(`${what}: no ${name} header`);
      continue;
    }
    const typed = h.schema?.type === 'integer' && /^-?\d+$/.test(value) ? Number(value) : value;
    const validate = validator(h.schema ?? {});
    if (!validate(typed)) failures.push(`${what}: header ${name} "${value}": ${errorsText(validate.errors)}`);
  }
}

for (const rec of records) {
  const p = decodePath(rec.target);
  const what = `${rec.method} ${rec.target} -> ${rec.status}`;
  const o = match(rec.method, p);
  const empty = rec.body_size === 0;
  if (!o) {
    unrouted++;
    if (rec.status === 404) {
      const media = api.components.responses.NoRoute.content['application/json; charset=utf-8'];
      if (rec.method !== 'HEAD') checkBody(rec, media, `${what} (no route)`);
    } else if (rec.status === 301 || rec.status === 307) {
      const location = header(rec, 'Location') ?? '';
      if (!match(rec.method, decodePath(location))) failures.push(`${what}: redirect to ${location}, not a route`);
    } else if (!(rec.origin && (rec.status === 204 || rec.status === 403) && empty)) {
      failures.push(`${what}: no documented route answers this`);
    }
    continue;
  }
  const key = `${o.method} ${o.path}`;
  if (!seen.has(key)) seen.set(key, new Set());
  seen.get(key).add(rec.status);
  const resp = o.op.responses[String(rec.status)] ?? o.op.responses.default;
  if (!resp) {
    failures.push(`${what}: status not documented for ${key}`);
    continue;
  }
  checkHeaders(rec, resp, what);
  const type = header(rec, 'Content-Type');
  if (!resp.content) {
    if (!empty) failures.push(`${what}: documented without a body, got ${rec.body_size} bytes`);
    continue;
  }
  if (rec.method === 'HEAD') continue;
  const media = resp.content[type];
  if (!media) {
    failures.push(`${what}: content type "${type ?? ''}" not documented (${Object.keys(resp.content).join(', ')})`);
    continue;
  }
  const body = checkBody(rec, media, what);
  if (key === 'GET /swagger/{any}' && decodePath(rec.target).endsWith('doc.json') && rec.status === 200) {
    if (!servedForms.includes(JSON.stringify(body)))
      failures.push(`${what}: the served document is not ${file} (in any mode or setting)`);
  }
}

for (const { method, path: p, op } of ops) {
  if ((op.tags ?? []).includes('debug')) continue;
  const statuses = [...(seen.get(`${method} ${p}`) ?? [])];
  if (!statuses.some((s) => s >= 200 && s < 300))
    failures.push(`${method} ${p}: never answered with success by the suites (seen: ${statuses.join(', ') || 'none'})`);
}

const summary = [...seen].map(([k, s]) => `  ${k}: ${[...s].sort().join(', ')}`).join('\n');
console.log(`${records.length} answers (${unrouted} without a route) from ${suites.length} suites:\n${summary}`);
if (failures.length) {
  for (const f of failures) console.error(f);
  console.error(`${failures.length} answers differ from ${file}`);
  process.exit(1);
}
console.log(`every answer matches ${file}`);
