// Prints what the URL implementation of Node (which follows the WHATWG URL standard) makes of each
// corpus entry, as one JSON array in corpus order.
'use strict';
const fs = require('fs');
const corpus = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = corpus.map(([input, base]) => {
  try {
    const u = base === undefined ? new URL(input) : new URL(input, base);
    return {
      href: u.href, origin: u.origin, protocol: u.protocol, username: u.username,
      password: u.password, hostname: u.hostname, port: u.port, pathname: u.pathname,
      search: u.search, hash: u.hash,
    };
  } catch (e) {
    return { failure: true };
  }
});
process.stdout.write(JSON.stringify(out));
