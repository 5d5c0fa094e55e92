// The reference engine on the same schema, query and data as
// graphql_main.cpp; prints "<queries per second> <answer bytes>".
// Usage: node reference_bench.js schema.graphql query.graphql [seconds]
'use strict';
const fs = require('fs');
const { graphqlSync, buildSchema } = require('graphql');

const [schemaFile, queryFile, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 3);
const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const source = fs.readFileSync(queryFile, 'utf8');

const packages = [];
for (let i = 0; i < 200; i++) {
  const versions = [];
  for (let j = 0; j < 10; j++) {
    const files = [];
    for (let k = 0; k < 5; k++) files.push({ name: `file-${k}.bin`, size: String(k * 100), sha256: `sha-${i}-${j}-${k}` });
    versions.push({ name: `${i}.${j}.0`, size: String(1024 * j), files });
  }
  packages.push({ name: `pkg-${i}`, description: `Package number ${i}`, versions });
}
const rootValue = { packages: () => packages };

const start = process.hrtime.bigint();
const until = start + BigInt(Math.round(seconds * 1e9));
let count = 0;
let bytes = 0;
while (process.hrtime.bigint() < until) {
  const text = JSON.stringify(graphqlSync({ schema, source, rootValue }));
  bytes = text.length;
  count++;
}
const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
console.log(`${(count / elapsed).toFixed(1)} ${bytes}`);
