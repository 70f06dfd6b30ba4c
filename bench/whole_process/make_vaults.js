#!/usr/bin/env node
// Vaults for the whole-process benchmark, made by an independent implementation (kdbxweb, from
// tests/interop/node_modules: run `npm ci` there first).
//   node make_vaults.js DIR PASSWORD
// DIR/default.kdbx      one entry, Argon2id t=10, 64 MiB, p=4 (the default key derivation)
// DIR/large-N.kdbx      N entries (10,000 and 50,000) in 10 groups, half with one history version,
//                       AES-KDF 1000 rounds (so the rows show everything but key derivation)
// DIR/ancestor.kdbx     the 10,000-entry vault; local.kdbx and remote.kdbx each change 1,000
//                       different entries of it (new password, one more history version)
'use strict';
const fs = require('fs');
const path = require('path');
const { kdbxweb, setDefaultKdf } = require('../kdbxweb');

const T = kdbxweb.VarDictionary.ValueType;
const words = ['bank', 'mail', 'shop', 'forum', 'cloud', 'git', 'news', 'travel'];

function fill(db, e, n, password) {
    const w = words[n % words.length];
    e.fields.set('Title', `${w} login ${n}`);
    e.fields.set('UserName', `user${n}@example.com`);
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString(password));
    e.fields.set('URL', `https://${w}${n % 97}.example.com/login`);
    e.fields.set('Notes', `Security questions: first pet, street.\nAccount ${n}`);
    e.fields.set('otp', kdbxweb.ProtectedValue.fromString(
        `otpauth://totp/${w}:${n}?secret=JBSWY3DPEHPK3PXP`));
    e.tags = [w, 'finance'];
}

function create(password, entries, kdf) {
    const db = kdbxweb.Kdbx.create(kdbxweb.Credentials ? new kdbxweb.Credentials(
        kdbxweb.ProtectedValue.fromString(password)) : null, 'Bench');
    db.setVersion(4);
    if (kdf === 'aes') {
        db.setKdf(kdbxweb.Consts.KdfId.Aes);
        db.header.kdfParameters.set('R', T.UInt64, kdbxweb.Int64.from(1000));
    } else {
        setDefaultKdf(db);
    }
    const root = db.getDefaultGroup();
    const groups = [];
    for (let g = 0; g < 10; ++g) groups.push(db.createGroup(root, `Group ${g}`));
    for (let n = 0; n < entries; ++n) {
        const e = db.createEntry(entries < 10 ? root : groups[n % 10]);
        fill(db, e, n, `Tr0ub4dor&3-${n}-old`);
        if (n % 2 === 0) {
            e.pushHistory();
            e.fields.set('Password', kdbxweb.ProtectedValue.fromString(`Tr0ub4dor&3-${n}`));
        }
    }
    return db;
}

async function save(db, file) {
    fs.writeFileSync(file, Buffer.from(await db.save()));
}

async function changed(source, password, file, pick) {
    const db = await kdbxweb.Kdbx.load(new Uint8Array(fs.readFileSync(source)).buffer,
        new kdbxweb.Credentials(kdbxweb.ProtectedValue.fromString(password)));
    let n = 0;
    for (const g of db.getDefaultGroup().groups) {
        for (const e of g.entries) {
            if (pick(n++)) {
                e.pushHistory();
                e.fields.set('Password', kdbxweb.ProtectedValue.fromString(`changed ${file} ${n}`));
                e.times.update();
            }
        }
    }
    await save(db, file);
}

async function main() {
    const [dir, password] = process.argv.slice(2);
    fs.mkdirSync(dir, { recursive: true });
    await save(create(password, 1, 'argon2'), path.join(dir, 'default.kdbx'));
    for (const n of [10000, 50000]) await save(create(password, n, 'aes'), path.join(dir, `large-${n}.kdbx`));
    fs.copyFileSync(path.join(dir, 'large-10000.kdbx'), path.join(dir, 'ancestor.kdbx'));
    await changed(path.join(dir, 'ancestor.kdbx'), password, path.join(dir, 'local.kdbx'), (n) => n % 10 === 1);
    await changed(path.join(dir, 'ancestor.kdbx'), password, path.join(dir, 'remote.kdbx'), (n) => n % 10 === 2);
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
    process.exit(1);
});
