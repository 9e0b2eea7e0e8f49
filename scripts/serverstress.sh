#!/usr/bin/env bash
# Starts qorvelserver on free loopback ports in a scratch folder with a
# database and a user, runs every mode of qorvelstress against it (churn,
# load, faults, hostile bytes; then clients at work while the server is
# stopped with SIGTERM, a restart and a check of every committed row), and
# fails when a check fails, the server does not exit with 0 or a sanitizer
# reports anything.
#
#   scripts/serverstress.sh BUILD_DIR [--clients C] [--rows R] [--connections N]
#                           [--work-clients W] [--soak SECONDS]
#
# The defaults are the short form CI runs; the long form by hand is e.g.
# --rows 1000, and --soak 3600 adds an hour of rounds that print the
# server's memory and descriptors as they go.
set -euo pipefail
Build=$(realpath "${1:?usage: scripts/serverstress.sh BUILD_DIR [options]}")
shift
Clients=200 Rows=10 Connections=1000 WorkClients=50 Soak=0
while [ $# -gt 0 ]; do
  case "$1" in
    --clients) Clients=$2 ;;
    --rows) Rows=$2 ;;
    --connections) Connections=$2 ;;
    --work-clients) WorkClients=$2 ;;
    --soak) Soak=$2 ;;
    *) echo "serverstress: unknown option $1"; exit 2 ;;
  esac
  shift 2
done
Source=$(cd "$(dirname "$0")/.." && pwd)
Server="$Build/tools/qorvelserver"
Stress="$Build/tools/qorvelstress"
Sql="$Build/tools/qorvelsql"
Work=$(mktemp -d)
Pid=
cleanup() {
  if [ -n "$Pid" ] && kill -0 "$Pid" 2>/dev/null; then kill -KILL "$Pid"; wait "$Pid" 2>/dev/null || true; fi
  if [ -n "${QORVEL_STRESS_KEEP:-}" ]; then echo "serverstress: kept $Work"; else rm -rf "$Work"; fi
}
trap cleanup EXIT
Started=$SECONDS

# Sanitizer reports fail the run (the server's through its exit status and
# its log; the leak check runs at its exit). A small quarantine keeps the
# address sanitizer's own memory out of the resident-memory figures.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8:detect_leaks=1"
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}halt_on_error=1"

Admin=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
Traffic=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
Config=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
(umask 077; printf 'config-password=%s\ntraffic-password=%s\nadmin-password=%s\n' \
  "$Config" "$Traffic" "$Admin" >"$Work/secrets")
export QORVEL_ADMIN_PASSWORD=$Admin QORVEL_TRAFFIC_PASSWORD=$Traffic
QORVEL_STRESS_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
export QORVEL_STRESS_PASSWORD

mkdir -p "$Work/db" "$Work/client"
"$Sql" --database "$Work/db" \
  -e "CREATE TABLE stress (ID INTEGER, Client INTEGER, Seq INTEGER, Val INTEGER, CONSTRAINT pk PRIMARY KEY (ID))" \
  >/dev/null

Run=0
start_server() {
  Run=$((Run + 1))
  rm -f "$Work/ports"
  mkfifo "$Work/ports"
  (cd "$Work" && exec "$Server" --config "$Work/server" --address 127.0.0.1 --main-port 0 --admin-port 0 \
    --secrets "$Work/secrets" >"$Work/ports" 2>"$Work/server$Run.log") &
  Pid=$!
  local Line=
  if ! read -r -t 60 Line <"$Work/ports"; then
    echo "serverstress: the server did not start"; cat "$Work/server$Run.log"; exit 1
  fi
  read -r _ _ MainPort _ AdminPort <<<"$Line"
}
stop_server() {
  kill -TERM "$Pid"
  local Status=0
  wait "$Pid" || Status=$?
  Pid=
  check_log "$Status"
}
check_log() {
  if [ "$1" -ne 0 ] || grep -q -E "Sanitizer|runtime error" "$Work/server$Run.log"; then
    echo "serverstress: the server exited with $1"; tail -n 60 "$Work/server$Run.log"; exit 1
  fi
}
stress() {
  (cd "$Work/client" && "$Stress" "$@" --port "$MainPort" --admin-port "$AdminPort" --pid "$Pid" \
    --folder "$Work/db/")
}

# The user, the database and the settings; they hold from the next start.
start_server
stress setup
stop_server
start_server
echo "serverstress: server $Pid on ports $MainPort and $AdminPort"
Status=0
stress churn --connections "$Connections" || Status=1
stress load --clients "$Clients" --rows "$Rows" || Status=1
stress faults || Status=1
stress hostile --corpus "$Source/fuzz/corpus/servermessage_fuzz" || Status=1
if [ "$Soak" -gt 0 ]; then
  stress soak --seconds "$Soak" --clients "$Clients" --rows "$Rows" --every 60 || Status=1
fi
stop_server

# Idle and slow peers, against a connection timeout of a few seconds.
QORVEL_CONFIG_PASSWORD=$Config "$Stress" timeout --folder "$Work/server" --seconds 3 >/dev/null
start_server
stress slow --seconds 3 || Status=1
stop_server

# SIGTERM while clients commit; after a restart every committed row is there.
start_server
stress work --clients "$WorkClients" --journal "$Work/journal" >"$Work/work.out" &
Worker=$!
sleep 3
kill -TERM "$Pid"
Stopped=0
wait "$Pid" || Stopped=$?
Pid=
check_log "$Stopped"
wait "$Worker" || Status=1
cat "$Work/work.out"
start_server
stress journal --journal "$Work/journal" || Status=1
stop_server

echo "serverstress: $( [ $Status -eq 0 ] && echo ok || echo FAILED ) in $((SECONDS - Started)) s"
exit $Status
