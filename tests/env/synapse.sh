#!/usr/bin/env bash
# The test homeserver: Synapse from Debian unstable's matrix-synapse package (bookworm has none),
# installed once into a debootstrap chroot under /var/cache/drelt-test and reused by every run.
# Each server instance keeps its data (SQLite, media, keys, log) in its own folder inside the chroot,
# so several instances (one per test run, plus a rate-limited one) can share the chroot.
#
#   synapse.sh setup      make the chroot and install matrix-synapse (once; later runs reuse it)
#   synapse.sh start      write the config, start the instance, wait until it answers
#   synapse.sh stop       stop the instance (its data stays: a later start keeps the database)
#   synapse.sh restart    stop, then start
#   synapse.sh status     say whether the instance runs and answers (exit 1 when not)
#   synapse.sh reset      stop and delete the instance's data (a fresh database on the next start)
#   synapse.sh gc         delete data of instances whose owning test run has ended
#   synapse.sh datadir    print the instance's data folder as seen from the host
#   synapse.sh register USER PASSWORD [admin]   make a user by shared secret; prints the JSON answer
#   synapse.sh destroy    stop everything, delete the whole chroot
#
# Settings:
#   DRELT_SYNAPSE_ROOT    chroot folder (default /var/cache/drelt-test/synapse-sid)
#   DRELT_DEBIAN_MIRROR   Debian mirror (default: the host's own, from its apt sources)
#   SYNAPSE_INSTANCE      instance name, letters, digits, '-' and '_' (default dev)
#   SYNAPSE_PORT          plain HTTP listener on 127.0.0.1 (default 18008)
#   SYNAPSE_TLS_PORT      TLS listener on 127.0.0.1 (optional; needs the two below)
#   SYNAPSE_TLS_CERT, SYNAPSE_TLS_KEY   PEM certificate and key for the TLS listener
#   SYNAPSE_SECRET        registration shared secret (default: a random one kept with the data)
#   SYNAPSE_PROFILE       open (rate limits off, the default) or limited (low message and login limits)
#   SYNAPSE_SERVER_NAME   server name (default localhost)
#   SYNAPSE_OWNER_PID     pid of the test run that owns the instance (for gc)
#   SYNAPSE_START_TIMEOUT seconds to wait for the server to answer (default 120)
#   SYNAPSE_LOG_DIR       where reset keeps the instance's logs (synapse-INSTANCE.log) before deleting its data
set -euo pipefail

CACHE=/var/cache/drelt-test
ROOT=${DRELT_SYNAPSE_ROOT:-$CACHE/synapse-sid}
ROOT=${ROOT%/}
SUITE=sid
INSTANCE=${SYNAPSE_INSTANCE:-dev}
PORT=${SYNAPSE_PORT:-18008}
TLS_PORT=${SYNAPSE_TLS_PORT:-}
PROFILE=${SYNAPSE_PROFILE:-open}
SERVER_NAME=${SYNAPSE_SERVER_NAME:-localhost}
START_TIMEOUT=${SYNAPSE_START_TIMEOUT:-120}
DATA_IN=/srv/drelt/$INSTANCE   # as Synapse sees it inside the chroot
DATA=$ROOT$DATA_IN
READY=$ROOT/.drelt-synapse-version
URL=http://127.0.0.1:$PORT
LOG_DIR=${SYNAPSE_LOG_DIR:-}
# The log a person should read: the kept copy when there will be one.
LOG_REF=${LOG_DIR:+$LOG_DIR/synapse-$INSTANCE.log}
LOG_REF=${LOG_REF:-$DATA/homeserver.log}

say() { printf 'synapse: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }
now() { date +%s.%N; }
took() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.0f", b - a }'; }

case "$ROOT" in
    "$CACHE"/?*) ;;
    *) die "DRELT_SYNAPSE_ROOT must be a folder under $CACHE, not $ROOT." ;;
esac
[[ $INSTANCE =~ ^[A-Za-z0-9_-]+$ ]] || die "SYNAPSE_INSTANCE may hold only letters, digits, '-' and '_'."
case "$PROFILE" in open|limited) ;; *) die "SYNAPSE_PROFILE must be open or limited, not $PROFILE." ;; esac

need_root() { [ "$(id -u)" = 0 ] || die "not root: the test homeserver runs in a chroot, which needs root."; }

host_mirror() {
    local m=""
    if [ -r /etc/apt/sources.list.d/debian.sources ]; then
        m=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
            /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$m" ] && [ -r /etc/apt/sources.list ]; then
        m=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' \
            /etc/apt/sources.list)
    fi
    echo "${m%/}"
}

# True when something on 127.0.0.1 accepts connections on the port.
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ------------------------------------------------------------------ chroot
mount_proc() {
    # Kept mounted between runs: several instances share the chroot and start at any time.
    mountpoint -q "$ROOT/proc" || mount -t proc proc "$ROOT/proc"
    if [ ! -c "$ROOT/dev/null" ] || [ ! -c "$ROOT/dev/urandom" ]; then
        mountpoint -q "$ROOT/dev" || mount --bind /dev "$ROOT/dev"
    fi
}

unmount_all() {
    local m
    for m in "$ROOT/dev" "$ROOT/proc"; do
        if mountpoint -q "$m"; then umount "$m" 2>/dev/null || umount -l "$m"; fi
    done
}

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }

build_chroot() {
    local mirror=${DRELT_DEBIAN_MIRROR:-$(host_mirror)}
    [ -n "$mirror" ] || die "no Debian mirror in the host's apt sources: set DRELT_DEBIAN_MIRROR."
    command -v debootstrap >/dev/null || die "debootstrap is not installed (run scripts/deps test)."
    curl -fsS -o /dev/null -m 20 "$mirror/dists/$SUITE/Release" ||
        die "the Debian package archive cannot be reached ($mirror/dists/$SUITE/Release)."
    local t; t=$(now)
    if [ ! -e "$ROOT/.debootstrap-done" ]; then
        if [ -e "$ROOT" ]; then
            say "removing the unfinished chroot $ROOT"
            unmount_all
            rm -rf --one-file-system "$ROOT"
        fi
        say "building the Synapse chroot in $ROOT (first run on this machine: about 100 s)"
        mkdir -p "$CACHE"
        local rc=0
        timeout 900 debootstrap --variant=minbase "$SUITE" "$ROOT" "$mirror" >"$ROOT.debootstrap.log" 2>&1 || rc=$?
        if [ $rc != 0 ]; then
            [ $rc = 124 ] && die "debootstrap of Debian $SUITE did not finish within 15 minutes; its log: $ROOT.debootstrap.log"
            die "debootstrap of Debian $SUITE failed; its log: $ROOT.debootstrap.log"
        fi
        touch "$ROOT/.debootstrap-done"
        say "base system ready after $(took "$t") s"
    fi
    echo "deb $mirror $SUITE main" >"$ROOT/etc/apt/sources.list"
    # A frozen snapshot of unstable has a Release past its Valid-Until; signatures are still checked.
    printf '%s\n' 'Acquire::Check-Valid-Until "false";' 'APT::Install-Recommends "false";' \
        >"$ROOT/etc/apt/apt.conf.d/90drelt-test"
    # Never start services inside the chroot.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod 755 "$ROOT/usr/sbin/policy-rc.d"
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    mount_proc
    printf '%s\n' "matrix-synapse matrix-synapse/server-name string localhost" \
        "matrix-synapse matrix-synapse/report-stats boolean false" | in_root debconf-set-selections
    say "installing matrix-synapse into the chroot"
    local rc=0
    {
        timeout 300 chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
            apt-get update &&
            timeout 900 chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
                DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends matrix-synapse ca-certificates
    } >"$ROOT.apt.log" 2>&1 || rc=$?
    if [ $rc != 0 ]; then
        [ $rc = 124 ] && die "installing matrix-synapse into the chroot did not finish in time; its log: $ROOT.apt.log"
        die "installing matrix-synapse into the chroot failed; its log: $ROOT.apt.log"
    fi
    in_root apt-get clean
    rm -rf "$ROOT"/var/lib/apt/lists/*_Packages "$ROOT"/var/lib/apt/lists/*_Translation-*
    in_root dpkg-query -W -f='${Version}' matrix-synapse >"$READY"
    say "matrix-synapse $(cat "$READY") installed; the chroot took $(took "$t") s"
}

setup() {
    need_root
    [ -s "$READY" ] && { mount_proc; return; }
    mkdir -p "$CACHE"
    exec 8>"$CACHE/.synapse-setup.lock"
    # Another run may be building the same chroot right now: wait for it (bounded).
    flock -w 900 8 || die "another run has been building $ROOT for 15 minutes; giving up."
    [ -s "$READY" ] || build_chroot
    exec 8>&-
    mount_proc
}

# ------------------------------------------------------------------ config
synapse_ids() { awk -F: '$1 == "matrix-synapse" { print $3 ":" $4 }' "$ROOT/etc/passwd"; }

random_hex() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# A secret kept with the instance's data, made once.
kept_secret() {
    local f="$DATA/$1"
    [ -s "$f" ] || (umask 077 && random_hex >"$f")
    cat "$f"
}

shared_secret() {
    if [ -n "${SYNAPSE_SECRET:-}" ]; then
        (umask 077 && printf '%s' "$SYNAPSE_SECRET" >"$DATA/registration_shared_secret")
    fi
    kept_secret registration_shared_secret
}

rate_limits() {
    local off="{per_second: 100000, burst_count: 1000000}" msg login
    if [ "$PROFILE" = limited ]; then
        # Low enough that a burst of a few messages or logins answers M_LIMIT_EXCEEDED.
        msg="{per_second: 0.5, burst_count: 3}"
        login="{per_second: 0.5, burst_count: 3}"
    else
        msg=$off login=$off
    fi
    cat <<EOF
rc_message: $msg
rc_login:
  address: $login
  account: $login
  failed_attempts: $login
rc_registration: $off
rc_registration_token_validity: $off
rc_admin_redaction: $off
rc_joins:
  local: $off
  remote: $off
rc_joins_per_room: $off
rc_3pid_validation: $off
rc_invites:
  per_room: $off
  per_user: $off
  per_issuer: $off
rc_third_party_invite: $off
rc_media_create: $off
rc_presence:
  per_user: $off
rc_delayed_event_mgmt: $off
rc_reports: $off
rc_room_creation: $off
rc_key_requests: $off
rc_user_directory: $off
rc_federation:
  window_size: 1000
  sleep_limit: 100000
  sleep_delay: 0
  reject_limit: 100000
  concurrent: 100000
federation_rr_transactions_per_room_per_second: 100000
EOF
}

write_config() {
    local ids; ids=$(synapse_ids)
    [ -n "$ids" ] || die "the chroot has no matrix-synapse user: run '$0 destroy' and start again."
    mkdir -p "$DATA/media_store"
    [ -n "${SYNAPSE_OWNER_PID:-}" ] && echo "$SYNAPSE_OWNER_PID" >"$DATA/owner"
    local secret mac form
    secret=$(shared_secret)
    mac=$(kept_secret macaroon_secret_key)
    form=$(kept_secret form_secret)
    if [ ! -s "$DATA/signing.key" ]; then
        # Synapse's key file: algorithm, key id, unpadded base64 of the 32-byte Ed25519 seed.
        (umask 077 && printf 'ed25519 a_%s %s\n' "$(random_hex | cut -c1-4)" \
            "$(head -c 32 /dev/urandom | base64 | tr -d '=')" >"$DATA/signing.key")
    fi

    local tls=""
    if [ -n "$TLS_PORT" ]; then
        [ -r "${SYNAPSE_TLS_CERT:-}" ] && [ -r "${SYNAPSE_TLS_KEY:-}" ] ||
            die "SYNAPSE_TLS_PORT needs SYNAPSE_TLS_CERT and SYNAPSE_TLS_KEY (PEM files)."
        cp "$SYNAPSE_TLS_CERT" "$DATA/tls.crt"
        (umask 077 && cp "$SYNAPSE_TLS_KEY" "$DATA/tls.key")
        tls="
  - port: $TLS_PORT
    bind_addresses: ['127.0.0.1']
    type: http
    tls: true
    x_forwarded: false
    resources:
      - names: [client]
        compress: false
tls_certificate_path: $DATA_IN/tls.crt
tls_private_key_path: $DATA_IN/tls.key"
    fi

    cat >"$DATA/homeserver.yaml" <<EOF
# Written by tests/env/synapse.sh on every start ($PROFILE profile).
server_name: "$SERVER_NAME"
public_baseurl: "$URL/"
listeners:
  - port: $PORT
    bind_addresses: ['127.0.0.1']
    type: http
    tls: false
    x_forwarded: false
    resources:
      - names: [client]
        compress: false$tls
database:
  name: sqlite3
  args:
    database: $DATA_IN/homeserver.db
log_config: $DATA_IN/log.yaml
media_store_path: $DATA_IN/media_store
max_upload_size: 100M
signing_key_path: $DATA_IN/signing.key
macaroon_secret_key: "$mac"
form_secret: "$form"

# Accounts come only from the shared-secret admin API.
enable_registration: false
registration_shared_secret: "$secret"

# No federation and no outbound requests.
trusted_key_servers: []
suppress_key_server_warning: true
federation_domain_whitelist: []
allow_public_rooms_over_federation: false
url_preview_enabled: false
report_stats: false
enable_metrics: false
serve_server_wellknown: false
include_profile_data_on_invite: true

# Groups go public in the room directory under an address of their own, as on the maker's server.
room_list_publication_rules:
  - action: allow
alias_creation_rules:
  - action: allow

presence:
  enabled: true

# A signed-in device may hand out one-time login tokens (the phone's QR sign-in of a computer).
login_via_existing_session:
  enabled: true
  require_ui_auth: true

$(rate_limits)

# TURN credentials for call pages (no TURN server listens; the credentials are what is tested).
turn_uris: ["turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp"]
turn_shared_secret: "drelt-test-turn"
turn_user_lifetime: 1h

# Delayed events (on once a maximum delay is set) and state_after in sync, for calls.
max_event_delay_duration: 24h
experimental_features:
  msc4222_enabled: true
  msc4140_max_delayed_events_per_user: 10000
EOF
    cat >"$DATA/log.yaml" <<EOF
version: 1
formatters:
  precise:
    format: '%(asctime)s - %(name)s - %(lineno)d - %(levelname)s - %(request)s - %(message)s'
handlers:
  file:
    class: logging.FileHandler
    formatter: precise
    filename: $DATA_IN/homeserver.log
    encoding: utf8
root:
  level: INFO
  handlers: [file]
disable_existing_loggers: false
EOF
    chown -R "$ids" "$DATA"
}

# ------------------------------------------------------------------ run
# Pid of this instance's Synapse, if it runs.
running_pid() {
    local pid
    pid=$(cat "$DATA/run.pid" 2>/dev/null) || return 1
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "--config-path $DATA_IN/homeserver.yaml" || return 1
    echo "$pid"
}

answers() { curl -fsS -o /dev/null -m 5 "$URL/_matrix/client/versions" 2>/dev/null; }
answers_tls() { [ -z "$TLS_PORT" ] || curl -ksS -o /dev/null -m 5 -f "https://127.0.0.1:$TLS_PORT/_matrix/client/versions" 2>/dev/null; }

start() {
    setup
    mkdir -p "$DATA"
    exec 9>"$DATA/.lock"
    flock -w 180 9 || die "another command has held instance $INSTANCE for 3 minutes."
    local pid
    if pid=$(running_pid); then say "instance $INSTANCE already runs (pid $pid) at $URL"; return; fi
    local p
    for p in "$PORT" $TLS_PORT; do
        port_busy "$p" && die "port $p on 127.0.0.1 is already in use."
    done
    local t; t=$(now)
    write_config
    : >"$DATA/stdout.log"
    # chroot execs python3, so $! is Synapse itself.
    setsid chroot --userspec="$(synapse_ids)" "$ROOT" /usr/bin/env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
        HOME=/var/lib/matrix-synapse /usr/bin/python3 -m synapse.app.homeserver \
        --config-path "$DATA_IN/homeserver.yaml" >>"$DATA/stdout.log" 2>&1 </dev/null 8>&- 9>&- &
    pid=$!
    echo "$pid" >"$DATA/run.pid"
    local deadline=$(($(date +%s) + START_TIMEOUT))
    until answers && answers_tls; do
        if [ ! -d "/proc/$pid" ]; then
            rm -f "$DATA/run.pid"
            keep_logs
            die "Synapse exited while starting; its log: $LOG_REF"
        fi
        if [ "$(date +%s)" -ge "$deadline" ]; then
            stop_server
            keep_logs
            die "Synapse did not answer within $START_TIMEOUT s; its log: $LOG_REF"
        fi
        sleep 0.1
    done
    say "instance $INSTANCE ($PROFILE) answers at $URL${TLS_PORT:+ and https://127.0.0.1:$TLS_PORT} after $(took "$t") s"
}

stop_server() {
    local pid
    pid=$(running_pid) || { rm -f "$DATA/run.pid"; return 0; }
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$(($(date +%s) + 20))
    while [ -d "/proc/$pid" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.1; done
    if [ -d "/proc/$pid" ]; then
        say "Synapse (pid $pid) ignored SIGTERM for 20 s; killing it"
        kill -KILL "$pid" 2>/dev/null || true
        sleep 0.2
    fi
    rm -f "$DATA/run.pid"
}

stop() {
    need_root
    [ -d "$DATA" ] || return 0
    exec 9>"$DATA/.lock"
    flock -w 60 9 || die "another command has held instance $INSTANCE for a minute."
    stop_server
}

status() {
    local pid
    if pid=$(running_pid); then
        if answers; then say "instance $INSTANCE runs (pid $pid) and answers at $URL"; return 0; fi
        say "instance $INSTANCE runs (pid $pid) but does not answer at $URL"
    else
        say "instance $INSTANCE does not run"
    fi
    return 1
}

keep_logs() {
    [ -n "$LOG_DIR" ] && [ -d "$DATA" ] || return 0
    mkdir -p "$LOG_DIR"
    cat "$DATA/stdout.log" "$DATA/homeserver.log" >"$LOG_DIR/synapse-$INSTANCE.log" 2>/dev/null || true
}

reset() {
    stop
    keep_logs
    rm -rf --one-file-system "$DATA"
}

# Data of instances whose test run ended without cleaning up (killed, machine restarted).
gc() {
    need_root
    local d owner
    for d in "$ROOT"/srv/drelt/*/; do
        [ -d "$d" ] || continue
        owner=$(cat "$d/owner" 2>/dev/null) || continue
        [ -n "$owner" ] && [ -d "/proc/$owner" ] && continue
        SYNAPSE_INSTANCE=$(basename "$d") "$0" reset
    done
}

register() {
    [ $# -ge 2 ] || die "usage: $0 register USER PASSWORD [admin]"
    local user=$1 pass=$2 kind=notadmin admin=false
    [ "${3:-}" = admin ] && kind=admin admin=true
    [ -s "$DATA/registration_shared_secret" ] || die "instance $INSTANCE has no shared secret yet: start it first."
    local endpoint=$URL/_synapse/admin/v1/register nonce mac
    nonce=$(curl -fsS -m 10 "$endpoint" | sed -n 's/.*"nonce" *: *"\([^"]*\)".*/\1/p')
    [ -n "$nonce" ] || die "instance $INSTANCE gave no registration nonce at $endpoint."
    mac=$(printf '%s\0%s\0%s\0%s' "$nonce" "$user" "$pass" "$kind" |
        openssl dgst -sha1 -hmac "$(cat "$DATA/registration_shared_secret")" | awk '{ print $NF }')
    local answer code
    answer=$(curl -sS -m 30 -w '\n%{http_code}' -H 'Content-Type: application/json' \
        --data "{\"nonce\":\"$nonce\",\"username\":\"$user\",\"password\":\"$pass\",\"admin\":$admin,\"mac\":\"$mac\"}" \
        "$endpoint")
    code=${answer##*$'\n'}
    answer=${answer%$'\n'*}
    [ "$code" = 200 ] || die "registering $user failed: HTTP $code $answer"
    echo "$answer"
}

destroy() {
    need_root
    local d
    for d in "$ROOT"/srv/drelt/*/; do
        [ -d "$d" ] && SYNAPSE_INSTANCE=$(basename "$d") "$0" stop
    done
    unmount_all
    if grep -q " $ROOT/" /proc/mounts; then die "something is still mounted under $ROOT."; fi
    rm -rf --one-file-system "$ROOT" "$ROOT.debootstrap.log" "$ROOT.apt.log"
    say "chroot $ROOT deleted"
}

case "${1:-}" in
    setup) setup ;;
    start) start ;;
    stop) stop ;;
    restart) stop; start ;;
    status) status ;;
    reset) reset ;;
    gc) gc ;;
    datadir) echo "$DATA" ;;
    register) shift; register "$@" ;;
    destroy) destroy ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac
