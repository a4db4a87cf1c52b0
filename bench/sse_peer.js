// The reference of the event-stream benchmark: the same stream as the
// server's GET /api/workspaces/{id}/events (first message, filter, keep-alive
// comment) and the same trigger (POST /bench/publish?workspace_id=ID), on
// Node's built-in http (HTTP/1.1) and http2 (h2c, prior knowledge) modules.
// With WORKERS > 1 it runs as its users would run it, one process per CPU
// through node:cluster, a publish going to every worker through the primary.
//
//   H1_PORT=18090 H2_PORT=18091 WORKERS=4 node bench/sse_peer.js
'use strict';
const cluster = require('node:cluster');
const http = require('node:http');
const http2 = require('node:http2');

const H1_PORT = Number(process.env.H1_PORT || 18090);
const H2_PORT = Number(process.env.H2_PORT || 18091);
const WORKERS = Number(process.env.WORKERS || 1);
const KEEP_ALIVE_MS = 15000;

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS, PATCH',
  'access-control-allow-headers': 'Authorization, Content-Type, Accept, Origin, X-Requested-With, x-auth-token',
};
const EVENTS_PATH = /^\/api\/workspaces\/([^/]+)\/events$/;

const streams = new Set();

function passes(text, workspaceId) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return false;
  }
  const id = value !== null && typeof value === 'object' && !Array.isArray(value) ? value.workspace_id : undefined;
  return typeof id !== 'string' || id === '' || id === workspaceId || workspaceId === 'all';
}

function deliver(text) {
  for (const s of streams) {
    if (!passes(text, s.workspaceId)) continue;
    s.res.write('data: ' + text + '\n\n');
    s.timer.refresh();
  }
}

function publish(text) {
  if (WORKERS > 1) process.send({ publish: text });
  else deliver(text);
}

function handle(req, res) {
  const q = req.url.indexOf('?');
  const path = q < 0 ? req.url : req.url.slice(0, q);
  if (req.method === 'POST' && path === '/bench/publish') {
    const id = new URLSearchParams(q < 0 ? '' : req.url.slice(q + 1)).get('workspace_id') || '';
    publish(JSON.stringify({ timestamp: Date.now(), type: 'collections_updated', workspace_id: id }));
    res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' });
    res.end('ok');
    return;
  }
  const m = EVENTS_PATH.exec(path);
  if (!m || (req.method !== 'GET' && req.method !== 'HEAD')) {
    res.writeHead(404, CORS);
    res.end();
    return;
  }
  let workspaceId;
  try {
    workspaceId = decodeURIComponent(m[1]);
  } catch {
    res.writeHead(400, CORS);
    res.end();
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', ...CORS });
  if (req.method === 'HEAD') {
    res.end();
    return;
  }
  const s = { res, workspaceId, timer: null };
  s.timer = setTimeout(function keepAlive() {
    res.write(':\n\n');
    s.timer.refresh();
  }, KEEP_ALIVE_MS);
  res.write('data: ' + JSON.stringify({ message: 'connected', type: 'initial', workspace_id: workspaceId }) + '\n\n');
  streams.add(s);
  res.on('close', () => {
    clearTimeout(s.timer);
    streams.delete(s);
  });
}

function serve() {
  http.createServer(handle).listen(H1_PORT, '127.0.0.1');
  http2.createServer({ settings: { maxConcurrentStreams: 1000 } }, handle).listen(H2_PORT, '127.0.0.1');
  if (WORKERS > 1) process.on('message', (m) => m.publish && deliver(m.publish));
}

if (WORKERS > 1 && cluster.isPrimary) {
  for (let i = 0; i < WORKERS; i++) cluster.fork();
  cluster.on('message', (_worker, m) => {
    if (m.publish) for (const w of Object.values(cluster.workers)) w.send(m);
  });
  let listening = 0;
  cluster.on('listening', () => {
    if (++listening === 2 * WORKERS) console.log('listening');
  });
} else {
  serve();
  if (WORKERS <= 1) console.log('listening');
}
