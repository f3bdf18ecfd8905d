// Drives a headless application with many socket clients at once, for a sanitizer build:
//   node scripts/sanitize/live_clients.mjs <velk-code> [seconds=60] [clients=32]
// Starts the application in a fresh home with the cloud address on a closed loopback port,
// then runs the clients side by side: editors that activate files of a small git repository,
// save them, change the language (a broadcast to all), ask the engine and an extension, and
// reconnect now and then; one extension answers its domain. Ends the application with
// SIGTERM and exits with its exit code (a sanitizer report makes it non-zero); the
// application's standard error is copied to ours.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [app, secondsArg = '60', clientsArg = '32'] = process.argv.slice(2);
if (!app) {
  console.error('usage: live_clients.mjs <velk-code> [seconds] [clients]');
  process.exit(2);
}
const seconds = Number(secondsArg);
const clients = Number(clientsArg);

const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-live-'));
const env = {
  ...process.env,
  HOME: home,
  XDG_CACHE_HOME: path.join(home, '.cache'),
  XDG_DATA_HOME: path.join(home, '.local/share'),
  XDG_CONFIG_HOME: path.join(home, '.config'),
  VELK_API_URL: 'http://127.0.0.1:9',
  SPDLOG_LEVEL: 'warn',
};
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;

// A repository with a remote origin, so activation registers a project and syncs it.
const repo = path.join(home, 'repo');
fs.mkdirSync(repo);
const git = (...args) =>
  execFileSync('git', args, {
    cwd: repo,
    env: { ...env, GIT_AUTHOR_DATE: '2024-01-01T00:00:00Z', GIT_COMMITTER_DATE: '2024-01-01T00:00:00Z' },
    stdio: 'ignore',
  });
git('init', '-q', '-b', 'main');
git('config', 'user.email', 'dev@example.invalid');
git('config', 'user.name', 'Dev');
git('remote', 'add', 'origin', 'https://example.invalid/team/repo.git');
const files = [];
for (let i = 0; i < 8; i++) {
  const f = path.join(repo, `file${i}.ts`);
  fs.writeFileSync(f, `export const v${i} = ${i};\n`);
  files.push(f);
}
git('add', '.');
git('commit', '-q', '-m', 'start');

const child = spawn(app, ['--headless'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
child.stderr.pipe(process.stderr);
const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));

const socketPath = path.join(home, '.velk-code', 'sockets', 'ostrel');

function connect() {
  return new Promise((resolve, reject) => {
    const s = net.createConnection(socketPath);
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

// One connection: lines in, replies matched by `_msgId`; broadcasts are passed by.
class Peer {
  constructor(socket) {
    this.socket = socket;
    this.buffer = '';
    this.waiting = new Map();
    this.nextLine = [];
    this.onRequest = null;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      this.buffer += chunk;
      let nl;
      while ((nl = this.buffer.indexOf('\n')) >= 0) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        this.deliver(line);
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      for (const [, w] of this.waiting) w.reject(new Error('connection closed'));
      this.waiting.clear();
    });
  }
  deliver(line) {
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      return;
    }
    if (this.nextLine.length) return this.nextLine.shift()(msg);
    if (this.onRequest) return this.onRequest(msg);
    const w = this.waiting.get(msg._msgId);
    if (w) {
      this.waiting.delete(msg._msgId);
      w.resolve(msg);
    }
  }
  send(obj) {
    this.socket.write(JSON.stringify(obj) + '\n');
  }
  line() {
    return new Promise((resolve) => this.nextLine.push(resolve));
  }
  request(obj, timeoutMs = 120000) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(obj._msgId);
        reject(new Error(`no reply to ${obj.domain}:${obj.action}`));
      }, timeoutMs);
      this.waiting.set(obj._msgId, {
        resolve: (m) => (clearTimeout(timer), resolve(m)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      this.send(obj);
    });
  }
  close() {
    this.socket.destroy();
  }
}

async function waitForSocket() {
  for (let i = 0; i < 1200; i++) {
    try {
      return await connect();
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('the application never opened its socket');
}

async function extension() {
  const peer = new Peer(await connect());
  const reply = peer.line();
  const manifest = {
    id: 'notes',
    name: 'Notes',
    version: '1.0.0',
    description: 'answers the notes domain',
    binary: { path: 'notes' },
    domains: { subscribe: ['notes'] },
    dependencies: [],
  };
  peer.send({
    domain: 'system',
    action: 'handshake',
    data: { clientType: 'extension', extensionId: 'notes', domains: ['notes'], manifest },
  });
  await reply;
  // Everything routed here is an editor's request of the extension's domain.
  peer.onRequest = (msg) => {
    if (msg.domain === 'notes')
      peer.send({ flow: 'res', domain: 'notes', action: msg.action, quv: msg.quv, _msgId: msg._msgId, data: { ok: true } });
  };
  return peer;
}

let msgId = 1;
const counts = { requests: 0, failures: 0 };

async function editor(n, until) {
  while (Date.now() < until) {
    const peer = new Peer(await connect());
    const hs = peer.line();
    peer.send({ domain: 'system', action: 'handshake', data: { clientType: n % 2 ? 'vscode' : 'cursor' } });
    const quv = (await hs).data.quv;
    // Each connection makes a few dozen requests, then the client reconnects.
    for (let i = 0; i < 40 && Date.now() < until; i++) {
      const file = files[(n + i) % files.length];
      const steps = [
        { domain: 'sync', action: 'status', data: {} },
        { domain: 'code', action: 'active-path', data: { fpath: file, quv } },
        { domain: 'code', action: 'file-saved', data: { fpath: file, doc: `export const x = ${i};\n`, quv } },
        { domain: 'repo', action: 'get-origin', data: { fpath: file, quv } },
        { domain: 'user', action: 'set-language', data: { language: i % 2 ? 'en' : 'de' } },
        { domain: 'recent', action: 'list', data: {} },
        { domain: 'intent', action: 'list', data: { quv } },
        { domain: 'notes', action: 'list', data: {} },
        { domain: 'system', action: 'ping' },
      ];
      const step = steps[(n + i) % steps.length];
      if (i % 9 === 4) fs.appendFileSync(file, `// ${n}.${i}\n`);
      try {
        await peer.request({ ...step, quv, _msgId: msgId++ });
        counts.requests++;
      } catch (e) {
        counts.failures++;
        console.error(`client ${n}: ${e.message}`);
        break;
      }
    }
    peer.close();
  }
}

let code = 1;
try {
  (await waitForSocket()).destroy();
  const ext = await extension();
  const until = Date.now() + seconds * 1000;
  await Promise.all(Array.from({ length: clients }, (_, n) => editor(n, until)));
  ext.close();
  console.error(`live_clients: ${counts.requests} replies, ${counts.failures} failures, ${clients} clients`);
  child.kill('SIGTERM');
  const end = await exited;
  code = end.code ?? 128;
  if (counts.failures > 0 && code === 0) code = 1;
} catch (e) {
  console.error(`live_clients: ${e.message}`);
  child.kill('SIGKILL');
  await exited;
} finally {
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(code);
