// kdbxweb from tests/interop/node_modules (run `npm ci` there first) with hash-wasm's Argon2,
// for the benchmarks' vault makers.
'use strict';
const path = require('path');
module.paths.unshift(path.join(__dirname, '../tests/interop/node_modules'));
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

// The default key derivation of a new vault: Argon2id, t=10, 64 MiB, p=4.
function setDefaultKdf(db) {
    const T = kdbxweb.VarDictionary.ValueType;
    db.setKdf(kdbxweb.Consts.KdfId.Argon2id);
    db.header.kdfParameters.set('I', T.UInt64, kdbxweb.Int64.from(10));
    db.header.kdfParameters.set('M', T.UInt64, kdbxweb.Int64.from(64 * 1024 * 1024));
    db.header.kdfParameters.set('P', T.UInt32, 4);
    db.header.kdfParameters.set('V', T.UInt32, 0x13);
}

module.exports = { kdbxweb, setDefaultKdf };
