#!/usr/bin/env node
// The stock KeePassXC-Browser extension in Debian's Chromium (under Xvfb) against Tessarn's browser
// protocol: tessarn_browser_test_server opens a vault kdbxweb wrote and serves the socket, Chromium
// starts tessarn-browser-host through its native messaging manifest, the extension is associated
// (the user's answer given on the server's control lines) and fills the login form of a page
// served on 127.0.0.1; the fields are read back through Chromium's remote debugging (127.0.0.1).
// Then a page on http://localhost (a secure context, served from the same 127.0.0.1 socket)
// registers a passkey with WebAuthn and signs in with it, both confirmed on the control lines and
// verified by @simplewebauthn/server. Chromium resolves no name but 127.0.0.1 and localhost, so
// nothing leaves the machine.
//   node --experimental-websocket chromium_extension.js SERVER HOST EXTENSION_DIR
// Exits 77 (skipped) without chromium, the extension, or Node's WebSocket client (Node 20+).
'use strict';
const assert = require('assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { kdbxweb, Lines, webauthnServer, liveEntries, field } =
    require('../interop/keepassxc_browser_client.js');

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
        if (req.url === '/signup') {
            // A sign-up form the page handles itself (no navigation), as single-page sites do.
            res.end('<!doctype html><html><head><title>Sign up</title></head><body>' +
                '<form id="signup" onsubmit="event.preventDefault(); document.body.dataset.sent = 1">' +
                '<label>User <input id="new-user" name="username" type="text" autocomplete="username"></label>' +
                '<label>Password <input id="new-password" name="password" type="password" ' +
                'autocomplete="new-password"></label><button id="create" type="submit">Create account</button>' +
                '</form></body></html>');
            return;
        }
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
            '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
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
        associating.catch(() => {});
        assert.deepEqual(JSON.parse(await control.next('ASK-ASSOCIATE')), []);
        tell('associate Chromium');
        await associating;
        // The extension checks the new association with test-associate as it goes on.
        await until('the extension to be associated', () => cdp.evaluate(worker, 'keepass.isAssociated()'));
        // The extension fills a page's single login by itself (its "Automatically fill in single
        // credentials entry" option).
        await cdp.evaluate(worker, `(async () => {
            page.settings.autoFillSingleEntry = true;
            page.settings.passkeys = true;
            page.settings.passkeysFallback = false;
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

        // A login submitted on a page that has none: the extension's banner offers to save it; its
        // "New" button, clicked with the pointer, sends set-login, and the login lands in the vault.
        const click = async (x, y) => {
            for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
                await cdp.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: 1 }, tab);
            }
        };
        const signup = `http://localhost:${page.address().port}/signup`;
        await cdp.send('Page.navigate', { url: signup }, tab);
        await until('the sign-up form', () => cdp.evaluate(tab,
            "location.pathname === '/signup' && document.readyState === 'complete'"));
        await sleep(1000);  // the extension looks at the page's fields once it is idle
        for (const [fieldId, text] of [['new-user', 'bob'], ['new-password', 'bob-secret-42']]) {
            await cdp.evaluate(tab, `document.getElementById('${fieldId}').focus()`);
            await cdp.send('Input.insertText', { text }, tab);
        }
        const [bx, by] = await cdp.evaluate(tab, `(() => { const r = document.getElementById('create')
            .getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
        await click(bx, by);
        assert.equal(await cdp.evaluate(tab, 'document.body.dataset.sent'), '1');
        // The banner lives in a closed shadow root: found through the DOM domain, which pierces it.
        const findNode = (node, id) => {
            if ((node.attributes || []).some((a, i, all) => i % 2 === 0 && a === 'id' && all[i + 1] === id))
                return node;
            for (const child of [...(node.children || []), ...(node.shadowRoots || [])]) {
                const found = findNode(child, id);
                if (found) return found;
            }
            return null;
        };
        const newButton = await until('the save banner', async () => {
            const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true }, tab);
            return findNode(root, 'kpxc-banner-btn-new');
        });
        const { model } = await cdp.send('DOM.getBoxModel', { nodeId: newButton.nodeId }, tab);
        const q = model.content;
        await click((q[0] + q[4]) / 2, (q[1] + q[5]) / 2);
        const localFile = path.join(tmp, 'data', 'tessarn_persisted.kdbx');
        const readLocal = async () => {
            const bytes = fs.readFileSync(localFile);
            return kdbxweb.Kdbx.load(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength),
                new kdbxweb.Credentials(kdbxweb.ProtectedValue.fromString(PASSWORD)));
        };
        const bob = await until('the saved login', async () => liveEntries(await readLocal())
            .find((e) => field(e, 'UserName') === 'bob'));
        assert.equal(field(bob, 'Password'), 'bob-secret-42');
        assert.equal(new URL(field(bob, 'URL')).hostname, 'localhost');
        // keepassxc-cli reads the same login.
        const cli = execFileSync('keepassxc-cli', ['show', '-q', '-a', 'UserName', '-a', 'Password', localFile,
            field(bob, 'Title')], { input: PASSWORD + '\n' }).toString();
        assert.deepEqual(cli.trim().split('\n'), ['bob', 'bob-secret-42']);

        // WebAuthn on a page: the extension stands in for navigator.credentials and asks Tessarn.
        const webauthn = await webauthnServer();
        const origin = `http://localhost:${page.address().port}`;
        await cdp.send('Page.navigate', { url: `${origin}/passkeys` }, tab);
        // The page's site now has bob's login: Tessarn asks before the extension may have it (the
        // browser's messages wait their turn behind the question).
        assert.equal(JSON.parse(await control.next('ASK-ACCESS')).host, 'localhost');
        tell('access deny');
        await until('the extension on navigator.credentials', () =>
            cdp.evaluate(tab, "location.pathname === '/passkeys' && Object.hasOwn(navigator, 'credentials')"));
        const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
        const pageB64url = `const b64u = (buf) => btoa(String.fromCharCode(...new Uint8Array(buf)))
            .replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');
            const bytes = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));`;
        const challenge1 = b64url(crypto.randomBytes(32));
        const creating = cdp.evaluate(tab, `(async () => { ${pageB64url}
            const cred = await navigator.credentials.create({ publicKey: {
                rp: { name: 'Local shop', id: 'localhost' },
                user: { id: new TextEncoder().encode('alice-id'), name: 'alice', displayName: 'Alice' },
                challenge: bytes('${challenge1}'), pubKeyCredParams: [{ type: 'public-key', alg: -7 }],
                authenticatorSelection: { residentKey: 'required', userVerification: 'required' },
                attestation: 'none', timeout: 60000 } });
            return { id: cred.id, rawId: b64u(cred.rawId), type: cred.type,
                clientDataJSON: b64u(cred.response.clientDataJSON),
                attestationObject: b64u(cred.response.attestationObject) }; })()`);
        creating.catch(() => {});  // awaited below, once the question is answered
        assert.deepEqual(JSON.parse(await control.next('ASK-PASSKEY')),
            { registering: true, name: 'Chromium', rp: 'localhost', accounts: ['alice'] });
        tell('passkey 0');
        const created = await creating;
        const registration = await webauthn.verifyRegistrationResponse({
            response: { id: created.id, rawId: created.rawId, type: created.type, clientExtensionResults: {},
                response: { clientDataJSON: created.clientDataJSON, attestationObject: created.attestationObject } },
            expectedChallenge: challenge1, expectedOrigin: origin, expectedRPID: 'localhost',
            requireUserVerification: true });
        assert.ok(registration.verified, 'the registration does not verify');
        // Saved in the vault as KeePassXC keeps passkeys.
        const stored = liveEntries(await readLocal()).find((e) => field(e, 'KPEX_PASSKEY_CREDENTIAL_ID') === created.id);
        assert.ok(stored, 'no entry holds the passkey');
        assert.equal(field(stored, 'KPEX_PASSKEY_RELYING_PARTY'), 'localhost');
        assert.equal(field(stored, 'KPEX_PASSKEY_USERNAME'), 'alice');

        const challenge2 = b64url(crypto.randomBytes(32));
        const signing = cdp.evaluate(tab, `(async () => { ${pageB64url}
            const cred = await navigator.credentials.get({ publicKey: { challenge: bytes('${challenge2}'),
                rpId: 'localhost', allowCredentials: [{ type: 'public-key', id: bytes('${created.rawId}') }],
                userVerification: 'required', timeout: 60000 } });
            return { id: cred.id, rawId: b64u(cred.rawId), type: cred.type,
                clientDataJSON: b64u(cred.response.clientDataJSON),
                authenticatorData: b64u(cred.response.authenticatorData),
                signature: b64u(cred.response.signature), userHandle: b64u(cred.response.userHandle) }; })()`);
        signing.catch(() => {});
        assert.deepEqual(JSON.parse(await control.next('ASK-PASSKEY')),
            { registering: false, name: 'Chromium', rp: 'localhost', accounts: ['alice'] });
        tell('passkey 0');
        const asserted = await signing;
        assert.equal(asserted.userHandle, b64url(Buffer.from('alice-id')));
        const authentication = await webauthn.verifyAuthenticationResponse({
            response: { id: asserted.id, rawId: asserted.rawId, type: asserted.type, clientExtensionResults: {},
                response: { clientDataJSON: asserted.clientDataJSON, authenticatorData: asserted.authenticatorData,
                    signature: asserted.signature, userHandle: asserted.userHandle } },
            expectedChallenge: challenge2, expectedOrigin: origin, expectedRPID: 'localhost',
            credential: registration.registrationInfo.credential, requireUserVerification: true });
        assert.ok(authentication.verified, 'the sign-in does not verify');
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
