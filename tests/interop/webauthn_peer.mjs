// Independent check of passkeys made by Tessarn: @simplewebauthn/server verifies registrations
// and assertions, and node's crypto (OpenSSL) reads the PKCS#8 private keys.
// Usage: node webauthn_peer.mjs CASES.json  -> results as JSON on stdout.
import { readFileSync } from 'node:fs';
import { createPrivateKey } from 'node:crypto';
import { verifyAuthenticationResponse, verifyRegistrationResponse } from '@simplewebauthn/server';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const fromB64url = (text) => new Uint8Array(Buffer.from(text, 'base64url'));
const toB64url = (bytes) => Buffer.from(bytes).toString('base64url');

const registrations = [];
for (const c of cases.registrations ?? []) {
  const out = { name: c.name, verified: false };
  try {
    const result = await verifyRegistrationResponse({
      response: {
        id: c.credentialId,
        rawId: c.credentialId,
        type: 'public-key',
        clientExtensionResults: {},
        response: { clientDataJSON: c.clientDataJSON, attestationObject: c.attestationObject },
      },
      expectedChallenge: c.challenge,
      expectedOrigin: c.origin,
      expectedRPID: c.rpID,
      requireUserVerification: true,
    });
    out.verified = result.verified;
    if (result.verified) {
      const info = result.registrationInfo;
      out.fmt = info.fmt;
      out.aaguid = info.aaguid;
      out.credentialId = info.credential.id;
      out.publicKey = toB64url(info.credential.publicKey);
      out.counter = info.credential.counter;
      out.userVerified = info.userVerified;
      out.deviceType = info.credentialDeviceType;
      out.backedUp = info.credentialBackedUp;
    }
  } catch (e) {
    out.error = String(e.message ?? e);
  }
  registrations.push(out);
}

const authentications = [];
for (const c of cases.authentications ?? []) {
  const out = { name: c.name, verified: false };
  try {
    const registered = registrations[c.registration];
    const result = await verifyAuthenticationResponse({
      response: {
        id: c.credentialId,
        rawId: c.credentialId,
        type: 'public-key',
        clientExtensionResults: {},
        response: {
          clientDataJSON: c.clientDataJSON,
          authenticatorData: c.authenticatorData,
          signature: c.signature,
          userHandle: c.userHandle,
        },
      },
      expectedChallenge: c.challenge,
      expectedOrigin: c.origin,
      expectedRPID: c.rpID,
      credential: { id: registered.credentialId, publicKey: fromB64url(registered.publicKey), counter: 0 },
      requireUserVerification: true,
    });
    out.verified = result.verified;
    if (result.verified) {
      out.newCounter = result.authenticationInfo.newCounter;
      out.deviceType = result.authenticationInfo.credentialDeviceType;
      out.backedUp = result.authenticationInfo.credentialBackedUp;
    }
  } catch (e) {
    out.error = String(e.message ?? e);
  }
  authentications.push(out);
}

const keys = [];
for (const c of cases.keys ?? []) {
  const out = { name: c.name };
  try {
    const jwk = createPrivateKey({ key: c.pem, format: 'pem' }).export({ format: 'jwk' });
    Object.assign(out, { kty: jwk.kty, crv: jwk.crv, d: jwk.d, x: jwk.x, y: jwk.y });
  } catch (e) {
    out.error = String(e.message ?? e);
  }
  keys.push(out);
}

process.stdout.write(JSON.stringify({ registrations, authentications, keys }));
