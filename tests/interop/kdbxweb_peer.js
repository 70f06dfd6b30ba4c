#!/usr/bin/env node
// kdbxweb as an independent KDBX peer for the container tests.
//   node kdbxweb_peer.js dump FILE PASSWORD|- [KEYFILE]      prints the content as JSON
//   node kdbxweb_peer.js create OUT PASSWORD|- KEYFILE|- VARIANT
//   node kdbxweb_peer.js attachments OUT PASSWORD              KDBX 3.1 with Meta binaries
//   node kdbxweb_peer.js edit FILE PASSWORD WHAT [ARGS...]     an edit as KeeWeb makes it, saved
//     colour TITLE                 red text on a green background
//     entry-data TITLE KEY VALUE   an item of the entry's custom data
//     kdf argon2d|aes              Argon2d with more passes, or AES-KDF
//     cipher chacha20              ChaCha20 instead of AES
// VARIANT: argon2d-chacha20, argon2id-aes, argon2id-twofish-free (AES, no compression), kdbx3 or
// kdbx2 (a KDBX 3 file that says version 2.4).
'use strict';
const fs = require('fs');
const kdbxweb = require('kdbxweb');
const { argon2d, argon2id } = require('hash-wasm');

kdbxweb.CryptoEngine.setArgon2Impl(
    async (password, salt, memory, iterations, length, parallelism, type, version) => {
        if (version !== 0x13) throw new Error('hash-wasm supports Argon2 version 0x13 only');
        const fn = type === kdbxweb.CryptoEngine.Argon2TypeArgon2d ? argon2d : argon2id;
        const out = await fn({
            password: new Uint8Array(password),
            salt: new Uint8Array(salt),
            memorySize: memory,
            iterations,
            hashLength: length,
            parallelism,
            outputType: 'binary',
        });
        return out.buffer.slice(out.byteOffset, out.byteOffset + out.byteLength);
    });

function credentials(password, keyFile) {
    const pw = password === '-' ? null : kdbxweb.ProtectedValue.fromString(password);
    const key = keyFile && keyFile !== '-' ? new Uint8Array(fs.readFileSync(keyFile)) : null;
    return new kdbxweb.Credentials(pw, key);
}

function b64(bytes) { return Buffer.from(bytes).toString('base64'); }

function binaryBytes(b) {
    let v = b && b.value !== undefined && !(b instanceof ArrayBuffer) ? b.value : b;
    if (v instanceof kdbxweb.ProtectedValue) return v.getBinary();
    return new Uint8Array(v);
}

function dumpEntry(e) {
    const strings = {};
    for (const [k, v] of e.fields)
        strings[k] = v instanceof kdbxweb.ProtectedValue ? v.getText() : v;
    const binaries = {};
    for (const [k, v] of e.binaries) binaries[k] = b64(binaryBytes(v));
    return {
        uuid: e.uuid.toString(),
        strings,
        binaries,
        history: e.history.length,
        tags: e.tags,
        fgColor: e.fgColor || null,
        bgColor: e.bgColor || null,
        customData: Object.fromEntries([...(e.customData || new Map())].map(([k, v]) => [k, v.value])),
    };
}

function nameOf(table, id) {
    return Object.keys(table).find((k) => table[k] === id) || id;
}

async function dump(file, password, keyFile) {
    const data = fs.readFileSync(file);
    const db = await kdbxweb.Kdbx.load(
        data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength),
        credentials(password, keyFile));
    const entries = [];
    const walk = (g) => {
        for (const e of g.entries) entries.push(dumpEntry(e));
        for (const sub of g.groups) walk(sub);
    };
    walk(db.getDefaultGroup());
    const out = {
        version: [db.header.versionMajor, db.header.versionMinor],
        name: db.meta.name || '',
        description: db.meta.desc || '',
        entries,
        deleted: db.deletedObjects.map((d) => d.uuid.toString()),
        cipher: db.header.dataCipherUuid ? nameOf(kdbxweb.Consts.CipherId, db.header.dataCipherUuid.toString()) : null,
        kdf: db.header.kdfParameters
            ? nameOf({ Argon2d: kdbxweb.Consts.KdfId.Argon2d, Argon2id: kdbxweb.Consts.KdfId.Argon2id,
                       Aes: kdbxweb.Consts.KdfId.Aes },
                     b64(db.header.kdfParameters.get('$UUID')))
            : null,
    };
    process.stdout.write(JSON.stringify(out));
}

async function create(out, password, keyFile, variant) {
    const db = kdbxweb.Kdbx.create(credentials(password, keyFile), 'kdbxweb vault');
    db.meta.desc = 'written by kdbxweb';
    if (variant === 'kdbx3' || variant === 'kdbx2') {
        db.setVersion(3);
        db.header.keyEncryptionRounds = 1000;
        // KDBX 2.x files have the layout of KDBX 3; kdbxweb writes 3 and 4 only, so only the
        // version field says 2.4 (written before the header hash is taken).
        if (variant === 'kdbx2') {
            db.header.writeVersion = (stm) => {
                stm.setUint16(4, true);
                stm.setUint16(2, true);
            };
        }
    } else {
        db.setVersion(4);
        db.setKdf(variant.startsWith('argon2d') ? kdbxweb.Consts.KdfId.Argon2d
                                                : kdbxweb.Consts.KdfId.Argon2id);
        const T = kdbxweb.VarDictionary.ValueType;
        db.header.kdfParameters.set('I', T.UInt64, kdbxweb.Int64.from(2));
        db.header.kdfParameters.set('M', T.UInt64, kdbxweb.Int64.from(1024 * 1024));
        db.header.kdfParameters.set('P', T.UInt32, 1);
        if (variant.includes('chacha20'))
            db.header.dataCipherUuid = new kdbxweb.KdbxUuid(kdbxweb.Consts.CipherId.ChaCha20);
        if (variant.includes('free')) db.header.compression = kdbxweb.Consts.CompressionAlgorithm.None;
    }
    const root = db.getDefaultGroup();
    const web = db.createGroup(root, 'Web');
    const e = db.createEntry(web);
    e.fields.set('Title', 'Ünïcødé title');
    e.fields.set('UserName', 'alice');
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString('first'));
    e.pushHistory();
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString('päss🔑 <&>'));
    e.fields.set('URL', 'https://example.com/login?a=1&b=2');
    e.fields.set('Notes', 'line one\nline two');
    e.fields.set('Secret', kdbxweb.ProtectedValue.fromString('s3cr3t'));
    e.fields.set('Plain', 'visible');
    const hello = await db.createBinary(kdbxweb.ProtectedValue.fromBinary(
        new TextEncoder().encode('Hello, attachment!')));
    e.binaries.set('hello.txt', hello);
    const all = new Uint8Array(256);
    for (let i = 0; i < 256; ++i) all[i] = i;
    e.binaries.set('bytes.bin', await db.createBinary(all));
    const second = db.createEntry(root);
    second.fields.set('Title', 'Second');
    second.fields.set('Password', kdbxweb.ProtectedValue.fromString(''));
    const buf = await db.save();
    fs.writeFileSync(out, Buffer.from(buf));
}

// A KDBX 3.1 file whose Meta binaries are numbered in the order they were added: a root entry
// "R" with r.txt and z.txt, and "G1" in group "G" with g.txt.
async function attachments(out, password) {
    const db = kdbxweb.Kdbx.create(credentials(password, '-'), 'attachments');
    db.setVersion(3);
    db.header.keyEncryptionRounds = 1000;
    const root = db.getDefaultGroup();
    const r = db.createEntry(root);
    r.fields.set('Title', 'R');
    const g1 = db.createEntry(db.createGroup(root, 'G'));
    g1.fields.set('Title', 'G1');
    const bytes = (text) => kdbxweb.ProtectedValue.fromBinary(new TextEncoder().encode(text));
    r.binaries.set('r.txt', await db.createBinary(bytes('bytes of r')));
    r.binaries.set('z.txt', await db.createBinary(bytes('bytes of z')));
    g1.binaries.set('g.txt', await db.createBinary(bytes('bytes of g')));
    const buf = await db.save();
    fs.writeFileSync(out, Buffer.from(buf));
}

// Opens a file and saves it again in place, as KeeWeb does after an edit.
async function resave(file, password) {
    const data = fs.readFileSync(file);
    const db = await kdbxweb.Kdbx.load(
        data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength),
        credentials(password));
    db.meta.name = (db.meta.name || '') + ' (kdbxweb)';
    fs.writeFileSync(file, Buffer.from(await db.save()));
}

async function edit(file, password, what, ...args) {
    const data = fs.readFileSync(file);
    const db = await kdbxweb.Kdbx.load(
        data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength),
        credentials(password));
    const find = (title) => {
        let found = null;
        const walk = (g) => {
            for (const e of g.entries) if (e.fields.get('Title') === title) found = found || e;
            for (const sub of g.groups) walk(sub);
        };
        walk(db.getDefaultGroup());
        if (!found) throw new Error('no entry ' + title);
        return found;
    };
    const T = kdbxweb.VarDictionary.ValueType;
    if (what === 'colour') {
        const e = find(args[0]);
        e.pushHistory();
        e.fgColor = '#FF0000';
        e.bgColor = '#00FF00';
        e.times.update();
    } else if (what === 'entry-data') {
        const e = find(args[0]);
        e.pushHistory();
        if (!e.customData) e.customData = new Map();
        e.customData.set(args[1], { value: args[2], lastModified: new Date() });
        e.times.update();
    } else if (what === 'kdf') {
        if (args[0] === 'aes') {
            db.setKdf(kdbxweb.Consts.KdfId.Aes);
            db.header.kdfParameters.set('R', T.UInt64, kdbxweb.Int64.from(60000));
        } else {
            db.setKdf(kdbxweb.Consts.KdfId.Argon2d);
            db.header.kdfParameters.set('I', T.UInt64, kdbxweb.Int64.from(3));
            db.header.kdfParameters.set('M', T.UInt64, kdbxweb.Int64.from(2 * 1024 * 1024));
            db.header.kdfParameters.set('P', T.UInt32, 1);
        }
    } else if (what === 'cipher') {
        db.header.dataCipherUuid = new kdbxweb.KdbxUuid(kdbxweb.Consts.CipherId.ChaCha20);
        db.meta.settingsChanged = new Date();
    } else {
        throw new Error('unknown edit ' + what);
    }
    fs.writeFileSync(file, Buffer.from(await db.save()));
}

const [cmd, ...args] = process.argv.slice(2);
const commands = { dump, create, attachments, resave, edit };
commands[cmd](...args).catch((err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
    process.exit(1);
});
