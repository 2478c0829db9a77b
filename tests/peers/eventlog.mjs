// Every room event the peer has seen (timeline, state, receipts and typing), in arrival order, with
// waiters for the first one that matches.
// An encrypted event is kept as it is and matched on its decrypted form once that arrives.

// A plain-object view of an event: what wait_event answers and what predicates look at.
export function view(ev) {
    const v = {
        event_id: ev.getId(),
        room_id: ev.getRoomId(),
        type: ev.getType(),
        sender: ev.getSender(),
        content: ev.getContent(),
        origin_server_ts: ev.getTs(),
        encrypted: ev.isEncrypted(),
    };
    if (ev.isState()) v.state_key = ev.getStateKey();
    if (ev.isDecryptionFailure()) v.decryption_failure = ev.decryptionFailureReason ?? true;
    if (ev.isRedacted()) v.redacted = true;
    return v;
}

// Does `value` hold everything in `want` (objects compared key by key, everything else exactly)?
export function contains(value, want) {
    if (want === null || typeof want !== "object") return value === want;
    if (value === null || typeof value !== "object") return false;
    if (Array.isArray(want)) {
        return Array.isArray(value) && want.length === value.length && want.every((w, i) => contains(value[i], w));
    }
    return Object.entries(want).every(([k, w]) => contains(value[k], w));
}

// A predicate from wait_event's fields: room, type, sender, body, state_key, event_id, content (a subset).
export function predicate(p) {
    return (v) =>
        (p.room === undefined || v.room_id === p.room) &&
        (p.type === undefined || v.type === p.type) &&
        (p.sender === undefined || v.sender === p.sender) &&
        (p.body === undefined || v.content?.body === p.body) &&
        (p.state_key === undefined || v.state_key === p.state_key) &&
        (p.event_id === undefined || v.event_id === p.event_id) &&
        (p.content === undefined || contains(v.content, p.content));
}

export class EventLog {
    #entries = []; // {seq, ev}
    #ids = new Set();
    #waiters = new Set();

    get seq() {
        return this.#entries.length;
    }

    // Returns the new entry's sequence number, or 0 when the event was already there or is a local echo.
    // Events without an id (receipts, typing, room account data) are kept each time they come.
    add(ev) {
        const id = ev.getId();
        if (id) {
            if (id.startsWith("~") || this.#ids.has(id)) return 0;
            this.#ids.add(id);
        }
        const seq = this.#entries.length + 1;
        this.#entries.push({ seq, ev });
        this.changed();
        return seq;
    }

    // Something about a known event changed (it was decrypted, say): check the waiters again.
    changed() {
        for (const w of this.#waiters) w.check();
    }

    find(match, since = 0) {
        for (const e of this.#entries) {
            if (e.seq <= since) continue;
            const v = view(e.ev);
            if (match(v)) return { seq: e.seq, event: v };
        }
        return null;
    }

    // Every matching entry after `since`, oldest first.
    findAll(match, since = 0) {
        const out = [];
        for (const e of this.#entries) {
            if (e.seq <= since) continue;
            const v = view(e.ev);
            if (match(v)) out.push({ seq: e.seq, event: v });
        }
        return out;
    }

    wait(match, since, timeoutMs) {
        return new Promise((resolve, reject) => {
            const w = {
                check: () => {
                    const hit = this.find(match, since);
                    if (hit) done(() => resolve(hit));
                },
            };
            const timer = setTimeout(
                () => done(() => reject(new Error(`no matching event within ${timeoutMs} ms`))),
                timeoutMs,
            );
            const done = (settle) => {
                clearTimeout(timer);
                this.#waiters.delete(w);
                settle();
            };
            this.#waiters.add(w);
            w.check();
        });
    }
}
