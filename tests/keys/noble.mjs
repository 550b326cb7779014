// The independent side of the differential test: ML-KEM-768 from @noble/post-quantum.
// Usage: node noble.mjs keygen|decap|encap < cases > answers, one case per line.
//   keygen: "seed m flipAt" (hex, hex, decimal) -> "ek dk c k kFlipped" (hex): keys from the
//           64-byte seed d || z, encapsulation to ek with m, and decapsulation of c with byte
//           flipAt changed (implicit rejection).
//   decap:  "dk c" (hex) -> "k" (hex)
//   encap:  "ek" (Base64) -> "c k" (Base64), with noble's own randomness.
import { readFileSync, writeSync } from 'node:fs';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const fromHex = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const toHex = (b) => Buffer.from(b).toString('hex').toUpperCase();
const toB64 = (b) => Buffer.from(b).toString('base64');

const answers = {
  keygen([seed, m, flipAt]) {
    const { publicKey, secretKey } = ml_kem768.keygen(fromHex(seed));
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, fromHex(m));
    const flipped = Uint8Array.from(cipherText);
    flipped[Number(flipAt)] ^= 1;
    const rejected = ml_kem768.decapsulate(flipped, secretKey);
    return [publicKey, secretKey, cipherText, sharedSecret, rejected].map(toHex).join(' ');
  },
  decap([dk, c]) {
    return toHex(ml_kem768.decapsulate(fromHex(c), fromHex(dk)));
  },
  encap([ek]) {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(Uint8Array.from(Buffer.from(ek, 'base64')));
    return `${toB64(cipherText)} ${toB64(sharedSecret)}`;
  },
};

const answer = answers[process.argv[2]];
if (!answer) {
  process.stderr.write('mode must be keygen, decap or encap\n');
  process.exit(2);
}
const lines = readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
writeSync(1, lines.map((l) => answer(l.split(' '))).join('\n') + '\n');
