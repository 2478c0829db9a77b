// Matching and waiting in the peer's event log, with stand-ins for the SDK's event objects.
import assert from "node:assert/strict";
import { test } from "node:test";

import { EventLog, contains, predicate } from "./eventlog.mjs";

function fakeEvent(fields) {
    const e = { ...fields };
    return {
        set: (more) => Object.assign(e, more),
        getId: () => e.event_id,
        getRoomId: () => e.room_id ?? "!r:x",
        getType: () => e.type,
        getSender: () => e.sender ?? "@a:x",
        getContent: () => e.content ?? {},
        getTs: () => 0,
        isEncrypted: () => e.encrypted ?? false,
        isState: () => e.state_key !== undefined,
        getStateKey: () => e.state_key,
        isDecryptionFailure: () => false,
        isRedacted: () => false,
    };
}

test("content matches by subset, arrays and scalars exactly", () => {
    const rows = [
        [{ a: { b: 1, c: 2 } }, { a: { b: 1 } }, true],
        [{ a: { b: 1 } }, { a: { b: 2 } }, false],
        [{ a: [1, 2] }, { a: [1, 2] }, true],
        [{ a: [1, 2] }, { a: [1] }, false],
        [{ a: "1" }, { a: 1 }, false],
        [{}, { a: null }, false],
        [{ a: null }, { a: null }, true],
    ];
    for (const [value, want, expected] of rows) assert.equal(contains(value, want), expected, JSON.stringify([value, want]));
});

test("a predicate checks every field it is given", () => {
    const v = { room_id: "!r", type: "m.room.message", sender: "@a", content: { body: "hi", msgtype: "m.text" } };
    assert.ok(predicate({ room: "!r", type: "m.room.message", body: "hi" })(v));
    assert.ok(predicate({ content: { msgtype: "m.text" } })(v));
    assert.ok(!predicate({ room: "!other" })(v));
    assert.ok(!predicate({ sender: "@b" })(v));
    assert.ok(!predicate({ state_key: "" })(v));
});

test("waiting sees earlier events, later ones, and decryption that comes afterwards", async () => {
    const log = new EventLog();
    log.add(fakeEvent({ event_id: "$1", type: "m.room.message", content: { body: "one" } }));
    assert.equal((await log.wait(predicate({ body: "one" }), 0, 100)).seq, 1);
    await assert.rejects(log.wait(predicate({ body: "one" }), 1, 50), /within 50 ms/);

    const late = log.wait(predicate({ type: "m.room.message", body: "two" }), 0, 1000);
    const ev = fakeEvent({ event_id: "$2", type: "m.room.encrypted", encrypted: true });
    log.add(ev);
    assert.equal(log.add(ev), 0, "an event is recorded once");
    ev.set({ type: "m.room.message", content: { body: "two" } });
    log.changed();
    const hit = await late;
    assert.equal(hit.event.event_id, "$2");
    assert.equal(hit.event.encrypted, true);
    assert.equal(log.add(fakeEvent({ event_id: "~local", type: "x" })), 0, "local echoes are not recorded");
    const receipt = { type: "m.receipt", content: { $2: { "m.read": { "@b:x": { ts: 1 } } } } };
    assert.ok(log.add(fakeEvent(receipt)) > 0 && log.add(fakeEvent(receipt)) > 0, "id-less events are kept each time");
    const seen = await log.wait(predicate({ type: "m.receipt", content: { $2: { "m.read": { "@b:x": {} } } } }), 0, 100);
    assert.equal(seen.event.event_id, undefined);
});

test("findAll lists every match after the mark, oldest first", () => {
    const log = new EventLog();
    for (const [id, type] of [["$1", "m.room.message"], ["$2", "m.room.member"], ["$3", "m.room.message"]]) {
        log.add(fakeEvent({ event_id: id, type }));
    }
    const all = log.findAll(predicate({ type: "m.room.message" }));
    assert.deepEqual(
        all.map((h) => h.event.event_id),
        ["$1", "$3"],
    );
    assert.deepEqual(
        log.findAll(predicate({ type: "m.room.message" }), all[0].seq).map((h) => h.event.event_id),
        ["$3"],
    );
});
