#!/usr/bin/env python3
"""Seeds a large account on a test homeserver through the client-server API: rooms of several kinds
(direct chats, groups with other members, encrypted rooms), messages with replies, edits, reactions and
pictures. Optionally records the account's initial /sync answer (with drelt's filter) for
`bench-sync --answer FILE`, and keeps a copy of the homeserver's database so later runs restore it in
seconds instead of seeding again.

    bench/seed_sync_account.py --rooms 500 --events 20000 --account /tmp/large.json --keep /var/tmp/large
    bench/seed_sync_account.py --restore /var/tmp/large --account /tmp/large.json

The homeserver, its registration secret, its control command and the test peer come from DRELT_TEST_HS,
DRELT_TEST_HS_SECRET, DRELT_TEST_SYNAPSE and DRELT_TEST_PEER (run it inside tests/env/session).

The encrypted rooms' messages come from the account's first device and the rooms' other members, each a
client of its own (the test peer, matrix-js-sdk with its Rust crypto). The first device sets up
cross-signing, secret storage under a new recovery key and a key backup, receives every room key and
backs them all up, as a user's first device does; a device that signs in later opens that history with
the recovery key. The backup lives in the homeserver's database, so --keep and --restore carry it.

Seeding 500 rooms, 20,000 messages and 2,900 encrypted ones takes about 21 minutes on Synapse with SQLite
(the encrypted ones go in beside the others, in about 7 of those minutes).
The account's credentials, its recovery key and each encrypted room's last message go to --account FILE
(mode 0600), never to the output.
"""
import argparse
import concurrent.futures
import hashlib
import hmac
import itertools
import json
import os
import shlex
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import struct
import zlib

HS = os.environ.get("DRELT_TEST_HS", "")
SECRET = os.environ.get("DRELT_TEST_HS_SECRET", "")
CONTROL = os.environ.get("DRELT_TEST_SYNAPSE", "")
PEER = os.environ.get("DRELT_TEST_PEER", "")
STATE = os.environ.get("DRELT_TEST_STATE", "/tmp")


def call(method, path, token=None, body=None, query=None, timeout=120, raw=None, content_type=None):
    url = HS + path + ("?" + urllib.parse.urlencode(query) if query else "")
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", content_type or "application/json")
    if token:
        req.add_header("Authorization", "Bearer " + token)
    for attempt in range(5):
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            if e.code == 429 and attempt < 4:
                time.sleep(1 + attempt)
                continue
            raise SystemExit(f"{method} {path.split('?')[0]} answered {e.code}")


class Peer:
    """The test peer (tests/peers/peer.mjs) signed in as one user: requests go out from any thread, each
    answered in turn; its log goes to the run's peer folder."""

    def __init__(self, who, name, password=None):
        os.makedirs(os.path.join(STATE, "peers"), exist_ok=True)
        self.log = open(os.path.join(STATE, "peers", f"seed-{name}-{os.getpid()}.log"), "w")
        self.proc = subprocess.Popen(shlex.split(PEER), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True)
        self.ids = itertools.count(1)
        self.lock = threading.Lock()
        self.waiting = {}
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.must("login", homeserver=HS, user=who["localpart"], password=password or who["password"],
                  device_name=name, timeout_ms=600000, timeout=660)

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            if "id" not in msg:
                continue
            with self.lock:
                slot = self.waiting.pop(msg["id"], None)
            if slot:
                slot[1] = msg
                slot[0].set()
        with self.lock:
            for slot in self.waiting.values():
                slot[0].set()

    def must(self, cmd, timeout=300, **args):
        slot = [threading.Event(), None]
        with self.lock:
            rid = next(self.ids)
            self.waiting[rid] = slot
            self.proc.stdin.write(json.dumps(dict(args, id=rid, cmd=cmd)) + "\n")
            self.proc.stdin.flush()
        if not slot[0].wait(timeout) or not slot[1]:
            raise SystemExit(f"the peer's {cmd} did not answer (log: {self.log.name})")
        if not slot[1].get("ok"):
            raise SystemExit(f"the peer's {cmd} failed: {slot[1].get('error')} (log: {self.log.name})")
        return slot[1]

    def stop(self):
        """Stops the client and leaves its device, as a phone put away would."""
        try:
            self.must("stop", timeout=30)
        finally:
            self.proc.wait(30)
            self.log.close()


def register(localpart):
    nonce = call("GET", "/_synapse/admin/v1/register")["nonce"]
    password = "pw-" + localpart
    mac = hmac.new(SECRET.encode(), b"\0".join([nonce.encode(), localpart.encode(), password.encode(), b"notadmin"]),
                   hashlib.sha1).hexdigest()
    r = call("POST", "/_synapse/admin/v1/register",
             body={"nonce": nonce, "username": localpart, "password": password, "admin": False, "mac": mac})
    return {"user_id": r["user_id"], "access_token": r["access_token"], "device_id": r["device_id"],
            "localpart": localpart, "password": password}


def q(s):
    return urllib.parse.quote(s, safe="")


def small_png(w=64, h=48):
    """A plain PNG picture, made here so the seed needs no file of its own."""
    raw = b"".join(b"\0" + b"".join(bytes((x * 4 % 256, y * 5 % 256, 128)) for x in range(w)) for y in range(h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def synapse(command):
    if not CONTROL:
        sys.exit("DRELT_TEST_SYNAPSE is not set: run inside tests/env/session")
    subprocess.run([CONTROL, command], check=True, stdout=subprocess.DEVNULL)


def datadir():
    return subprocess.run([CONTROL, "datadir"], check=True, capture_output=True, text=True).stdout.strip()


KEPT = ["homeserver.db", "media_store"]


def keep(to):
    """Copies the homeserver's database and media, stopped so the copy is whole."""
    synapse("stop")
    try:
        os.makedirs(to, exist_ok=True)
        for name in KEPT:
            src, dst = os.path.join(datadir(), name), os.path.join(to, name)
            if os.path.isdir(dst):
                shutil.rmtree(dst)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            elif os.path.exists(src):
                shutil.copy2(src, dst)
    finally:
        synapse("start")


def restore(frm):
    synapse("stop")
    try:
        for name in KEPT:
            src, dst = os.path.join(frm, name), os.path.join(datadir(), name)
            for old in (dst, dst + "-wal", dst + "-shm"):
                if os.path.isdir(old):
                    shutil.rmtree(old)
                elif os.path.exists(old):
                    os.remove(old)
            if os.path.isdir(src):
                shutil.copytree(src, dst)
            elif os.path.exists(src):
                shutil.copy2(src, dst)
    finally:
        synapse("start")


def write_account(path, account):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(account, f)


def seed_encrypted(a, me, members, rooms, encrypted):
    """Messages in the encrypted rooms from the account's first device and the rooms' other members, each
    from a client of its own (the test peer). The first device set up secret storage and key backup with a
    recovery key, got every room key (its own and the members', sent to it) and backed them all up, so a
    device that signs in later opens the history with that key. Answers the recovery key and each room's
    last message."""
    t0 = time.time()
    first = Peer(me, "first-device")
    recovery = first.must("bootstrap_recovery", password=me["password"])
    print(f"first device with secret storage and key backup {recovery['backup_version']} "
          f"in {time.time() - t0:.0f} s", flush=True)

    # Message n of room r comes from the account one time in five, else from one of its three members.
    per_room = a.encrypted_events // max(1, len(encrypted))
    plan = {}  # sender index (-1: the account) -> [(room index, n)]
    for r in encrypted:
        for n in range(per_room - 1):
            who = -1 if n % 5 == 0 else (r + n % 3) % len(members)
            plan.setdefault(who, []).append((r, n))
    sessions = 0
    for who, items in plan.items():
        for r in set(r for r, _ in items):
            count = sum(1 for x, _ in items if x == r)
            sessions += (count + a.rotate - 1) // a.rotate
    sent = [0]
    sent_lock = threading.Lock()

    def send_all(peer, items):
        # Each room's messages in order; a new room key every `rotate` messages, as after a member
        # change or the key's age would bring.
        mine = {}
        last = {}
        for r, n in items:
            room = rooms[r]
            k = mine.get(room, 0)
            if k and k % a.rotate == 0:
                peer.must("discard_session", room=room)
            mine[room] = k + 1
            content = {"msgtype": "m.text", "body": f"secret message {n} in room {r}"}
            if room in last and n % 9 == 4:
                content = {"msgtype": "m.text", "body": f"secret reply {n} in room {r}",
                           "m.relates_to": {"m.in_reply_to": {"event_id": last[room]}}}
            last[room] = peer.must("send_event", room=room, type="m.room.message", content=content)["event_id"]
            with sent_lock:
                sent[0] += 1
                if sent[0] % 500 == 0:
                    print(f"{sent[0]} encrypted messages after {time.time() - t0:.0f} s", flush=True)

    def member(who):
        peer = Peer(members[who], f"member{who}")
        try:
            send_all(peer, plan[who])
        finally:
            peer.stop()

    with concurrent.futures.ThreadPoolExecutor(a.jobs + 1) as pool:
        own = pool.submit(send_all, first, plan.get(-1, []))
        for f in [pool.submit(member, who) for who in plan if who >= 0]:
            f.result()
        own.result()
    # The last message of every room is the account's, so a reader knows what each row must show.
    last = {}
    for r in encrypted:
        body = f"room {r}: last secret"
        first.must("discard_session", room=rooms[r])
        first.must("send_text", room=rooms[r], body=body)
        last[rooms[r]] = body
    sessions += len(encrypted)
    backup = first.must("backup_wait", count=sessions, timeout_ms=600000, timeout=660)
    first.stop()
    print(f"{sent[0] + len(encrypted)} encrypted messages, {backup['count']} room keys in the backup, "
          f"in {time.time() - t0:.0f} s", flush=True)
    return recovery["recovery_key"], last


def seed(a):
    stamp = str(int(time.time()))
    me = register("bench" + stamp)
    members = [register(f"benchm{i}x{stamp}") for i in range(a.members)]
    t0 = time.time()
    png = small_png()
    picture = call("POST", "/_matrix/media/v3/upload", members[0]["access_token"], raw=png,
                   content_type="image/png", query={"filename": "picture.png"})["content_uri"]

    # Room i: a direct chat with member i for the first `direct`, then encrypted rooms, then groups of
    # three members.
    def kind(i):
        if i < a.direct:
            return "direct"
        return "encrypted" if i < a.direct + a.encrypted else "group"

    def make_room(i):
        owner = members[i % len(members)]
        others = [] if kind(i) == "direct" else [members[(i + k) % len(members)] for k in (1, 2)]
        body = {"preset": "private_chat", "invite": [me["user_id"]] + [o["user_id"] for o in others]}
        if kind(i) == "direct":
            body["is_direct"] = True
        else:
            body["name"] = f"Bench room {i}"
        if kind(i) == "encrypted":
            body["initial_state"] = [{"type": "m.room.encryption", "state_key": "",
                                      "content": {"algorithm": "m.megolm.v1.aes-sha2"}}]
        room = call("POST", "/_matrix/client/v3/createRoom", owner["access_token"], body)["room_id"]
        for who in [me] + others:
            call("POST", f"/_matrix/client/v3/join/{q(room)}", who["access_token"], {})
        return room

    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        rooms = list(pool.map(make_room, range(a.rooms)))
    direct = {}
    for i in range(min(a.direct, a.rooms)):
        direct.setdefault(members[i % len(members)]["user_id"], []).append(rooms[i])
    call("PUT", f"/_matrix/client/v3/user/{q(me['user_id'])}/account_data/m.direct", me["access_token"], direct)
    print(f"{a.rooms} rooms ({a.direct} direct, {a.encrypted} encrypted) in {time.time() - t0:.0f} s", flush=True)

    plain = [i for i in range(a.rooms) if kind(i) != "encrypted"]
    last = {}  # the last event of each room, for replies, edits and reactions

    def send(n):
        r = plain[n % len(plain)]
        room = rooms[r]
        sender = me if n % 5 == 0 else members[(r + n % 3) % len(members)]
        if kind(r) == "direct" and sender is not me:
            sender = members[r % len(members)]
        path = f"/_matrix/client/v3/rooms/{q(room)}/send"
        txn = f"b{stamp}-{n}"
        prev = last.get(room)
        if n % 120 == 7:
            content = {"msgtype": "m.image", "body": "picture.png", "url": picture,
                       "info": {"mimetype": "image/png", "w": 64, "h": 48, "size": len(png)}}
        elif prev and n % 17 == 3:
            content = {"msgtype": "m.text", "body": f"reply {n}", "m.relates_to": {"m.in_reply_to": {"event_id": prev[0]}}}
        elif prev and n % 23 == 5 and prev[1] == sender["user_id"]:
            content = {"msgtype": "m.text", "body": f"* edited {n}", "m.new_content": {"msgtype": "m.text", "body": f"edited {n}"},
                       "m.relates_to": {"rel_type": "m.replace", "event_id": prev[0]}}
        elif prev and n % 11 == 4:
            call("PUT", f"{path}/m.reaction/{txn}", sender["access_token"],
                 {"m.relates_to": {"rel_type": "m.annotation", "event_id": prev[0], "key": "👍"}})
            return
        else:
            content = {"msgtype": "m.text", "body": f"benchmark message {n}"}
        ev = call("PUT", f"{path}/m.room.message/{txn}", sender["access_token"], content)["event_id"]
        last[room] = (ev, sender["user_id"])
        if (n + 1) % 1000 == 0:
            print(f"{n + 1} messages after {time.time() - t0:.0f} s", flush=True)

    # Each room's messages go out from one task in order; rooms side by side.
    def send_room(r_index):
        for n in range(r_index, a.events, len(plain)):
            send(n)

    # The encrypted rooms' history goes in beside the plain rooms'.
    encrypted = [i for i in range(a.rooms) if kind(i) == "encrypted"]
    with concurrent.futures.ThreadPoolExecutor(1) as side:
        secret = side.submit(seed_encrypted, a, me, members, rooms, encrypted) if encrypted and a.encrypted_events else None
        with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
            list(pool.map(send_room, range(len(plain))))
        if secret:
            me["recovery_key"], me["encrypted_last"] = secret.result()
    print(f"seeded in {time.time() - t0:.0f} s", flush=True)
    me["rooms"] = a.rooms
    return me


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rooms", type=int, default=500)
    ap.add_argument("--events", type=int, default=20000)
    ap.add_argument("--direct", type=int, default=50, help="direct chats among the rooms")
    ap.add_argument("--encrypted", type=int, default=50, help="encrypted rooms among the rooms")
    ap.add_argument("--members", type=int, default=50, help="other members")
    ap.add_argument("--encrypted-events", type=int, default=2900, help="messages in the encrypted rooms")
    ap.add_argument("--rotate", type=int, default=8, help="messages of one sender under one room key")
    ap.add_argument("--answer", help="where to write the initial sync answer")
    ap.add_argument("--account", help="where to write the seeded account (mode 0600)")
    ap.add_argument("--keep", help="keep a copy of the homeserver's data here after seeding")
    ap.add_argument("--restore", help="restore the homeserver's data kept here instead of seeding")
    ap.add_argument("--timeline-limit", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=4)
    a = ap.parse_args()
    if not HS or not SECRET or not PEER:
        sys.exit("DRELT_TEST_HS, DRELT_TEST_HS_SECRET and DRELT_TEST_PEER are not set: run inside tests/env/session")

    if a.restore:
        t0 = time.time()
        restore(a.restore)
        with open(os.path.join(a.restore, "account.json")) as f:
            me = json.load(f)
        print(f"restored in {time.time() - t0:.1f} s", flush=True)
    else:
        me = seed(a)
        if a.keep:
            keep(a.keep)
            write_account(os.path.join(a.keep, "account.json"), me)
    if a.account:
        write_account(a.account, me)
    if a.answer:
        lazy = {"lazy_load_members": True}
        flt = {"room": {"state": lazy, "timeline": dict(lazy, limit=a.timeline_limit)},
               "presence": {"not_types": ["*"]}}
        t1 = time.time()
        answer = call("GET", "/_matrix/client/v3/sync", me["access_token"],
                      query={"filter": json.dumps(flt), "set_presence": "offline", "timeout": "0"}, timeout=600)
        print(f"initial sync answered in {time.time() - t1:.1f} s", flush=True)
        with open(a.answer, "w") as f:
            json.dump(answer, f)


if __name__ == "__main__":
    main()
