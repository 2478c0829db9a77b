#!/usr/bin/env bash
# Starts each program under the test display, waits for its window, takes a screenshot, stops it.
set -euo pipefail
drelt=$1 call=$2
out=${DRELT_TEST_STATE:?run through scripts/test}/screenshots
mkdir -p "$out"
[ -n "${DISPLAY:-}" ] || { echo "no DISPLAY: run through scripts/test" >&2; exit 1; }

# Waits for a visible window whose title matches, prints its id.
wait_window() {
    local name=$1 pid=$2 id=""
    for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || { echo "$name exited before showing a window" >&2; return 1; }
        id=$(xdotool search --onlyvisible --name "$name" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    echo "no window titled '$name' appeared within 30 s" >&2
    return 1
}

# shot ID FILE PAUSE [COMMAND]: COMMAND brings the window back when it went away meanwhile (the panel hides
# when another test's window on the shared display takes the focus).
shot() {
    local id=$1 file=$2 colours=0
    sleep "${3:-1.5}"  # let the page paint
    # A window that painted nothing is one flat colour; a busy machine may need a while for the first paint.
    for _ in $(seq 1 40); do
        if ! import -window "$id" "$file" 2>/dev/null; then
            [ -n "${4:-}" ] && $4 >/dev/null 2>&1
            sleep 0.5
            continue
        fi
        colours=$(convert "$file" -format '%k' info:)
        [ "$colours" -gt 4 ] && break
        sleep 0.5
    done
    echo "screenshot $file ($(identify -format '%wx%h' "$file"), $colours colours)"
    [ "$colours" -gt 4 ] || { echo "$file is blank after 20 s ($colours colours)" >&2; return 1; }
}

home=$(mktemp -d "$DRELT_TEST_STATE/windows.XXXXXX")
export XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache

# The panel starts hidden; --show brings it up. It hides itself when the pointer rests, so keep it moving.
"$drelt" --show >"$home/drelt.log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
id=$(wait_window '^Дрелт$' $pid)
( while kill -0 $pid 2>/dev/null; do
    xdotool mousemove --window "$id" 100 $((200 + RANDOM % 200)) 2>/dev/null || true; sleep 0.3
  done ) &
wiggle=$!
shot "$id" "$out/drelt.png" 2 "$drelt --show"
xwininfo -id "$id" | grep -E 'Width|Height'
kill $wiggle 2>/dev/null || true
kill $pid; wait $pid 2>/dev/null || true

# Without a page folder the call window shows its built-in page; the window has the title drelt gives it.
# Its input stays open the way drelt keeps it, and closing it is the order to hang up and end.
mkfifo "$home/call.in"
"$call" --url drelt-call://call/element-call/index.html --ca "$home/call/ca.pem" --title drelt-call \
    <"$home/call.in" >"$home/call.log" 2>"$home/call.err" &
pid=$!
exec 7>"$home/call.in"
id=$(wait_window '^drelt-call$' $pid) || { cat "$home/call.log" "$home/call.err" >&2; exit 1; }
shot "$id" "$out/drelt-call.png" 2
exec 7>&-
for _ in $(seq 1 150); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then
    echo "drelt-call did not end within 15 s of the end of its input" >&2
    exit 1
fi
status=0; wait $pid || status=$?
[ $status = 0 ] || { echo "drelt-call ended with code $status" >&2; cat "$home/call.log" >&2; exit 1; }
grep -qx 'R' "$home/call.log" || { echo "drelt-call never reported its page loaded" >&2; exit 1; }
trap - EXIT
