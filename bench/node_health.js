// A minimal Node.js HTTP server answering GET /health with the back end's JSON
// body, as the baseline of bench/load_health.sh. Listens on 127.0.0.1:$PORT.
'use strict';
const http = require('http');
const body = '{"code":0,"message":"ok","data":{"status":"running","version":"1.0.5"}}';
const port = Number(process.env.PORT || 18181);
http
  .createServer((req, res) => {
    if (req.method === 'GET' && req.url === '/health') {
      res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': body.length });
      res.end(body);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found');
    }
  })
  .listen(port, '127.0.0.1', () => console.log(`node baseline listening on ${port}`));
