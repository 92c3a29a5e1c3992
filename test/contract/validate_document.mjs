// The API document: valid OpenAPI 3.0 with every reference resolved (swagger-parser), every
// example valid against the schema beside it, every envelope example's "code" equal to the
// status it is listed under, and the answers every routed request can get listed everywhere.
import { errorsText, load, makeAjv, operations, toJsonSchema } from './openapi.mjs';

const deps = load();
const file = process.argv[2];
const failures = [];

try {
  await deps.SwaggerParser.validate(file);
} catch (e) {
  console.error(`not a valid OpenAPI document: ${e.message}`);
  process.exit(1);
}
const api = await deps.SwaggerParser.dereference(file);
const ajv = makeAjv(deps);

function checkExample(where, schema, value) {
  const validate = ajv.compile(toJsonSchema(schema));
  if (!validate(value)) failures.push(`${where}: example does not match its schema: ${errorsText(validate.errors)}`);
}

// Media types, parameters and headers carry "schema" beside their examples; schemas carry
// their own "example".
function walk(node, where) {
  if (node === null || typeof node !== 'object') return;
  if (node.schema && typeof node.schema === 'object') {
    if ('example' in node) checkExample(where, node.schema, node.example);
    for (const [name, ex] of Object.entries(node.examples ?? {})) checkExample(`${where} "${name}"`, node.schema, ex.value);
  } else if (typeof node.type === 'string' && 'example' in node) {
    checkExample(where, node, node.example);
  }
  for (const [k, v] of Object.entries(node)) if (k !== 'examples' && k !== 'example') walk(v, `${where}/${k}`);
}
walk(api, '#');

for (const { method, path, op } of operations(api)) {
  const name = `${method} ${path}`;
  if (!op.operationId || !op.summary || !(op.tags ?? []).length) failures.push(`${name}: operationId, summary and tags`);
  // Every routed request passes CORS, the request ID and the rate limiter.
  for (const status of ['403', '429', '500'])
    if (!op.responses[status]) failures.push(`${name}: no ${status} answer`);
  for (const [status, resp] of Object.entries(op.responses)) {
    const answered = resp.content && status !== '413';
    if (answered && !resp.headers?.['X-Request-Id']) failures.push(`${name} ${status}: no X-Request-Id header`);
    for (const [type, media] of Object.entries(resp.content ?? {}))
      for (const [exName, ex] of Object.entries(media.examples ?? {}))
        if (ex.value && typeof ex.value === 'object' && 'code' in ex.value && String(ex.value.code) !== status)
          failures.push(`${name} ${status} ${type} "${exName}": code ${ex.value.code}`);
  }
}

if (failures.length) {
  for (const f of failures) console.error(f);
  console.error(`${failures.length} problems in ${file}`);
  process.exit(1);
}
console.log(`${file}: valid OpenAPI ${api.openapi}, ${operations(api).length} operations`);
