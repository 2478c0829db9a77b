// The phone's side of the QR sign-in, written apart from the program with node:crypto: read the computer's
// QR text, seal the handover for its key, hand it to the helper service.
import {
    createCipheriv,
    createPublicKey,
    diffieHellman,
    generateKeyPairSync,
    hkdfSync,
    randomBytes,
} from "node:crypto";
import { readFileSync } from "node:fs";
import { request } from "node:https";

export const LABEL = "qavu.link.v1";

// "drelt-link:1:ID:KEY:NAME" -> {id, key (32 bytes), name}; throws on any other shape.
export function readQr(text) {
    const m = /^drelt-link:1:([A-Za-z0-9_-]{22}):([A-Za-z0-9_-]{43}):([A-Za-z0-9._-]{1,32})$/.exec(text);
    if (!m) throw new Error(`not a sign-in code: ${JSON.stringify(text)}`);
    const key = Buffer.from(m[2], "base64url");
    if (key.length !== 32) throw new Error("the code's key is not 32 bytes");
    return { id: m[1], key, name: m[3] };
}

// The payload sealed for the computer's key: {pub, ct} in standard Base64 with padding. The salt is the
// recipient's key followed by the sealer's.
export function seal(computerKey, id, plaintext) {
    const { publicKey, privateKey } = generateKeyPairSync("x25519");
    const own = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
    const peer = createPublicKey({ key: { kty: "OKP", crv: "X25519", x: computerKey.toString("base64url") }, format: "jwk" });
    const shared = diffieHellman({ privateKey, publicKey: peer });
    const key = Buffer.from(hkdfSync("sha256", shared, Buffer.concat([computerKey, own]), Buffer.from(LABEL), 32));
    const nonce = randomBytes(12);
    const cipher = createCipheriv("chacha20-poly1305", key, nonce, { authTagLength: 16 });
    const plain = Buffer.from(plaintext, "utf8");
    cipher.setAAD(Buffer.from(`${LABEL}:${id}`), { plaintextLength: plain.length });
    const body = Buffer.concat([cipher.update(plain), cipher.final()]);
    return { pub: own.toString("base64"), ct: Buffer.concat([nonce, body, cipher.getAuthTag()]).toString("base64") };
}

// POST base/link/ID with the sealed answer, trusting the given CA file; the status and the JSON answer.
export function handOver(base, caFile, id, answer) {
    const url = new URL(`${base}/link/${id}`);
    const text = JSON.stringify(answer);
    return new Promise((resolve, reject) => {
        const req = request(
            url,
            {
                method: "POST",
                ca: readFileSync(caFile),
                headers: { "content-type": "application/json", "content-length": Buffer.byteLength(text) },
                timeout: 15000,
            },
            (res) => {
                const chunks = [];
                res.on("data", (c) => chunks.push(c));
                res.on("end", () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString("utf8") }));
            },
        );
        req.on("timeout", () => req.destroy(new Error("the helper service did not answer")));
        req.on("error", reject);
        req.end(text);
    });
}
