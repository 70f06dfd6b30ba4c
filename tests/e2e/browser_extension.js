#!/usr/bin/env node
// The KeePassXC-Browser extension, as far as the window's test needs it: the independent client
// (tests/interop/keepassxc_browser_client.js) driven one command a line on stdin, one JSON answer a
// line on stdout. It talks to tessarn-browser-host exactly as a browser does.
//   node browser_extension.js HOST
// Commands: {"do": "hello"}, {"do": "associate"}, {"do": "test-associate"},
// {"do": "get-logins", "url": U}, {"do": "fill", "url": U}, {"do": "passkey-register", "origin": O,
// "user": NAME}, {"do": "passkey-get", "origin": O}, {"do": "save", "url": U, "login": L,
// "password": P} (set-login), {"do": "autotype", "search": DOMAIN}, {"do": "close"}. The passkey commands answer
// {"verified": true, ...} when @simplewebauthn/server accepts what came back, else the reply.
'use strict';
const readline = require('readline');
const { Host, Client, nacl, b64, unb64, incremented, webauthnServer } =
    require('../interop/keepassxc_browser_client.js');

const hostBin = process.argv[2];
let host = null;
let client = null;
const idKeys = nacl.box.keyPair();
let association = null;
let passkey = null;  // the last registration @simplewebauthn/server accepted
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');

// The host ends by itself once Tessarn goes: its exit is not waited for then.
async function closeHost() {
    if (!host) return;
    const done = host.proc.exitCode !== null || host.proc.signalCode !== null;
    if (!done) await Promise.race([host.close(), new Promise((r) => setTimeout(r, 5000))]);
    host = null;
}

// A login form as the extension finds it on the page: filled from the first login offered.
function fill(logins) {
    if (logins.errorCode) return logins;
    if (!logins.entries || logins.entries.length === 0) return { filled: false, logins };
    const [first] = logins.entries;
    return { filled: true, username: first.login, password: first.password, count: logins.count };
}

async function run(command) {
    switch (command.do) {
    case 'hello': {
        // change-public-keys; the plain reply, whatever it is (Tessarn may not be listening).
        // A new connection, as the browser makes when Tessarn comes back.
        await closeHost();
        host = new Host(process.env, hostBin);
        client = new Client(host);
        const nonce = nacl.randomBytes(24);
        const reply = await host.call({ action: 'change-public-keys', publicKey: b64(client.keys.publicKey),
            nonce: b64(nonce), clientID: client.clientID });
        if (reply.success === 'true') {
            if (reply.nonce !== b64(incremented(nonce))) throw new Error('the reply nonce is not ours plus one');
            client.serverKey = unb64(reply.publicKey);
        }
        return reply;
    }
    case 'associate': {
        const reply = await client.call('associate',
            { key: b64(client.keys.publicKey), idKey: b64(idKeys.publicKey) });
        if (reply.success === 'true') association = { id: reply.id, key: b64(idKeys.publicKey) };
        return reply;
    }
    case 'test-associate':
        return client.call('test-associate', association);
    case 'get-logins':
        return client.call('get-logins', { url: command.url, keys: [association] });
    case 'fill':
        return fill(await client.call('get-logins', { url: command.url, keys: [association] }));
    case 'passkey-register': {
        const webauthn = await webauthnServer();
        const challenge = b64url(nacl.randomBytes(32));
        const rpID = new URL(command.origin).hostname;
        const reply = await client.call('passkeys-register', { origin: command.origin, keys: [association],
            publicKey: { rp: { name: rpID, id: rpID }, challenge,
                user: { id: b64url(Buffer.from(command.user)), name: command.user, displayName: command.user },
                pubKeyCredParams: [{ type: 'public-key', alg: -7 }], attestation: 'none', excludeCredentials: [] } });
        if (!reply.response || !reply.response.response) return reply;
        const r = reply.response;
        const result = await webauthn.verifyRegistrationResponse({
            response: { id: r.id, rawId: r.rawId, type: 'public-key', clientExtensionResults: {},
                response: { clientDataJSON: r.response.clientDataJSON, attestationObject: r.response.attestationObject } },
            expectedChallenge: challenge, expectedOrigin: command.origin, expectedRPID: rpID });
        if (result.verified) passkey = { rpID, credential: result.registrationInfo.credential };
        return { verified: result.verified, id: r.id };
    }
    case 'passkey-get': {
        const webauthn = await webauthnServer();
        const challenge = b64url(nacl.randomBytes(32));
        const reply = await client.call('passkeys-get', { origin: command.origin, keys: [association],
            publicKey: { challenge, rpId: passkey.rpID, allowCredentials: [], userVerification: 'preferred' } });
        if (!reply.response || !reply.response.response) return reply;
        const r = reply.response;
        const result = await webauthn.verifyAuthenticationResponse({
            response: { id: r.id, rawId: r.rawId, type: 'public-key', clientExtensionResults: {}, response: r.response },
            expectedChallenge: challenge, expectedOrigin: command.origin, expectedRPID: passkey.rpID,
            credential: passkey.credential });
        return { verified: result.verified, id: r.id };
    }
    case 'save':
        return client.call('set-login', { url: command.url, submitUrl: command.url, id: association.id,
            login: command.login, password: command.password, keys: [association] });
    case 'autotype':
        return client.call('request-autotype', { search: command.search });
    case 'close':
        await closeHost();
        return { closed: true };
    default:
        throw new Error(`unknown command ${command.do}`);
    }
}

const lines = readline.createInterface({ input: process.stdin });
let queue = Promise.resolve();
lines.on('line', (line) => {
    queue = queue.then(async () => {
        let answer;
        try {
            answer = await run(JSON.parse(line));
        } catch (err) {
            answer = { driverFailure: String(err && err.message ? err.message : err) };
        }
        process.stdout.write(JSON.stringify(answer) + '\n');
    });
});
lines.on('close', () => queue.then(async () => {
    await closeHost();
    process.exit(0);
}));
