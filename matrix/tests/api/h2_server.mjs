// HTTP/2 over TLS on 127.0.0.1 for the HTTP client's tests. Prints its port; each answer tells the
// protocol version and how many connections the server has seen. Ends when its stdin closes.
import fs from 'node:fs';
import http2 from 'node:http2';

const [keyFile, certFile] = process.argv.slice(2);
let sessions = 0;
const server = http2.createSecureServer({
  key: fs.readFileSync(keyFile),
  cert: fs.readFileSync(certFile),
  allowHTTP1: true,
});
server.on('session', () => { sessions += 1; });
server.on('request', (req, res) => {
  setTimeout(() => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ version: req.httpVersion, sessions, path: req.url }));
  }, 20);
});
server.listen(0, '127.0.0.1', () => { process.stdout.write(`${server.address().port}\n`); });
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
