// An independent client (matrix-js-sdk with its Rust crypto) sets an account up the way a phone would:
// cross-signing, secret storage with a fresh recovery key, a new key backup, then encrypted messages in a
// room, whose keys its backup uploads. Prints one JSON line: the recovery key, the room, the exported keys.
// Usage: node peer_bootstrap.mjs HOMESERVER LOCALPART PASSWORD
for (const name of ["log", "info", "debug", "trace", "warn"]) console[name] = console.error;

const [homeserver, localpart, password] = process.argv.slice(2);
if (!password) {
    console.error("usage: node peer_bootstrap.mjs HOMESERVER LOCALPART PASSWORD");
    process.exit(2);
}

let sdk;
try {
    sdk = await import("matrix-js-sdk");
    (await import("matrix-js-sdk/lib/logger.js")).logger.setLevel("warn");
} catch (err) {
    console.error(`matrix-js-sdk cannot be loaded (run 'npm ci' at the top of the checkout): ${err.message}`);
    process.exit(1);
}

async function until(what, timeoutMs, test) {
    const end = Date.now() + timeoutMs;
    for (;;) {
        if (await test()) return;
        if (Date.now() > end) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
        await new Promise((r) => setTimeout(r, 100));
    }
}

async function main() {
    const anon = sdk.createClient({ baseUrl: homeserver });
    const login = await anon.loginRequest({
        type: "m.login.password",
        identifier: { type: "m.id.user", user: localpart },
        password,
        device_id: "PHONE",
    });
    let recoveryKey = null;
    const cryptoCallbacks = {
        getSecretStorageKey: async ({ keys }) => {
            const id = Object.keys(keys)[0];
            return recoveryKey ? [id, recoveryKey.privateKey] : null;
        },
    };
    const client = sdk.createClient({
        baseUrl: homeserver,
        userId: login.user_id,
        deviceId: login.device_id,
        accessToken: login.access_token,
        cryptoCallbacks,
    });
    await client.initRustCrypto({ useIndexedDB: false });
    const synced = new Promise((resolve) =>
        client.on(sdk.ClientEvent.Sync, (s) => (s === "PREPARED" || s === "SYNCING") && resolve()),
    );
    await client.startClient({ initialSyncLimit: 10 });
    await synced;

    const crypto = client.getCrypto();
    const auth = { type: "m.login.password", identifier: { type: "m.id.user", user: localpart }, password };
    await crypto.bootstrapCrossSigning({ authUploadDeviceSigningKeys: async (makeRequest) => makeRequest(auth) });
    recoveryKey = await crypto.createRecoveryKeyFromPassphrase();
    await crypto.bootstrapSecretStorage({
        createSecretStorageKey: async () => recoveryKey,
        setupNewSecretStorage: true,
        setupNewKeyBackup: true,
    });
    const version = await crypto.getActiveSessionBackupVersion();

    const { room_id: roomId } = await client.createRoom({
        name: "history",
        initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
    });
    await until("the room", 30000, async () => (await crypto.isEncryptionEnabledInRoom(roomId)));
    // Two Megolm sessions: the second message after the first key was dropped.
    await client.sendEvent(roomId, "m.room.message", { msgtype: "m.text", body: "first secret line" });
    await crypto.forceDiscardSession(roomId);
    await client.sendEvent(roomId, "m.room.message", { msgtype: "m.text", body: "second secret line" });

    const keys = (await crypto.exportRoomKeys()).filter((k) => k.room_id === roomId);
    await until("the backup upload", 60000, async () => {
        const info = await client.http.authedRequest(sdk.Method.Get, "/room_keys/version");
        return info.count >= keys.length;
    });
    process.stdout.write(
        JSON.stringify({
            user_id: login.user_id,
            recovery_key: recoveryKey.encodedPrivateKey,
            backup_version: version,
            room_id: roomId,
            keys: keys.map((k) => ({ session_id: k.session_id, session_key: k.session_key, sender_key: k.sender_key })),
        }) + "\n",
    );
    client.stopClient();
}

main().then(
    () => process.exit(0),
    (err) => {
        console.error(`peer set-up failed: ${err.stack ?? err}`);
        process.exit(1);
    },
);
