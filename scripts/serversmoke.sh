#!/usr/bin/env bash
# Starts qorvelserver on free ports with a scratch configuration, logs in
# once with qorvellogin, and stops the server with SIGTERM; fails when any
# step does. A secrets file readable by others must be refused.
#   scripts/serversmoke.sh BUILD_DIR   (the tree that holds tools/qorvelserver)
set -euo pipefail
Build=$(realpath "${1:?usage: scripts/serversmoke.sh BUILD_DIR}")
Server="$Build/tools/qorvelserver"
Login="$Build/tools/qorvellogin"
Work=$(mktemp -d)
Pid=
cleanup() {
  if [ -n "$Pid" ] && kill -0 "$Pid" 2>/dev/null; then kill -TERM "$Pid"; wait "$Pid" || true; fi
  rm -rf "$Work"
}
trap cleanup EXIT

Admin=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
Traffic=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
(umask 077; printf 'config-password=%s\ntraffic-password=%s\nadmin-password=%s\n' \
  "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" "$Traffic" "$Admin" >"$Work/secrets")

# A secrets file that others may read is refused.
cp "$Work/secrets" "$Work/open-secrets"
chmod 644 "$Work/open-secrets"
if "$Server" --config "$Work/refused" --main-port 0 --admin-port 0 --secrets "$Work/open-secrets" \
    >/dev/null 2>"$Work/refused.log"; then
  echo "serversmoke: a secrets file readable by others was accepted"; exit 1
fi

mkfifo "$Work/ports"
(cd "$Work" && exec "$Server" --config "$Work/server" --address 127.0.0.1 --main-port 0 --admin-port 0 \
  --secrets "$Work/secrets" >"$Work/ports" 2>"$Work/server.log") &
Pid=$!
Line=
if ! read -r -t 30 Line <"$Work/ports"; then
  echo "serversmoke: the server did not start"; cat "$Work/server.log"; exit 1
fi
read -r _ _ MainPort _ AdminPort <<<"$Line"
echo "serversmoke: $Line"

QORVEL_LOGIN_PASSWORD=$Admin QORVEL_TRAFFIC_PASSWORD=$Traffic "$Login" --port "$MainPort" --user Admin --encrypted
if QORVEL_LOGIN_PASSWORD=wrong QORVEL_TRAFFIC_PASSWORD=$Traffic "$Login" --port "$MainPort" --user Admin \
    2>/dev/null; then
  echo "serversmoke: a wrong password logged in"; exit 1
fi

kill -TERM "$Pid"
Status=0
wait "$Pid" || Status=$?
Pid=
if [ "$Status" -ne 0 ]; then echo "serversmoke: the server exited with $Status"; cat "$Work/server.log"; exit 1; fi
if [ ! -s "$Work/server.scf" ]; then echo "serversmoke: no configuration was written"; exit 1; fi
grep -q "Stopping server" "$Work/server.log" || { echo "serversmoke: no clean stop"; cat "$Work/server.log"; exit 1; }
if grep -q -e "$Admin" -e "$Traffic" "$Work/server.log"; then echo "serversmoke: a secret reached the log"; exit 1; fi
echo "serversmoke: ok (admin port $AdminPort)"
