// Signs and verifies tokens with the jsonwebtoken package, for the interoperability test.
//   node jwt_interop.js sign <secret> <alg> <payload-json>   prints the token
//   node jwt_interop.js verify <secret> <token>              prints the payload as JSON
'use strict';
const jwt = require('jsonwebtoken');

const [cmd, secret, ...rest] = process.argv.slice(2);
try {
  if (cmd === 'sign') {
    const [alg, payload] = rest;
    process.stdout.write(jwt.sign(JSON.parse(payload), secret, { algorithm: alg, noTimestamp: true }));
  } else if (cmd === 'verify') {
    const payload = jwt.verify(rest[0], secret, { algorithms: ['HS256'] });
    process.stdout.write(JSON.stringify(payload));
  } else {
    throw new Error('unknown command ' + cmd);
  }
} catch (e) {
  process.stdout.write('ERROR: ' + e.message);
  process.exitCode = 1;
}
