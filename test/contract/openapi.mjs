// What both checks of the API document share: loading the npm dev dependencies, and turning the
// document's schemas (OpenAPI 3.0 Schema Objects) into JSON Schema for ajv.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// Exit status 77 tells CTest the test was skipped.
export const SKIP = 77;

export function load() {
  try {
    const SwaggerParser = require('@apidevtools/swagger-parser');
    const Ajv = require('ajv');
    const addFormats = require('ajv-formats');
    return { SwaggerParser, Ajv: Ajv.default ?? Ajv, addFormats: addFormats.default ?? addFormats };
  } catch (e) {
    console.log(`skipped: the npm dev dependencies are missing (npm ci): ${e.message}`);
    process.exit(SKIP);
  }
}

export function makeAjv({ Ajv, addFormats }) {
  const ajv = new Ajv({ strict: false, allErrors: true });
  addFormats(ajv);
  const integer = { type: 'number', validate: Number.isInteger };
  ajv.addFormat('int64', integer);
  ajv.addFormat('int32', integer);
  ajv.addFormat('password', true);
  ajv.addFormat('binary', true);
  return ajv;
}

// OpenAPI 3.0 differs from JSON Schema in "nullable"; "example" is only documentation.
export function toJsonSchema(s) {
  if (Array.isArray(s)) return s.map(toJsonSchema);
  if (s === null || typeof s !== 'object') return s;
  const out = {};
  for (const [k, v] of Object.entries(s)) {
    if (k === 'example' || k === 'nullable' || k.startsWith('x-')) continue;
    if (k === 'properties') {
      out.properties = Object.fromEntries(Object.entries(v).map(([name, p]) => [name, toJsonSchema(p)]));
    } else {
      out[k] = typeof v === 'object' ? toJsonSchema(v) : v;
    }
  }
  if (s.nullable === true && typeof s.type === 'string') out.type = [s.type, 'null'];
  return out;
}

export const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

// Every operation as { method (upper case), path, op }.
export function operations(api) {
  const out = [];
  for (const [path, item] of Object.entries(api.paths))
    for (const m of METHODS) if (item[m]) out.push({ method: m.toUpperCase(), path, op: item[m] });
  return out;
}

export function errorsText(errors) {
  return (errors ?? []).map((e) => `${e.instancePath || '/'} ${e.message}`).join('; ');
}
