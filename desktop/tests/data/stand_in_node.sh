#!/bin/sh
# A stand-in for the node program in the desktop tests; OZRA_STAND_IN picks
# what it does. Each mode writes its process id to $OZRA_STAND_IN_PID first
# when that is set.
[ -n "$OZRA_STAND_IN_PID" ] && echo $$ > "$OZRA_STAND_IN_PID"
ready="operator API: http://127.0.0.1:8080/api/status"
case "$OZRA_STAND_IN" in
  ignore-term)
    trap '' TERM
    echo "$ready"
    while :; do sleep 1; done
    ;;
  ready)
    echo "$ready"
    exec sleep 3600
    ;;
  flood)
    # More than a pipe holds on standard error, and an overlong line, before the readiness line.
    head -c 1048576 /dev/zero | tr '\0' 'e' >&2
    head -c 100000 /dev/zero | tr '\0' 'o'
    echo
    echo "$ready"
    exec sleep 3600
    ;;
  fail)
    echo "Error: $OZRA_STAND_IN_ERROR" >&2
    echo "caused by: something below" >&2
    exit 1
    ;;
  fail-after-ready)
    # Ready at once; once $OZRA_STAND_IN_GO exists it fails as the node does.
    echo "$ready"
    while [ ! -e "$OZRA_STAND_IN_GO" ]; do sleep 0.1; done
    echo "Error: $OZRA_STAND_IN_ERROR" >&2
    echo "caused by: something below" >&2
    exit 1
    ;;
  witness)
    # Ready at once. In $OZRA_STAND_IN_DIR, named by its pid: a log where it
    # notes a SIGTERM (then ends) and every line written to its FIFO. Signals
    # are handled before the next line is read, so a line in the log shows
    # that no SIGTERM had come before that line was written.
    exec /usr/bin/python3 -c '
import os, signal
base = os.path.join(os.environ["OZRA_STAND_IN_DIR"], str(os.getpid()))
def note(text):
    with open(base + ".log", "a") as log:
        log.write(text + "\n")
def on_term(*_):
    note("SIGTERM")
    os._exit(0)
signal.signal(signal.SIGTERM, on_term)
os.mkfifo(base + ".fifo")
print("'"$ready"'", flush=True)
while True:
    with open(base + ".fifo") as fifo:
        for line in fifo:
            note(line.strip())
'
    ;;
  serve)
    # Ready once its small page answers on the node's port (tests run it only in a
    # network namespace of their own, where every address is a loopback one).
    /usr/bin/python3 -m http.server 8080 --bind 0.0.0.0 --directory "$OZRA_STAND_IN_PAGES" >/dev/null 2>&1 &
    server=$!
    trap 'kill $server; exit 0' TERM
    while ! /usr/bin/python3 -c 'import socket; socket.create_connection(("127.0.0.1", 8080), 1)' 2>/dev/null; do
      sleep 0.1
    done
    # With OZRA_STAND_IN_GO set, ready only once that file exists.
    while [ -n "$OZRA_STAND_IN_GO" ] && [ ! -e "$OZRA_STAND_IN_GO" ]; do
      sleep 0.1
    done
    echo "$ready"
    wait $server
    ;;
  *)
    echo "Error: unknown stand-in mode" >&2
    exit 2
    ;;
esac
