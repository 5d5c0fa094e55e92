// Answers the table of cases with the reference GraphQL engine, on the same
// schema, data and resolvers as the C++ test. Prints one JSON array.
'use strict';
const fs = require('fs');
const { graphql, buildSchema, defaultFieldResolver, getIntrospectionQuery } = require('graphql');

const [schemaFile, dataFile, casesFile] = process.argv.slice(2);
const schema = buildSchema(fs.readFileSync(schemaFile, 'utf8'));
const data = JSON.parse(fs.readFileSync(dataFile, 'utf8'));
const cases = JSON.parse(fs.readFileSync(casesFile, 'utf8'));

const byId = (id) => data.characters.find((c) => c.id === id) ?? null;
const resolvers = {
  'Query.hero': (src, args) => byId(args.id),
  'Query.characters': (src, args) =>
    data.characters.filter((c) => !args.episode || c.appearsIn.includes(args.episode)).slice(0, args.first),
  'Query.fail': () => { throw new Error('boom'); },
  'Query.failNonNull': () => { throw new Error('boom'); },
  'Query.echo': (src, args) => args.input,
  'Query.numbers': () => data.numbers,
  'Query.when': (src, args) => args.at,
  'Query.matrix': () => data.matrix,
  'Query.echoList': (src, args) =>
    (args.inputs || []).map((i, n) => ({ ...i, episode: i.episode ?? args.episodes[n % args.episodes.length] })),
  'Query.strictHeroes': () => data.characters,
  'Character.friends': (c) => c.friends.map(byId),
  'Character.failing': (c) => { throw new Error('bad ' + c.name); },
};
const fieldResolver = (src, args, ctx, info) => {
  const r = resolvers[info.parentType.name + '.' + info.fieldName];
  return r ? r(src, args) : defaultFieldResolver(src, args, ctx, info);
};

(async () => {
  const out = [];
  for (const c of cases) {
    const source = c.introspection
      ? getIntrospectionQuery({ descriptions: true, specifiedByUrl: true, directiveIsRepeatable: true,
                                schemaDescription: true, inputValueDeprecation: true })
      : c.query;
    const s = c.schema ? buildSchema(fs.readFileSync(c.schema, 'utf8')) : schema;
    const r = await graphql({ schema: s, source, variableValues: c.variables, operationName: c.operationName,
                              fieldResolver });
    out.push({ query: source, response: JSON.parse(JSON.stringify(r)) });
  }
  process.stdout.write(JSON.stringify(out));
})();
