'use strict';
// The peer of the route benchmarks: what a team would write in Node.js for the
// same routes, one process per CPU (node:cluster) on a WAL-mode database file
// holding the same schema and rows, doing per request the route's statements,
// the token lookup included.
//
//   node server.js DB_FILE PORT PROCESSES STATEMENTS_DIR
//
// STATEMENTS_DIR holds the SQLite form of each route's statements as the
// server prints them (numbered parameters ?N, bound here as @pN). With
// PEER_H2C=1 it speaks cleartext HTTP/2 (prior knowledge) instead of HTTP/1.1.
const cluster = require('node:cluster');
const fs = require('node:fs');
const path = require('node:path');

const [dbFile, port, processes, statementsDir] = process.argv.slice(2);

if (cluster.isPrimary) {
  const Database = require('better-sqlite3');
  new Database(dbFile).pragma('journal_mode = WAL');
  let ready = 0;
  for (let i = 0; i < Number(processes); i++) {
    cluster.fork().on('message', (m) => {
      if (m === 'ready' && ++ready === Number(processes)) console.log(`listening on ${port}`);
    });
  }
} else {
  const Database = require('better-sqlite3');
  const db = new Database(dbFile);
  const sql = (name) => fs.readFileSync(path.join(statementsDir, name), 'utf8').trim().replace(/\?(\d+)/g, '@p$1');

  // The authentication layer of every token route: the token's user row.
  const userByToken = db.prepare('SELECT * FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1');
  const bearer = (req) => {
    const header = req.headers.authorization || '';
    return header.startsWith('Bearer ') ? header.slice(7).trim() : header.trim();
  };
  const signedIn = (req) => {
    const token = bearer(req);
    return token ? userByToken.get(token) : undefined;
  };
  const unauthorized = (reply) => reply.code(401).send({ error: 'Unauthorized' });

  const app = require('fastify')({ logger: false, http2: process.env.PEER_H2C === '1' });

  // One block per benchmarked route: its statements prepared once, then the
  // handler running them per request as the server's route does.

  // GET /api/auth/me: the token's user.
  app.get('/api/auth/me', async (req, reply) => {
    const user = signedIn(req);
    if (!user) return unauthorized(reply);
    return { id: user.id, email: user.email, first_name: user.first_name, token: bearer(req) };
  });

  // POST /api/auth/logout with a token not seen before: the server checks
  // the token (it is not in its session cache yet), reads its user, then
  // clears the token and the token's sessions.
  const tokenCheck = db.prepare('SELECT 1 FROM tbl_user_master WHERE token = ? AND is_active = 1 LIMIT 1');
  const clearToken = db.prepare('UPDATE tbl_user_master SET token = NULL WHERE token = ?');
  const dropSessions = db.prepare('DELETE FROM tbl_user_session WHERE token = ?');
  app.post('/api/auth/logout', async (req, reply) => {
    const token = bearer(req);
    if (!token || !tokenCheck.get(token) || !userByToken.get(token)) return unauthorized(reply);
    clearToken.run(token);
    dropSessions.run(token);
    return { message: 'Logged out successfully', status: true };
  });

  // GET /api/workspaces: the caller's visible workspaces without ws_dev
  // (served when its statement file is there).
  const visibleWorkspaces = fs.existsSync(path.join(statementsDir, 'workspace_list.sql'))
    ? db.prepare(sql('workspace_list.sql')) : undefined;
  const placeholderPattern = '%@placeholder.invalid';
  if (visibleWorkspaces) app.get('/api/workspaces', async (req, reply) => {
    const user = signedIn(req);
    if (!user) return unauthorized(reply);
    const rows = visibleWorkspaces.all({ p1: user.id, p2: user.email, p3: null, p4: placeholderPattern });
    return rows
      .filter((w) => w.id !== 'ws_dev')
      .map((w) => ({
        id: w.id, user_id: w.user_id, name: w.name, workspace_type: w.type, password: null,
        color_code: w.color_code, icons: w.icons, is_active: w.is_active !== 0,
      }));
  });

  // GET /api/environments?workspace_id=W and GET /api/environments/{id}/detail
  // (served when their statement files are there): the caller's access
  // condition values, then the statements.
  if (fs.existsSync(path.join(statementsDir, 'environment_list.sql'))) {
    const inWorkspace = db.prepare(sql('environment_list.sql'));
    const findEnvironment = db.prepare(sql('environment_find.sql'));
    const keyValuesOf = db.prepare(sql('environment_key_values.sql'));
    const condition = (user, p5) => ({ p1: user.id, p2: user.email, p3: null, p4: '%@placeholder.invalid', p5 });
    const environment = (e) => ({
      id: e.id, user_id: e.user_id, workspace_id: e.workspace_id, name: e.name, color_code: e.color_code,
      icons: e.icons,
    });
    const keyValue = (kv) => ({
      id: kv.id, user_id: kv.user_id, app_env_id: kv.app_env_id, key: kv.key, values: kv.values,
      description: kv.description, color_code: kv.color_code, icons: kv.icons, is_active: kv.is_active !== 0,
    });
    // Only the list by workspace is benchmarked.
    app.get('/api/environments', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return unauthorized(reply);
      const workspace = String(req.query.workspace_id || '').trim();
      return inWorkspace.all(condition(user, workspace)).map(environment);
    });
    app.get('/api/environments/:id/detail', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return unauthorized(reply);
      const found = findEnvironment.get(condition(user, req.params.id));
      if (!found) return reply.code(404).send({ error: 'NotFoundError' });
      return { ...environment(found), key_values: keyValuesOf.all(found.id).map(keyValue) };
    });
  }

  if (fs.existsSync(path.join(statementsDir, 'get_tab.sql'))) {
    // The saved-request routes (bench/tab_routes.sh), served when their
    // statement files are there: the statements the server prints, in the
    // order it runs them. The seed has no environment whose id is its name,
    // so the re-key never runs on either side.
    const crypto = require('node:crypto');
    const tabStatement = (name) => db.prepare(sql(`${name}.sql`));
    const getTab = tabStatement('get_tab');
    const listTabs = tabStatement('list_tabs_of_workspace');
    const insertOwner = tabStatement('insert_owner');
    const workspaceAccess = tabStatement('workspace_access');
    const insertWorkspace = tabStatement('insert_workspace');
    const findEnvironment = tabStatement('find_environment');
    const insertEnvironment = tabStatement('insert_environment');
    const upsertTabFields = tabStatement('upsert_tab_fields');
    const insertTab = tabStatement('insert_tab');
    const clearTombstone = tabStatement('clear_tombstone');
    const insertSyncLog = tabStatement('insert_sync_log');
    const seen = (user) => ({ p1: user.id, p2: user.email, p3: null, p4: placeholderPattern });
    const tabReply = (t) => ({
      id: t.id, app_env_id: t.app_env_id, folder_id: t.folder_id, name: t.name, method_name: t.method_name,
      tab_name: t.tab_name, payload: t.payload, headers: t.headers, authorization: t.authorization,
      color_code: t.color_code, icons: t.icons, protocol: t.protocol, body_type: t.body_type,
      is_active: t.is_active !== 0, created_at: t.created_at, workspace_id: t.workspace_id,
    });
    const hex = () => crypto.randomUUID().replace(/-/g, '');
    const writeTab = db.transaction((fields, workspace, id, environment) => {
      if (upsertTabFields.run(...fields, workspace, id).changes === 0)
        insertTab.run(id, environment, null, ...fields, 1, workspace);
    });

    app.get('/api/tabs/:id', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return reply.code(401).send({ error: 'Unauthorized' });
      const tab = getTab.get({ ...seen(user), p5: req.params.id });
      if (!tab) return reply.code(404).send({ error: 'Tab not found' });
      return tabReply(tab);
    });

    app.get('/api/tabs', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return reply.code(401).send({ error: 'Unauthorized' });
      if (req.query.env_id === undefined) return reply.code(400).send('Failed to deserialize query string');
      const workspace = (req.query.workspace_id || '').trim();
      return listTabs.all({ ...seen(user), p5: workspace }).map(tabReply);
    });

    app.post('/api/tabs', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return reply.code(401).send({ error: 'Unauthorized' });
      const b = req.body;
      insertOwner.run(user.id, `${user.id}@placeholder.invalid`);
      const workspace = (b.workspace_id || '').trim();
      const access = workspaceAccess.get({ ...seen(user), p5: workspace });
      if (!access || access.access < 1) return reply.code(403).send({ error: 'Forbidden' });
      insertWorkspace.run(workspace, user.id, 'dev');
      const key = (b.app_env_id || '').trim() || 'Dev';
      const found = findEnvironment.get({ p1: workspace, p2: access.access < 2 ? 1 : 0, p3: user.id, p4: key });
      const environment = found ? found.id : crypto.randomUUID();
      insertEnvironment.run(environment, user.id, workspace, key);
      const id = b.id ?? `tab_${hex()}`;
      const fields = [b.name, b.method_name, b.tab_name ?? null, b.payload ?? null, b.headers ?? null,
        b.authorization ?? null, b.color_code ?? null, b.icons ?? null, b.protocol ?? 'http', b.body_type ?? 'none'];
      writeTab.immediate(fields, workspace, id, environment);
      const saved = getTab.get({ ...seen(user), p5: id });
      clearTombstone.run(id);
      const row = tabReply(saved);
      insertSyncLog.run(`log_${hex()}`, saved.owner_id, null, 'CREATE', 'tab', id, saved.name,
        `Created request '${saved.name}' (${saved.method_name})`, null, JSON.stringify(row, null, 2));
      return row;
    });
  }

  // GET /api/workspaces/invites (served when its statement file is there):
  // the caller's pending invitations by id or lower-cased e-mail.
  if (fs.existsSync(path.join(statementsDir, 'invite_list.sql'))) {
    const myInvites = db.prepare(sql('invite_list.sql'));
    app.get('/api/workspaces/invites', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return unauthorized(reply);
      return myInvites.all({ p1: user.id, p2: user.email.trim().toLowerCase() }).map((i) => ({
        id: i.id, workspace_id: i.workspace_id, workspace_name: i.workspace_name, inviter_user_id: i.inviter_user_id,
        inviter_email: i.inviter_email, invitee_email: i.invitee_email, invitee_user_id: i.invitee_user_id,
        role: i.role, invite_code: i.invite_code, status: i.status, created_at: i.created_at,
        expires_at: i.expires_at,
      }));
    });
  }

  // GET /api/workspaces/{id}/members and /feature-flags (served when the
  // member list's statement file is there): the caller's access to the
  // workspace (a member at least), then, for members, the purge of the
  // workspace's invitations expired more than a day ago (when the read before
  // it finds one) and the list.
  if (fs.existsSync(path.join(statementsDir, 'member_list.sql'))) {
    const workspaceAccess = db.prepare(sql('workspace_access.sql'));
    const stale = db.prepare(sql('invite_stale.sql'));
    const purge = db.prepare(sql('invite_purge.sql'));
    const members = db.prepare(sql('member_list.sql'));
    const flags = db.prepare(sql('feature_flag_list.sql'));
    const isMember = (user, workspace) => {
      const found = workspaceAccess.get({ p1: user.id, p2: user.email, p3: null, p4: placeholderPattern, p5: workspace });
      return found !== undefined && found.access >= 2;
    };
    const notFound = (reply, id) => reply.code(404).send({ error: `Workspace not found with id or name: ${id}` });
    app.get('/api/workspaces/:id/members', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return unauthorized(reply);
      const id = req.params.id;
      if (!isMember(user, id)) return notFound(reply, id);
      const now = Math.floor(Date.now() / 1000);
      if (stale.get(id, now)) purge.run(id, now);
      return members.all({ p1: id }).map((m) => ({
        id: m.id, workspace_id: m.workspace_id, user_id: m.user_id, name: m.name, email: m.email, role: m.role,
        status: m.status, joined_at: m.joined_at, feature_overrides: m.feature_overrides,
      }));
    });
    app.get('/api/workspaces/:id/feature-flags', async (req, reply) => {
      const user = signedIn(req);
      if (!user) return unauthorized(reply);
      const id = req.params.id;
      if (!isMember(user, id)) return notFound(reply, id);
      return flags.all(id).map((f) => ({
        id: f.id, workspace_id: f.workspace_id, feature_key: f.feature_key, is_enabled: f.is_enabled !== 0,
        updated_at: f.updated_at,
      }));
    });
  }

  app.listen({ port: Number(port), host: '127.0.0.1' }).then(() => process.send('ready'));
}
