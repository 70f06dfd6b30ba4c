#!/usr/bin/env node
// An independent KeePassXC-Browser client, written from the extension's protocol document
// (keepassxc-protocol.md) with TweetNaCl, as the extension itself is. It starts Tessarn's browser
// protocol server (the real core on a vault that kdbxweb wrote) and tessarn-browser-host, speaks
// native messaging to the host, answers the user's questions on the server's control lines, and
// checks every action (passkeys verified by @simplewebauthn/server), what a wrong key, a replayed nonce, an unassociated client and a locked
// vault get, and what lands in the vault (read back with kdbxweb and keepassxc-cli).
//   node keepassxc_browser_client.js SERVER HOST
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const nacl = require('tweetnacl');
const kdbxweb = require('kdbxweb');
const { argon2d, argon2id } = require('hash-wasm');

kdbxweb.CryptoEngine.setArgon2Impl(
    async (password, salt, memory, iterations, length, parallelism, type) => {
        const fn = type === kdbxweb.CryptoEngine.Argon2TypeArgon2d ? argon2d : argon2id;
        const out = await fn({
            password: new Uint8Array(password), salt: new Uint8Array(salt), memorySize: memory,
            iterations, hashLength: length, parallelism, outputType: 'binary',
        });
        return out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength);
    });

const [serverBin, hostBin] = process.argv.slice(2);
const PASSWORD = 'browser test password';
const OTP_SECRET = 'JBSWY3DPEHPK3PXP';
const TIMEOUT = 20000;

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);

// The nonce plus one, little-endian (the document: "incremented").
function incremented(nonce) {
    const out = Uint8Array.from(nonce);
    let carry = 1;
    for (let i = 0; i < out.length; ++i) {
        carry += out[i];
        out[i] = carry & 0xff;
        carry >>= 8;
    }
    return out;
}

// RFC 6238 codes (SHA-1, 6 digits, 30 s) for the steps around now.
function totpCodes(secret) {
    const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
    let bits = '';
    for (const c of secret) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
    const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
    const step = Math.floor(Date.now() / 1000 / 30);
    return [step - 1, step, step + 1].map((s) => {
        const counter = Buffer.alloc(8);
        counter.writeBigUInt64BE(BigInt(s));
        const mac = crypto.createHmac('sha1', key).update(counter).digest();
        const offset = mac[mac.length - 1] & 0xf;
        const code = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
        return String(code).padStart(6, '0');
    });
}

// ---- The vault, as another client (kdbxweb) writes it ----

async function makeVault(file) {
    const db = kdbxweb.Kdbx.create(new kdbxweb.Credentials(
        kdbxweb.ProtectedValue.fromString(PASSWORD)), 'Browser vault');
    db.setKdf(kdbxweb.Consts.KdfId.Argon2id);
    const T = kdbxweb.VarDictionary.ValueType;
    db.header.kdfParameters.set('I', T.UInt64, kdbxweb.Int64.from(1));
    db.header.kdfParameters.set('M', T.UInt64, kdbxweb.Int64.from(1024 * 1024));
    const root = db.getDefaultGroup();
    const add = (group, title, user, password, url, otp) => {
        const e = db.createEntry(group);
        e.fields.set('Title', title);
        e.fields.set('UserName', user);
        e.fields.set('Password', kdbxweb.ProtectedValue.fromString(password));
        e.fields.set('URL', url);
        if (otp) e.fields.set('otp', kdbxweb.ProtectedValue.fromString(otp));
        return e;
    };
    add(root, 'Example', 'alice', 'alice-secret', 'https://example.com/login',
        `otpauth://totp/Example:alice?secret=${OTP_SECRET}&issuer=Example`);
    const work = db.createGroup(root, 'Work');
    add(work, 'Example staff', 'bob', 'bob-secret', 'https://staff.example.com');
    db.createGroup(work, 'Projects');
    add(root, 'Other site', 'carol', 'carol-secret', 'https://other.org');
    add(root, 'Always site', 'dave', 'dave-secret', 'https://always.test');
    const binned = add(root, 'Old example', 'mallory', 'binned-secret', 'https://example.com');
    db.remove(binned);  // into the Recycle Bin
    fs.writeFileSync(file, Buffer.from(await db.save()));
    return db.getDefaultGroup().uuid;
}

async function loadVault(file) {
    const data = fs.readFileSync(file);
    return kdbxweb.Kdbx.load(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength),
        new kdbxweb.Credentials(kdbxweb.ProtectedValue.fromString(PASSWORD)));
}

function liveEntries(db) {
    const bin = db.meta.recycleBinUuid && db.meta.recycleBinUuid.id;
    const out = [];
    const walk = (g) => {
        if (bin && g.uuid.id === bin) return;
        out.push(...g.entries);
        g.groups.forEach(walk);
    };
    walk(db.getDefaultGroup());
    return out;
}

const field = (e, name) => {
    const v = e.fields.get(name);
    return v instanceof kdbxweb.ProtectedValue ? v.getText() : v;
};

// ---- Processes ----

class Lines {
    constructor(stream, name) {
        this.name = name;
        this.lines = [];
        this.waiters = [];
        let rest = '';
        stream.on('data', (chunk) => {
            rest += chunk.toString();
            let i;
            while ((i = rest.indexOf('\n')) >= 0) {
                this.lines.push(rest.slice(0, i));
                rest = rest.slice(i + 1);
                this.wake();
            }
        });
    }
    wake() {
        for (const w of [...this.waiters]) {
            const i = this.lines.findIndex((l) => l.startsWith(w.prefix));
            if (i < 0) continue;
            const [line] = this.lines.splice(i, 1);
            this.waiters.splice(this.waiters.indexOf(w), 1);
            clearTimeout(w.timer);
            w.resolve(line.slice(w.prefix.length).trim());
        }
    }
    next(prefix) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`${this.name}: no "${prefix}" line`)),
                TIMEOUT);
            this.waiters.push({ prefix, resolve, timer });
            this.wake();
        });
    }
    none(prefix) {
        assert.equal(this.lines.find((l) => l.startsWith(prefix)), undefined,
            `${this.name}: unexpected "${prefix}"`);
    }
}

// tessarn-browser-host as a browser drives it: native messaging frames on stdin and stdout.
class Host {
    constructor(env, bin = hostBin) {
        this.proc = spawn(bin, ['chrome-extension://test/'], { env, stdio: ['pipe', 'pipe', 'inherit'] });
        this.frames = [];
        this.signals = [];
        this.waiters = [];
        let buffer = Buffer.alloc(0);
        this.proc.stdout.on('data', (chunk) => {
            buffer = Buffer.concat([buffer, chunk]);
            while (buffer.length >= 4) {
                const length = buffer.readUInt32LE(0);
                if (buffer.length < 4 + length) break;
                const message = JSON.parse(buffer.subarray(4, 4 + length).toString());
                buffer = buffer.subarray(4 + length);
                if (message.action === 'database-locked' || message.action === 'database-unlocked') {
                    this.signals.push(message.action);
                } else {
                    this.frames.push(message);
                }
                this.wake();
            }
        });
    }
    // Replies may come in another order than the requests (one may wait for the user): a reply
    // goes to the request whose nonce it answers, an error without a nonce to the oldest request of
    // its action, as the extension matches them.
    wake() {
        for (let i = 0; i < this.frames.length;) {
            const f = this.frames[i];
            const w = this.waiters.find((x) => (f.nonce ? x.nonce === f.nonce : x.action === f.action)) ||
                this.waiters.find((x) => !x.action);
            if (!w) {
                ++i;
                continue;
            }
            this.frames.splice(i, 1);
            this.waiters.splice(this.waiters.indexOf(w), 1);
            clearTimeout(w.timer);
            w.resolve(f);
        }
    }
    send(message) {
        const json = Buffer.from(JSON.stringify(message));
        const header = Buffer.alloc(4);
        header.writeUInt32LE(json.length, 0);
        this.proc.stdin.write(Buffer.concat([header, json]));
    }
    reply(request = {}) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error('host: no reply')), TIMEOUT);
            const nonce = request.nonce ? b64(incremented(unb64(request.nonce))) : undefined;
            this.waiters.push({ resolve, timer, nonce, action: request.action });
            this.wake();
        });
    }
    async call(message) {
        this.send(message);
        return this.reply(message);
    }
    async signal(name) {
        const until = Date.now() + TIMEOUT;
        while (!this.signals.includes(name)) {
            if (Date.now() > until) throw new Error(`host: no ${name} signal`);
            await new Promise((r) => setTimeout(r, 20));
        }
        this.signals.splice(this.signals.indexOf(name), 1);
    }
    close() {
        this.proc.stdin.end();
        return new Promise((r) => this.proc.on('exit', r));
    }
}

// One browser session: its key pair and client id, as the extension keeps them.
class Client {
    constructor(host) {
        this.host = host;
        this.keys = nacl.box.keyPair();
        this.clientID = b64(nacl.randomBytes(24));
    }
    async changePublicKeys() {
        const nonce = nacl.randomBytes(24);
        const reply = await this.host.call({
            action: 'change-public-keys', publicKey: b64(this.keys.publicKey), nonce: b64(nonce),
            clientID: this.clientID,
        });
        assert.equal(reply.success, 'true', JSON.stringify(reply));
        assert.equal(reply.nonce, b64(incremented(nonce)));
        this.serverKey = unb64(reply.publicKey);
        assert.equal(this.serverKey.length, 32);
        return reply;
    }
    // The request the extension sends: the message sealed with a fresh nonce.
    request(action, message, options = {}) {
        const nonce = options.nonce || nacl.randomBytes(24);
        const secret = options.secretKey || this.keys.secretKey;
        const box = nacl.box(utf8(JSON.stringify({ action, ...message })), nonce, this.serverKey,
            secret);
        const request = { action, message: b64(box), nonce: b64(nonce), clientID: this.clientID };
        if (options.triggerUnlock) request.triggerUnlock = 'true';
        if (options.requestID) request.requestID = options.requestID;
        return request;
    }
    // The reply opened and checked as the extension checks it, or the plain error reply.
    open(request, reply) {
        if (!reply.message) return reply;
        const expected = incremented(unb64(request.nonce));
        assert.equal(reply.nonce, b64(expected));
        const plain = nacl.box.open(unb64(reply.message), expected, this.serverKey,
            this.keys.secretKey);
        assert.ok(plain, 'the reply does not open with our keys');
        const inner = JSON.parse(Buffer.from(plain).toString());
        assert.equal(inner.nonce, b64(expected));
        return inner;
    }
    async send(action, message = {}, options = {}) {
        const request = this.request(action, message, options);
        const reply = await this.host.call(request);
        return { request, reply, inner: this.open(request, reply) };
    }
    async call(action, message = {}, options = {}) {
        return (await this.send(action, message, options)).inner;
    }
}

const expectError = (reply, code) =>
    assert.equal(String(reply.errorCode), String(code), JSON.stringify(reply));

// ---- The checks ----

async function main() {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessarn-browser-'));
    const runtime = path.join(tmp, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const data = path.join(tmp, 'data');
    const vaultFile = path.join(tmp, 'vault.kdbx');
    const rootUuid = await makeVault(vaultFile);
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    const env = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: home };
    delete env.XDG_CONFIG_HOME;
    const manifests = [
        [path.join(home, '.config/chromium/NativeMessagingHosts'), 'allowed_origins',
            'chrome-extension://oboonakemofpalcgghocfoadofidjkkk/'],
        [path.join(home, '.config/google-chrome/NativeMessagingHosts'), 'allowed_origins',
            'chrome-extension://oboonakemofpalcgghocfoadofidjkkk/'],
        [path.join(home, '.mozilla/native-messaging-hosts'), 'allowed_extensions',
            'keepassxc-browser@keepassxc.org'],
    ].map(([dir, key, id]) => [path.join(dir, 'org.keepassxc.keepassxc_browser.json'), key, id]);
    const local = path.join(data, 'tessarn_persisted.kdbx');

    const server = spawn(serverBin, ['--vault', vaultFile, '--password', PASSWORD, '--data', data,
        '--host', hostBin],
        { env, stdio: ['pipe', 'pipe', 'inherit'] });
    server.stdin.on('error', () => {});
    const control = new Lines(server.stdout, 'server');
    const tell = (line) => server.stdin.write(line + '\n');
    let failed = false;
    try {
        const socket = await control.next('READY');
        await control.next('UNLOCKED');
        const folder = fs.statSync(path.dirname(socket));
        assert.equal(folder.mode & 0o777, 0o700, 'the socket folder is private');

        // Turned on, the browsers' manifests name the host and the extension's published ids.
        for (const [file, key, id] of manifests) {
            const m = JSON.parse(fs.readFileSync(file));
            assert.equal(m.name, 'org.keepassxc.keepassxc_browser');
            assert.equal(m.type, 'stdio');
            assert.equal(m.path, path.resolve(hostBin));
            assert.ok(m[key].includes(id), file);
        }

        const host = new Host(env);
        const a = new Client(host);

        // Nothing but the key exchange before the key exchange.
        expectError(await host.call({ action: 'get-databasehash', message: 'AAAA',
            nonce: b64(nacl.randomBytes(24)), clientID: a.clientID }), 3);
        const keys = await a.changePublicKeys();
        assert.ok(keys.version);

        // The database hash: SHA-256 of the root group's id in hex, as KeePassXC gives it.
        const hashReply = await a.call('get-databasehash');
        assert.equal(hashReply.success, 'true');
        const rootHex = Buffer.from(rootUuid.bytes).toString('hex');
        const hash = crypto.createHash('sha256').update(rootHex).digest('hex');
        assert.equal(hashReply.hash, hash);

        // Unassociated: nothing else is answered.
        for (const [action, message] of [
            ['get-logins', { url: 'https://example.com/', keys: [] }],
            ['generate-password', {}],
            ['get-totp', { uuid: '00000000000000000000000000000000' }],
            ['set-login', { url: 'https://example.com/', login: 'x', password: 'y' }],
            ['lock-database', {}],
            ['passkeys-get', { publicKey: { challenge: 'AAAAAAAAAAAAAAAAAAAAAA' }, origin: 'https://example.com', keys: [] }],
            ['get-database-groups', {}],
            ['create-new-group', { groupName: 'Intruder' }],
            ['request-autotype', { search: 'example.com' }],
        ]) {
            expectError((await a.send(action, message)).reply, 8);
        }
        expectError((await a.send('test-associate', { id: 'made up', key: b64(nacl.randomBytes(32)) })).reply, 8);
        control.none('LOCKED');

        // Associate: the user denies, then allows under a name.
        const idKeys = nacl.box.keyPair();
        const associateMessage = { key: b64(a.keys.publicKey), idKey: b64(idKeys.publicKey) };
        const denied = a.send('associate', associateMessage, { triggerUnlock: true });
        assert.deepEqual(JSON.parse(await control.next('ASK-ASSOCIATE')), []);
        tell('associate-deny');
        expectError((await denied).reply, 6);
        // A key that is not this session's is refused without asking.
        expectError((await a.send('associate', { ...associateMessage, key: b64(idKeys.publicKey) })).reply, 8);
        const allowed = a.call('associate', associateMessage);
        await control.next('ASK-ASSOCIATE');
        tell('associate Test browser');
        const association = await allowed;
        assert.equal(association.success, 'true');
        assert.equal(association.id, 'Test browser');
        assert.equal(association.hash, hash);
        const id = { id: association.id, key: b64(idKeys.publicKey) };

        // Stored in the vault's custom data as KeePassXC keeps it, and saved.
        const saved = await loadVault(local);
        assert.equal(saved.meta.customData.get('KPXC_BROWSER_Test browser').value, id.key);

        const tested = await a.call('test-associate', id);
        assert.equal(tested.success, 'true');
        assert.equal(tested.id, id.id);

        // get-logins: asked once per site; best match first; the Recycle Bin never offered.
        const first = a.call('get-logins', { url: 'https://example.com/login', keys: [id] });
        const question = JSON.parse(await control.next('ASK-ACCESS'));
        assert.equal(question.name, 'Test browser');
        assert.equal(question.host, 'example.com');
        assert.deepEqual(question.titles.sort(), ['Example', 'Example staff']);
        tell('access once');
        const logins = await first;
        assert.equal(logins.success, 'true');
        assert.equal(logins.count, '2');
        assert.deepEqual(logins.entries.map((e) => [e.login, e.password]),
            [['alice', 'alice-secret'], ['bob', 'bob-secret']]);
        assert.ok(totpCodes(OTP_SECRET).includes(logins.entries[0].totp));
        assert.match(logins.entries[0].uuid, /^[0-9a-f]{32}$/);
        const again = await a.call('get-logins', { url: 'https://example.com/other', keys: [id] });
        assert.equal(again.count, '2');
        control.none('ASK-ACCESS');

        // Denied for a site: no logins, and not asked again on this connection.
        const other = a.send('get-logins', { url: 'https://other.org/', keys: [id] });
        await control.next('ASK-ACCESS');
        // While the question waits for the user, the browser's other messages are answered (the
        // extension gives up on a database hash after half a second).
        assert.equal((await a.call('get-databasehash')).hash, hash);
        tell('access deny');
        expectError((await other).reply, 15);
        expectError((await a.send('get-logins', { url: 'https://other.org/', keys: [id] })).reply, 15);
        control.none('ASK-ACCESS');
        expectError((await a.send('get-logins', { url: 'https://nothing.invalid/', keys: [id] })).reply, 15);
        expectError((await a.send('get-logins', { url: '', keys: [id] })).reply, 14);

        // Allowed always: remembered for this browser beyond the connection.
        const always = a.call('get-logins', { url: 'https://always.test/', keys: [id] });
        await control.next('ASK-ACCESS');
        tell('access always');
        assert.equal((await always).entries[0].login, 'dave');
        const settings = JSON.parse(fs.readFileSync(path.join(data, 'browser.json')));
        assert.deepEqual(settings.allowed['Test browser'], ['always.test']);

        // get-totp: the code of an entry handed out here; any other id is refused.
        const totp = await a.call('get-totp', { uuid: logins.entries[0].uuid });
        assert.ok(totpCodes(OTP_SECRET).includes(totp.totp));
        const bob = liveEntries(saved).find((e) => field(e, 'UserName') === 'carol');
        expectError((await a.send('get-totp', { uuid: Buffer.from(bob.uuid.bytes).toString('hex') })).reply, 18);

        // generate-password: the generator's defaults; the request id comes back.
        const generated = await a.send('generate-password', { requestID: 'abcd1234' }, { requestID: 'abcd1234' });
        assert.equal(generated.reply.requestID, 'abcd1234');
        assert.equal(generated.inner.password.length, 20);

        // set-login, new: an entry for the site, without the query; keepassxc-cli reads it.
        const created = await a.call('set-login', {
            url: 'https://new.example.net/signup?token=secret#x', submitUrl: 'https://new.example.net/',
            id: id.id, login: 'erin', password: 'erin-secret',
        });
        assert.equal(created.success, 'true');
        const shown = execFileSync('keepassxc-cli', ['show', '-q', '-a', 'UserName', '-a', 'Password',
            '-a', 'URL', local, 'new.example.net'], { input: PASSWORD + '\n' }).toString();
        assert.deepEqual(shown.trim().split('\n'), ['erin', 'erin-secret', 'https://new.example.net/signup']);

        // set-login, changed: the entry handed out keeps its title and gains a history version.
        const changed = await a.call('set-login', {
            url: 'https://example.com/login', id: id.id, login: 'alice',
            password: 'alice-new', uuid: logins.entries[0].uuid,
        });
        assert.equal(changed.success, 'true');
        const afterChange = await loadVault(local);
        const alice = liveEntries(afterChange).find((e) => field(e, 'UserName') === 'alice');
        assert.equal(field(alice, 'Password'), 'alice-new');
        assert.equal(field(alice, 'Title'), 'Example');
        assert.ok(field(alice, 'otp'), 'the one-time code stays');
        assert.equal(field(alice.history[alice.history.length - 1], 'Password'), 'alice-secret');
        // Not an entry handed out: refused, nothing written.
        expectError((await a.send('set-login', { url: 'https://other.org/', login: 'carol',
            password: 'stolen', uuid: Buffer.from(bob.uuid.bytes).toString('hex') })).reply, 18);

        // ---- Groups: the tree without the Recycle Bin; a path made under the root, reusing the
        // groups there; a login filed in the group the browser chose ----
        const shape = (g) => ({ name: g.name, children: g.children.map(shape) });
        const treeReply = await a.call('get-database-groups');
        assert.equal(treeReply.success, 'true');
        // As KeePassXC nests it (the extension reads response.groups.groups).
        assert.deepEqual(treeReply.groups.groups.map(shape), [{ name: 'Browser vault', children: [
            { name: 'Work', children: [{ name: 'Projects', children: [] }] }] }]);
        assert.equal(treeReply.groups.groups[0].uuid, rootHex);
        const hexOf = (g) => Buffer.from(g.uuid.bytes).toString('hex');
        const workBefore = (await loadVault(local)).getDefaultGroup().groups.find((g) => g.name === 'Work');
        assert.equal(treeReply.groups.groups[0].children[0].uuid, hexOf(workBefore));

        const madeGroup = await a.call('create-new-group', { groupName: 'Work/Banks/EU' });
        assert.equal(madeGroup.success, 'true');
        assert.equal(madeGroup.name, 'EU');
        assert.match(madeGroup.uuid, /^[0-9a-f]{32}$/);
        // The same path however written: the same group, nothing made twice.
        assert.equal((await a.call('create-new-group', { groupName: '/Work//Banks/EU/' })).uuid, madeGroup.uuid);
        const banks = await a.call('create-new-group', { groupName: 'Work/Banks' });
        assert.equal(banks.name, 'Banks');
        for (const groupName of ['', '///']) {
            expectError((await a.send('create-new-group', { groupName })).reply, 16);
        }
        const grown = (await a.call('get-database-groups')).groups.groups[0];
        assert.deepEqual(shape(grown), { name: 'Browser vault', children: [{ name: 'Work', children: [
            { name: 'Projects', children: [] },
            { name: 'Banks', children: [{ name: 'EU', children: [] }] }] }] });
        assert.equal(grown.children[0].uuid, hexOf(workBefore));
        assert.equal(grown.children[0].children[1].uuid, banks.uuid);
        assert.equal(grown.children[0].children[1].children[0].uuid, madeGroup.uuid);

        // A login saved into the chosen group (as the extension sends it); keepassxc-cli lists it
        // there and sees the new groups.
        const filed = await a.call('set-login', { url: 'https://bank.example.org/login', id: id.id,
            login: 'frank', password: 'frank-secret', group: 'EU', groupUuid: madeGroup.uuid });
        assert.equal(filed.success, 'true');
        const cli = (...args) => execFileSync('keepassxc-cli', args, { input: PASSWORD + '\n' }).toString();
        assert.deepEqual(cli('ls', '-q', local, 'Work/Banks/EU').trim().split('\n'), ['bank.example.org']);
        assert.deepEqual(cli('ls', '-q', local, 'Work').trim().split('\n').sort(),
            ['Banks/', 'Example staff', 'Projects/']);
        assert.deepEqual(cli('show', '-q', '-a', 'UserName', local, 'Work/Banks/EU/bank.example.org').trim(), 'frank');
        // A group that is gone or in the Recycle Bin: the login is still saved, where logins go.
        const afterFiling = await loadVault(local);
        const binUuid = Buffer.from(afterFiling.meta.recycleBinUuid.bytes).toString('hex');
        for (const [user, groupUuid] of [['gina', binUuid], ['hank', '0123456789abcdef0123456789abcdef']]) {
            const saved = await a.call('set-login', { url: 'https://elsewhere.example.org/', id: id.id,
                login: user, password: 'pw', group: 'x', groupUuid });
            assert.equal(saved.success, 'true');
        }
        const rootTitles = (await loadVault(local)).getDefaultGroup().entries.map((e) => field(e, 'UserName'));
        assert.ok(rootTitles.includes('gina') && rootTitles.includes('hank'), rootTitles.join());

        // ---- Passkeys: registered and used on a page, checked by @simplewebauthn/server ----
        const webauthn = await import('@simplewebauthn/server');
        const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
        const origin = 'https://example.com';
        const userHandle = b64url(utf8('alice-handle'));
        const creation = (challenge, extra = {}) => ({
            rp: { name: 'Example', id: 'example.com' },
            user: { id: userHandle, name: 'alice', displayName: 'Alice' },
            challenge, pubKeyCredParams: [{ type: 'public-key', alg: -7 }, { type: 'public-key', alg: -257 }],
            attestation: 'none', excludeCredentials: [],
            authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
            timeout: 30000, ...extra,
        });
        const passkeyError = (inner, code) => {
            assert.equal(inner.success, 'true', JSON.stringify(inner));
            assert.equal(inner.response.errorCode, code, JSON.stringify(inner));
        };
        const challenge1 = b64url(nacl.randomBytes(32));
        // The user cancels in the window: nothing is made.
        const cancelled = a.call('passkeys-register', { publicKey: creation(challenge1), origin, keys: [id] });
        const askedCreate = JSON.parse(await control.next('ASK-PASSKEY'));
        assert.deepEqual(askedCreate, { registering: true, name: 'Test browser', rp: 'example.com', accounts: ['alice'] });
        tell('passkey-cancel');
        passkeyError(await cancelled, 22);
        // Confirmed: a registration the relying party's server library accepts.
        const registering = a.call('passkeys-register', { publicKey: creation(challenge1, { extensions: { credProps: true } }), origin, keys: [id] });
        await control.next('ASK-PASSKEY');
        tell('passkey 0');
        const registered = (await registering).response;
        assert.equal(registered.type, 'public-key');
        assert.equal(registered.authenticatorAttachment, 'platform');
        assert.deepEqual(registered.response.clientExtensionResults, { credProps: { rk: true } });
        const registration = await webauthn.verifyRegistrationResponse({
            response: { id: registered.id, rawId: registered.rawId, type: 'public-key', clientExtensionResults: {},
                response: { clientDataJSON: registered.response.clientDataJSON,
                    attestationObject: registered.response.attestationObject, transports: ['internal'] } },
            expectedChallenge: challenge1, expectedOrigin: origin, expectedRPID: 'example.com',
            requireUserVerification: true,
        });
        assert.ok(registration.verified);
        assert.equal(registration.registrationInfo.credential.id, registered.id);
        assert.equal(registration.registrationInfo.fmt, 'none');
        // Saved on alice's login (her earlier version in the history), as KeePassXC's passkey fields.
        const withPasskey = liveEntries(await loadVault(local)).find((e) => field(e, 'KPEX_PASSKEY_CREDENTIAL_ID'));
        assert.equal(field(withPasskey, 'UserName'), 'alice');
        assert.equal(field(withPasskey, 'Title'), 'Example');
        assert.equal(field(withPasskey, 'KPEX_PASSKEY_RELYING_PARTY'), 'example.com');
        assert.equal(field(withPasskey, 'KPEX_PASSKEY_CREDENTIAL_ID'), registered.id);
        assert.equal(field(withPasskey, 'KPEX_PASSKEY_USER_HANDLE'), userHandle);
        assert.match(field(withPasskey, 'KPEX_PASSKEY_PRIVATE_KEY_PEM'), /^-----BEGIN PRIVATE KEY-----/);
        assert.ok(withPasskey.fields.get('KPEX_PASSKEY_PRIVATE_KEY_PEM') instanceof kdbxweb.ProtectedValue);
        assert.ok(!field(withPasskey.history[withPasskey.history.length - 1], 'KPEX_PASSKEY_CREDENTIAL_ID'));
        // keepassxc-cli reads the same passkey.
        const cliPasskey = execFileSync('keepassxc-cli', ['show', '-q', '-a', 'KPEX_PASSKEY_RELYING_PARTY',
            '-a', 'KPEX_PASSKEY_USERNAME', local, 'Example'], { input: PASSWORD + '\n' }).toString();
        assert.deepEqual(cliPasskey.trim().split('\n'), ['example.com', 'alice']);

        // Refused without asking: a credential the site excludes, no ES256, a page of another site,
        // a page that is not https, a short challenge, no user id.
        for (const [message, code] of [
            [{ publicKey: creation(b64url(nacl.randomBytes(32)), { excludeCredentials: [{ id: registered.id, type: 'public-key' }] }), origin }, 21],
            [{ publicKey: creation(b64url(nacl.randomBytes(32)), { pubKeyCredParams: [{ type: 'public-key', alg: -257 }] }), origin }, 29],
            [{ publicKey: creation(b64url(nacl.randomBytes(32))), origin: 'https://example.org' }, 28],
            [{ publicKey: creation(b64url(nacl.randomBytes(32))), origin: 'https://example.com.evil.net' }, 28],
            [{ publicKey: creation(b64url(nacl.randomBytes(32))), origin: 'http://example.com' }, 26],
            [{ publicKey: { ...creation(b64url(nacl.randomBytes(32))), rp: { name: 'x', id: 'com' } }, origin }, 27],
            [{ publicKey: creation(b64url(nacl.randomBytes(8))), origin }, 32],
            [{ publicKey: { ...creation(b64url(nacl.randomBytes(32))), user: { name: 'x' } }, origin }, 33],
            [{ origin }, 24],
        ]) {
            passkeyError(await a.call('passkeys-register', { ...message, keys: [id] }), code);
        }

        // Sign in: the assertion verifies against the registered public key.
        const request = (challenge, extra = {}) => ({ challenge, rpId: 'example.com',
            allowCredentials: [{ id: registered.id, type: 'public-key', transports: ['internal'] }],
            userVerification: 'required', timeout: 30000, ...extra });
        const challenge2 = b64url(nacl.randomBytes(32));
        const signing = a.call('passkeys-get', { publicKey: request(challenge2), origin: 'https://login.example.com', keys: [id] });
        assert.deepEqual(JSON.parse(await control.next('ASK-PASSKEY')),
            { registering: false, name: 'Test browser', rp: 'example.com', accounts: ['alice'] });
        tell('passkey 0');
        const asserted = (await signing).response;
        assert.equal(asserted.id, registered.id);
        assert.equal(asserted.response.userHandle, userHandle);
        const authentication = await webauthn.verifyAuthenticationResponse({
            response: { id: asserted.id, rawId: asserted.rawId, type: 'public-key', clientExtensionResults: {},
                response: asserted.response },
            expectedChallenge: challenge2, expectedOrigin: 'https://login.example.com', expectedRPID: 'example.com',
            credential: registration.registrationInfo.credential, requireUserVerification: true,
        });
        assert.ok(authentication.verified);
        // The same answer for another challenge is no answer: the server refuses it.
        await assert.rejects(webauthn.verifyAuthenticationResponse({
            response: { id: asserted.id, rawId: asserted.rawId, type: 'public-key', clientExtensionResults: {},
                response: asserted.response },
            expectedChallenge: b64url(nacl.randomBytes(32)), expectedOrigin: 'https://login.example.com',
            expectedRPID: 'example.com', credential: registration.registrationInfo.credential,
        }));
        // Cancelled in the window: nothing is signed.
        const cancelledGet = a.call('passkeys-get', { publicKey: request(b64url(nacl.randomBytes(32)), { allowCredentials: [] }), origin, keys: [id] });
        await control.next('ASK-PASSKEY');
        tell('passkey-cancel');
        passkeyError(await cancelledGet, 22);
        // An unknown credential, another site's page or relying party: refused without asking.
        for (const [message, code] of [
            [{ publicKey: request(b64url(nacl.randomBytes(32)), { allowCredentials: [{ id: b64url(nacl.randomBytes(16)), type: 'public-key' }] }), origin }, 15],
            [{ publicKey: request(b64url(nacl.randomBytes(32)), { rpId: 'other.org', allowCredentials: [] }), origin: 'https://other.org' }, 15],
            [{ publicKey: request(b64url(nacl.randomBytes(32))), origin: 'https://example.org' }, 28],
            [{ publicKey: request(b64url(nacl.randomBytes(32))), origin: 'https://notexample.com' }, 28],
            [{ publicKey: request(b64url(nacl.randomBytes(32)), { rpId: '127.0.0.1' }), origin: 'https://127.0.0.1' }, 27],
        ]) {
            passkeyError(await a.call('passkeys-get', { ...message, keys: [id] }), code);
        }
        control.none('ASK-PASSKEY');

        // A wrong key: a box sealed with another secret key does not open; nothing is read.
        const stranger = nacl.box.keyPair();
        expectError((await a.send('get-logins', { url: 'https://example.com/', keys: [id] },
            { secretKey: stranger.secretKey })).reply, 4);
        // A changed byte does not open either.
        const tampered = a.request('generate-password', {});
        const box = unb64(tampered.message);
        box[box.length - 1] ^= 1;
        expectError(await host.call({ ...tampered, message: b64(box) }), 4);

        // A replayed nonce: the very same request again is refused and not carried out.
        const replayed = await a.send('set-login', { url: 'https://replay.example.org/', login: 'r',
            password: 'once' });
        assert.equal(replayed.inner.success, 'true');
        expectError(await host.call(replayed.request), 4);
        // Nor is our own reply sent back as a request (same keys, same box).
        expectError(await host.call({ action: 'set-login', message: replayed.reply.message,
            nonce: replayed.reply.nonce, clientID: a.clientID }), 4);
        // Nor a fresh box under a nonce one of our replies used.
        expectError((await a.send('generate-password', {}, { nonce: unb64(replayed.reply.nonce) })).reply, 4);
        const replayCheck = liveEntries(await loadVault(local)).filter((e) => field(e, 'URL').includes('replay'));
        assert.equal(replayCheck.length, 1);
        // Another client id than the one that exchanged keys.
        expectError(await host.call({ ...a.request('generate-password', {}), clientID: b64(nacl.randomBytes(24)) }), 3);

        // A second browser (another host process) on its own keys: unassociated until it proves
        // the association, which the vault now holds; the "always" site is not asked again.
        const host2 = new Host(env);
        const b = new Client(host2);
        await b.changePublicKeys();
        expectError((await b.send('generate-password', {})).reply, 8);
        assert.equal((await b.call('test-associate', id)).success, 'true');
        assert.equal((await b.call('get-logins', { url: 'https://always.test/', keys: [id] })).count, '1');
        control.none('ASK-ACCESS');

        // Locked: both browsers are told; only "not opened" is answered; the unlock screen comes
        // forward when asked.
        tell('lock');
        await control.next('LOCKED');
        await host.signal('database-locked');
        await host2.signal('database-locked');
        expectError((await a.send('get-databasehash')).reply, 1);
        control.none('SHOW-UNLOCK');
        expectError((await a.send('get-databasehash', {}, { triggerUnlock: true })).reply, 1);
        await control.next('SHOW-UNLOCK');
        for (const [action, message] of [
            ['get-logins', { url: 'https://example.com/', keys: [id] }],
            ['test-associate', id],
            ['generate-password', {}],
            ['associate', associateMessage],
            ['passkeys-register', { publicKey: {}, origin: 'https://example.com', keys: [id] }],
        ]) {
            expectError((await a.send(action, message)).reply, 1);
        }
        control.none('ASK-');

        // Unlocked again: the association came back with the vault.
        tell('unlock');
        await control.next('UNLOCKED');
        await host.signal('database-unlocked');
        assert.equal((await a.call('test-associate', id)).success, 'true');

        // lock-database: the vault locks; the reply says the database is not open.
        const lockReply = await a.call('lock-database');
        assert.equal(String(lockReply.errorCode), '1');
        await control.next('LOCKED');
        tell('unlock');
        await control.next('UNLOCKED');

        // ---- Auto-Type, with the server's stand-in typer (it reports what it would type) ----
        const typer = async (line) => {
            tell(`typer ${line}`);
            await control.next('TYPER');
        };
        const autotype = (search) => a.send('request-autotype', { search });
        // No X11 display, or Wayland: refused with the reason, which the window shows too.
        const noDisplay = (await autotype('example.com')).reply;
        expectError(noDisplay, 12);
        assert.match(noDisplay.error, /X11 display with the XTEST extension/);
        assert.equal(await control.next('AUTOTYPE-REFUSED'), noDisplay.error);
        await typer('support wayland');
        const onWayland = (await autotype('example.com')).reply;
        expectError(onWayland, 12);
        assert.match(onWayland.error, /Wayland/);
        await control.next('AUTOTYPE-REFUSED');
        await typer('support available');
        // Tessarn's own window has the focus, or none does: nothing to type into, nothing asked.
        await typer('focus 77 own Tessarn');
        expectError((await autotype('example.com')).reply, 6);
        await typer('focus 0 other');
        expectError((await autotype('example.com')).reply, 6);
        await typer('focus 4242 other Sign in - Chromium');
        expectError((await autotype('')).reply, 14);
        expectError((await autotype('nothing.invalid')).reply, 15);
        control.none('ASK-AUTOTYPE');
        // Two logins for the site: the user picks one, and only its username, Tab and password
        // are typed, into the window that had the focus.
        const typing = a.call('request-autotype', { search: 'example.com' });
        assert.deepEqual(JSON.parse(await control.next('ASK-AUTOTYPE')), { name: 'Test browser',
            site: 'example.com', window: 'Sign in - Chromium',
            logins: ['Example \u2014 alice', 'Example staff \u2014 bob'] });
        tell('autotype 1');
        const typed = await typing;
        assert.equal(typed.success, 'true', JSON.stringify(typed));
        assert.deepEqual(JSON.parse(await control.next('TYPED')), { window: '4242', text: 'bob\tbob-secret' });
        // Cancelled in the window: nothing typed.
        const cancelledType = autotype('example.com');
        await control.next('ASK-AUTOTYPE');
        tell('autotype-cancel');
        expectError((await cancelledType).reply, 6);
        // The window went away meanwhile: refused, nothing typed.
        await typer('fails');
        const goneWindow = autotype('other.org');
        assert.deepEqual(JSON.parse(await control.next('ASK-AUTOTYPE')).logins, ['Other site \u2014 carol']);
        tell('autotype 0');
        expectError((await goneWindow).reply, 6);
        control.none('TYPED');

        // Unknown actions are refused.
        expectError((await a.send('no-such-action')).reply, 12);

        await host.close();
        await host2.close();

        // Tessarn not running: the host answers "not connected" itself.
        const empty = path.join(tmp, 'empty');
        fs.mkdirSync(empty, { mode: 0o700 });
        const lonely = new Host({ ...process.env, XDG_RUNTIME_DIR: empty });
        expectError(await lonely.call({ action: 'change-public-keys', publicKey: b64(a.keys.publicKey),
            nonce: b64(nacl.randomBytes(24)), clientID: a.clientID }), 5);
        await lonely.close();

        // Turned off (as the server does when it ends), the manifests go.
        tell('quit');
        await new Promise((r) => { server.on('exit', r); setTimeout(r, 5000); });
        for (const [file] of manifests) assert.ok(!fs.existsSync(file), file);
        console.log('browser protocol: all checks passed');
    } catch (err) {
        failed = true;
        console.error(err && err.stack ? err.stack : err);
    } finally {
        tell('quit');
        await new Promise((r) => { if (server.exitCode !== null) r(); server.on('exit', r); setTimeout(r, 5000); });
        if (!failed) fs.rmSync(tmp, { recursive: true, force: true });
    }
    process.exit(failed ? 1 : 0);
}

// The end-to-end test of the window drives the same client (tests/e2e/browser_extension.js).
if (require.main === module) {
    main();
} else {
    // @simplewebauthn/server, found beside this file (the window's test lives elsewhere).
    const webauthnServer = () => import('@simplewebauthn/server');
    module.exports = { Host, Client, nacl, b64, unb64, incremented, webauthnServer, kdbxweb, Lines,
        loadVault, liveEntries, field };
}
