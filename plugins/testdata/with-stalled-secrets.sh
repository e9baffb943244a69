#!/bin/sh
# Runs a command beside a secret service that never answers a store call, on
# the current session bus (run under dbus-run-session).
dir=$(dirname "$0")
/usr/bin/python3 -m dbusmock --template "$dir/stalled_secrets.py" >/dev/null 2>&1 &
mock=$!
gdbus wait --session --timeout 10 org.freedesktop.secrets || { kill $mock; exit 1; }
HALVI_TEST_STALLED_SECRETS=1 "$@"
rc=$?
kill $mock
wait $mock 2>/dev/null
exit $rc
