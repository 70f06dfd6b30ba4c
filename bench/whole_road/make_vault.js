#!/usr/bin/env node
// The vault for the whole-road benchmark, made by an independent implementation (kdbxweb, from
// tests/interop/node_modules: run `npm ci` there first).
//   node make_vault.js OUT PASSWORD [ENTRIES]      (default 10,000 entries)
// A vault as a person who has kept one for years has it: a dozen groups, titles and user names
// that repeat the way real services do, random passwords, notes on about one entry in six, a
// one-time code ("otp") on one in ten, a custom field on one in twenty-five, one to three history
// versions on a third, tags on some; Argon2id t=10, 64 MiB, p=4 (the default key derivation).
// Deterministic: the same arguments give the same entries.
'use strict';
const fs = require('fs');
const path = require('path');
const { kdbxweb, setDefaultKdf } = require('../kdbxweb');

// A small fixed-seed generator (mulberry32), so every run makes the same file content.
let seed = 0x5eed2026;
function rand() {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = seed;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const pick = (list) => list[Math.floor(rand() * list.length)];
const chance = (p) => rand() < p;

const GROUPS = {
    Email: ['Gmail', 'Outlook', 'Proton Mail', 'Fastmail', 'Yahoo Mail', 'GMX', 'Posteo'],
    Banking: ['Chase', 'ING', 'Santander', 'BBVA', 'Revolut', 'N26', 'PayPal', 'Wise', 'HSBC'],
    Shopping: ['Amazon', 'eBay', 'Etsy', 'IKEA', 'Zalando', 'AliExpress', 'Decathlon', 'Lidl'],
    Social: ['Facebook', 'Instagram', 'Mastodon', 'Reddit', 'LinkedIn', 'Discord', 'Bluesky'],
    Work: ['Jira', 'Confluence', 'Slack', 'Okta', 'Workday', 'Salesforce', 'Zoom', 'VPN'],
    Development: ['GitHub', 'GitLab', 'Docker Hub', 'npm', 'PyPI', 'AWS Console', 'Heroku'],
    Travel: ['Booking.com', 'Airbnb', 'Ryanair', 'Lufthansa', 'Renfe', 'Uber', 'Expedia'],
    Streaming: ['Netflix', 'Spotify', 'Disney+', 'YouTube', 'Twitch', 'Deezer', 'Prime Video'],
    Utilities: ['Electricity', 'Water', 'Internet provider', 'Mobile carrier', 'Gas'],
    Government: ['Tax office', 'Health insurance', 'Pension', 'Driving licence', 'Post office'],
    Games: ['Steam', 'Epic Games', 'Battle.net', 'GOG', 'Nintendo', 'PlayStation', 'Xbox'],
    Archive: ['Old forum', 'Old shop', 'Former employer', 'School portal', 'Old email'],
};
const FIRST = ['alice', 'bob', 'carmen', 'diego', 'eva', 'farid', 'greta', 'hugo', 'ines', 'jon'];
const DOMAINS = ['example.com', 'example.org', 'mail.example', 'example.net'];
const PW_CHARS = 'abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789!#$%&*+-=?@_';
const B32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function password() {
    let s = '';
    const n = 14 + Math.floor(rand() * 12);
    for (let i = 0; i < n; ++i) s += PW_CHARS[Math.floor(rand() * PW_CHARS.length)];
    return s;
}

function slug(s) { return s.toLowerCase().replace(/[^a-z0-9]+/g, ''); }

function fill(e, n, service) {
    const who = pick(FIRST);
    // Several accounts per service: the title tells them apart as people do.
    e.fields.set('Title', chance(0.5) ? service : `${service} (${who} ${n})`);
    if (!chance(0.06)) {
        e.fields.set('UserName', chance(0.6) ? `${who}.${n}@${pick(DOMAINS)}` : `${who}${n}`);
    }
    e.fields.set('Password', kdbxweb.ProtectedValue.fromString(password()));
    if (!chance(0.1)) {
        e.fields.set('URL', `https://${chance(0.5) ? 'www.' : 'login.'}${slug(service)}.example/` +
            (chance(0.5) ? 'signin' : ''));
    }
    if (chance(0.16)) {
        e.fields.set('Notes', chance(0.5)
            ? `Security question: first pet → ${pick(FIRST)}\nCustomer number ${100000 + n}`
            : `Recovery codes kept on paper. Account opened ${2010 + (n % 15)}.`);
    }
    if (chance(0.1)) {
        let secret = '';
        for (let i = 0; i < 32; ++i) secret += B32[Math.floor(rand() * 32)];
        e.fields.set('otp', kdbxweb.ProtectedValue.fromString(
            `otpauth://totp/${encodeURIComponent(service)}:${who}?secret=${secret}` +
            `&issuer=${encodeURIComponent(service)}&period=30&digits=6&algorithm=SHA1`));
    }
    if (chance(0.04)) e.fields.set('PIN', kdbxweb.ProtectedValue.fromString(String(1000 + n % 9000)));
    if (chance(0.3)) e.tags = chance(0.5) ? ['personal'] : ['shared', 'family'];
}

function create(password_, entries) {
    const db = kdbxweb.Kdbx.create(new kdbxweb.Credentials(
        kdbxweb.ProtectedValue.fromString(password_)), 'Road 10k');
    db.setVersion(4);
    setDefaultKdf(db);
    const root = db.getDefaultGroup();
    const names = Object.keys(GROUPS);
    const groups = names.map((name) => db.createGroup(root, name));
    for (let n = 0; n < entries; ++n) {
        const g = Math.floor(rand() * names.length);
        const service = pick(GROUPS[names[g]]);
        const e = db.createEntry(groups[g]);
        fill(e, n, service);
        if (chance(0.33)) {
            const versions = 1 + Math.floor(rand() * 3);
            for (let v = 0; v < versions; ++v) {
                e.pushHistory();
                e.fields.set('Password', kdbxweb.ProtectedValue.fromString(password()));
            }
        }
    }
    return db;
}

async function main() {
    const [out, pw, count] = process.argv.slice(2);
    if (!out || !pw) throw new Error('usage: make_vault.js OUT PASSWORD [ENTRIES]');
    const db = create(pw, count ? Number(count) : 10000);
    fs.mkdirSync(path.dirname(path.resolve(out)), { recursive: true });
    const tmp = `${out}.part`;
    fs.writeFileSync(tmp, Buffer.from(await db.save()));
    fs.renameSync(tmp, out);
}

main().catch((err) => {
    process.stderr.write(String(err && err.stack ? err.stack : err) + '\n');
    process.exit(1);
});
