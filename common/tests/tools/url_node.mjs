// Prints, as one JSON array, how Node's built-in WHATWG URL parses each string
// of the JSON array in the file named by the first argument.
import { readFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = inputs.map((input) => {
  let url;
  try {
    url = new URL(input);
  } catch {
    return { ok: false };
  }
  // `search` and `hash` are "" for a bare "?" or "#"; the serialisation
  // keeps them, and "?" and "#" are escaped everywhere before the query.
  const href = url.href;
  const hash = href.indexOf('#');
  const query = href.indexOf('?');
  return {
    ok: true,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    path: url.pathname,
    hasQuery: query >= 0 && (hash < 0 || query < hash),
    hasFragment: hash >= 0,
  };
});
process.stdout.write(JSON.stringify(results));
