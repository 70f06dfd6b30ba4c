#!/usr/bin/env node
// The stock KeePassXC-Browser extension in Debian's Chromium (under Xvfb) against Tessarn's browser
// protocol: tessarn_browser_test_server opens a vault kdbxweb wrote and serves the socket, Chromium
// starts tessarn-browser-host through its native messaging manifest, the extension is associated
// (the user's answer given on the server's control lines) and fills the login form of a page
// served on 127.0.0.1; the fields are read back through Chromium's remote debugging (127.0.0.1).
// Chromium resolves no name but 127.0.0.1, so nothing leaves the machine.
//   node --experimental-websocket chromium_extension.js SERVER HOST EXTENSION_DIR
// Exits 77 (skipped) without chromium, the extension, or Node's WebSocket client (Node 20+).
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { kdbxweb, Lines } = require('../interop/keepassxc_browser_client.js');

const [serverBin, hostBin, extensionArg] = process.argv.slice(2);
const PASSWORD = 'chromium test password';
const TIMEOUT = 60000;
const CHROMIUM = '/usr/bin/chromium';

if (typeof WebSocket === 'undefined') {
    console.log('skipped: needs Node.js 20 or later (its WebSocket client)');
    process.exit(77);
}
if (!fs.existsSync(CHROMIUM) || !extensionArg || !fs.existsSync(path.join(extensionArg, 'manifest.json'))) {
    console.log(`skipped: needs ${CHROMIUM} and the extension (${extensionArg})`);
    process.exit(77);
}
// Chromium names the folder by its real path.
const extensionDir = fs.realpathSync(extensionArg);

// An unpacked extension's id: the SHA-256 of its folder's path, first 32 hex digits as a-p.
const extensionId = [...crypto.createHash('sha256').update(extensionDir).digest('hex').slice(0, 32)]
    .map((d) => String.fromCharCode(97 + parseInt(d, 16))).join('');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, timeout = TIMEOUT) {
    const end = Date.now() + timeout;
    for (;;) {
        const value = await fn();
        if (value) return value;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await sleep(200);
    }
}

async function makeVault(file, url) {
    const db = kdbxweb.Kdbx.create(new kdbxweb.Credentials(
        kdbxweb.ProtectedValue.fromString(PASSWORD)), 'Chromium vault');
    db.setKdf(kdbxweb.Consts.KdfId.Argon2id);
    const T = kdbxweb.VarDictionary.ValueType;
    db.header.kdfParameters.set('I', T.UInt64, kdbxweb.Int64.from(1));
    db.header.kdfParameters.set('M', T.UInt64, kdbxweb.Int64.from(1024 * 1024));
    const e = db.createEntry(db.getDefaultGroup());
    e.fields.set('Title', 'Local shop');
    e.fields.set('UserName', 'alice');
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString('alice-secret'));
    e.fields.set('URL', url);
    fs.writeFileSync(file, Buffer.from(await db.save()));
}

// The Chrome DevTools Protocol over the browser's WebSocket (flat sessions).
class Cdp {
    static async connect(url) {
        const cdp = new Cdp();
        cdp.ws = new WebSocket(url);
        cdp.next = 1;
        cdp.pending = new Map();
        cdp.ws.onmessage = (event) => {
            const message = JSON.parse(event.data);
            const waiter = message.id && cdp.pending.get(message.id);
            if (!waiter) return;
            cdp.pending.delete(message.id);
            if (message.error) waiter.reject(new Error(JSON.stringify(message.error)));
            else waiter.resolve(message.result);
        };
        await new Promise((resolve, reject) => {
            cdp.ws.onopen = resolve;
            cdp.ws.onerror = () => reject(new Error('remote debugging: cannot connect'));
        });
        return cdp;
    }
    send(method, params = {}, sessionId = undefined) {
        const id = this.next++;
        this.ws.send(JSON.stringify({ id, method, params, sessionId }));
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`remote debugging: no answer to ${method}`)), TIMEOUT);
            this.pending.set(id, {
                resolve: (v) => { clearTimeout(timer); resolve(v); },
                reject: (e) => { clearTimeout(timer); reject(e); },
            });
        });
    }
    async evaluate(sessionId, expression) {
        const result = await this.send('Runtime.evaluate',
            { expression, awaitPromise: true, returnByValue: true }, sessionId);
        if (result.exceptionDetails) throw new Error(`evaluate: ${JSON.stringify(result.exceptionDetails)}`);
        return result.result.value;
    }
    close() { this.ws.close(); }
}

async function main() {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tessarn-chromium-'));
    const runtime = path.join(tmp, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    const profile = path.join(tmp, 'profile');
    const env = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: home };
    delete env.XDG_CONFIG_HOME;

    // The login page, on 127.0.0.1 only.
    const page = http.createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end('<!doctype html><html><head><title>Local shop</title></head><body>' +
            '<form id="login" method="post" action="/done"><label>User <input id="username" name="username" ' +
            'type="text" autocomplete="username"></label><label>Password <input id="password" name="password" ' +
            'type="password" autocomplete="current-password"></label><button type="submit">Sign in</button>' +
            '</form></body></html>');
    });
    await new Promise((r) => page.listen(0, '127.0.0.1', r));
    const loginUrl = `http://127.0.0.1:${page.address().port}/login`;
    const vaultFile = path.join(tmp, 'vault.kdbx');
    await makeVault(vaultFile, loginUrl);

    const server = spawn(serverBin, ['--vault', vaultFile, '--password', PASSWORD, '--data',
        path.join(tmp, 'data'), '--host', hostBin], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    server.stdin.on('error', () => {});
    const control = new Lines(server.stdout, 'server');
    const tell = (line) => server.stdin.write(line + '\n');
    let chromium = null;
    let cdp = null;
    let failed = false;
    try {
        await control.next('READY');
        await control.next('UNLOCKED');
        // The manifest for the unpacked extension's id, in the profile Chromium reads it from.
        const manifests = path.join(profile, 'NativeMessagingHosts');
        fs.mkdirSync(manifests, { recursive: true });
        fs.writeFileSync(path.join(manifests, 'org.keepassxc.keepassxc_browser.json'), JSON.stringify({
            name: 'org.keepassxc.keepassxc_browser', description: 'Tessarn (test)', path: path.resolve(hostBin),
            type: 'stdio', allowed_origins: [`chrome-extension://${extensionId}/`],
        }));

        chromium = spawn(CHROMIUM, [
            `--user-data-dir=${profile}`, '--no-sandbox', '--no-first-run', '--no-default-browser-check',
            '--disable-gpu', '--password-store=basic', '--use-mock-keychain',
            '--remote-debugging-address=127.0.0.1', '--remote-debugging-port=0',
            `--load-extension=${extensionDir}`, `--disable-extensions-except=${extensionDir}`,
            // Nothing but the page on 127.0.0.1 is reached.
            '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            '--disable-default-apps', '--disable-domain-reliability', '--no-pings',
            '--disable-client-side-phishing-detection', '--metrics-recording-only',
            '--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication',
            'about:blank'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
        let chromiumLog = '';
        chromium.stderr.on('data', (chunk) => { chromiumLog = (chromiumLog + chunk).slice(-4000); });
        chromium.on('exit', (code) => { if (code) console.error(`chromium exited ${code}:\n${chromiumLog}`); });

        const portFile = path.join(profile, 'DevToolsActivePort');
        const [port, wsPath] = (await until('remote debugging', () => fs.existsSync(portFile) &&
            fs.readFileSync(portFile, 'utf8').trim().split('\n').length === 2 &&
            fs.readFileSync(portFile, 'utf8').trim().split('\n'))).map((s) => s.trim());
        cdp = await Cdp.connect(`ws://127.0.0.1:${port}${wsPath}`);

        const attach = async (type, match) => {
            const target = await until(`a ${type} target`, async () => {
                const { targetInfos } = await cdp.send('Target.getTargets');
                return targetInfos.find((t) => t.type === type && match(t.url));
            });
            const { sessionId } = await cdp.send('Target.attachToTarget', { targetId: target.targetId, flatten: true });
            await cdp.send('Runtime.runIfWaitingForDebugger', {}, sessionId).catch(() => {});
            return sessionId;
        };
        const worker = await attach('service_worker', (url) => url.startsWith(`chrome-extension://${extensionId}/`));

        await until('the extension\'s scripts', () =>
            cdp.evaluate(worker, "typeof keepass === 'object' && typeof page === 'object'"));
        // The extension reached Tessarn through the host (change-public-keys, get-databasehash).
        await until('the extension to reach Tessarn', () =>
            cdp.evaluate(worker, 'keepass.isKeePassXCAvailable && !keepass.isDatabaseClosed'));
        // "Connect" in its pop-up: associate; Tessarn asks the user, who allows it.
        const associating = cdp.evaluate(worker, 'keepass.associate(null)');
        assert.deepEqual(JSON.parse(await control.next('ASK-ASSOCIATE')), []);
        tell('associate Chromium');
        await associating;
        assert.equal(await cdp.evaluate(worker, 'keepass.isAssociated()'), true);
        // The extension fills a page's single login by itself (its "Automatically fill in single
        // credentials entry" option).
        await cdp.evaluate(worker, `(async () => {
            page.settings.autoFillSingleEntry = true;
            await browser.storage.local.set({ settings: page.settings });
            return true; })()`);

        const tab = await attach('page', (url) => url === 'about:blank');
        await cdp.send('Page.enable', {}, tab);
        await cdp.send('Page.navigate', { url: loginUrl }, tab);
        // Tessarn asks whether this browser may have the site's logins.
        const question = JSON.parse(await control.next('ASK-ACCESS'));
        assert.equal(question.name, 'Chromium');
        assert.equal(question.host, '127.0.0.1');
        assert.deepEqual(question.titles, ['Local shop']);
        tell('access once');
        const filled = await until('the form to be filled', async () => {
            const values = await cdp.evaluate(tab, `[document.getElementById('username')?.value,
                document.getElementById('password')?.value]`);
            return values && values[0] && values[1] ? values : null;
        });
        assert.deepEqual(filled, ['alice', 'alice-secret']);
        console.log('chromium extension: all checks passed');
    } catch (err) {
        failed = true;
        console.error(err && err.stack ? err.stack : err);
    } finally {
        if (cdp) cdp.close();
        if (chromium && chromium.exitCode === null) {
            chromium.kill('SIGTERM');
            await Promise.race([new Promise((r) => chromium.on('exit', r)), sleep(5000)]);
        }
        tell('quit');
        await Promise.race([new Promise((r) => { if (server.exitCode !== null) r(); server.on('exit', r); }), sleep(5000)]);
        page.close();
        if (!failed) fs.rmSync(tmp, { recursive: true, force: true });
    }
    process.exit(failed ? 1 : 0);
}

main();
