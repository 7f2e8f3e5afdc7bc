#!/usr/bin/env bash
# Throw-away PostgreSQL 15 cluster for the tests that run on both databases.
#
#   pg_test_cluster.sh start DIR   creates the cluster in DIR, starts it on a free
#                                  loopback port and prints the line
#                                  VEL_TEST_PG_DSN=host=127.0.0.1 port=N dbname=velmora_test user=U password=P
#   pg_test_cluster.sh stop DIR    stops it (DIR is left for the caller to remove)
#
# TCP connections need the cluster's own random password (other local users
# cannot log in as its superuser); the unix socket lives in DIR, readable by
# the server's user only, and is trusted. fsync is off: for tests only. When
# run as root the server runs as the "postgres" system user (initdb refuses
# root) and DIR is handed to that user.
set -euo pipefail

PG_BIN="${PG_BIN:-/usr/lib/postgresql/15/bin}"
DB_NAME="velmora_test"

log() { printf '[pg_test_cluster] %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

usage() { die "uso: $0 start|stop DIR"; }

[ $# -eq 2 ] || usage
cmd="$1"
[ -n "$2" ] || usage
mkdir -p "$2"
DIR="$(cd "$2" && pwd)"
DATA="$DIR/data"

if [ "$(id -u)" -eq 0 ]; then
  id postgres >/dev/null 2>&1 || die "no existe el usuario del sistema postgres"
  RUN_AS=(runuser -u postgres --)
  DB_USER="postgres"
else
  RUN_AS=()
  DB_USER="$(id -un)"
fi

as_server() { "${RUN_AS[@]}" "$@"; }

# A loopback port nobody is listening on (best effort: the start is retried
# on another port if it is taken in the meantime).
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

start() {
  [ -x "$PG_BIN/initdb" ] || die "no se encuentra $PG_BIN/initdb (paquete postgresql 15)"
  [ ! -e "$DATA" ] || die "ya existe un cluster en $DATA"
  chmod 700 "$DIR"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres:postgres "$DIR"
    as_server test -w "$DIR" || die "el usuario postgres no puede escribir en $DIR"
  fi

  local password pwfile
  password="$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')"
  pwfile="$DIR/pwfile"
  (umask 077 && printf '%s\n' "$password" >"$pwfile")
  [ "$(id -u)" -ne 0 ] || chown postgres:postgres "$pwfile"

  # A UTF-8 locale so that UPPER/LOWER fold non-ASCII letters.
  as_server "$PG_BIN/initdb" -D "$DATA" -U "$DB_USER" --pwfile="$pwfile" --auth-local=trust \
    --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$DIR/initdb.log" 2>&1 || { cat "$DIR/initdb.log" >&2; die "initdb ha fallado"; }
  rm -f "$pwfile"

  local port attempt
  for attempt in 1 2 3 4 5; do
    port="$(free_port)" || die "no hay ningún puerto libre"
    as_server tee -a "$DATA/postgresql.conf" >/dev/null <<EOF
# Test cluster settings (the last value of each setting wins).
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$DIR'
fsync = off
synchronous_commit = off
full_page_writes = off
max_connections = 300
EOF
    if as_server "$PG_BIN/pg_ctl" -D "$DATA" -l "$DIR/server.log" -w -t 60 start >/dev/null 2>&1; then
      echo "$port" >"$DIR/port"
      as_server "$PG_BIN/createdb" -h "$DIR" -p "$port" -U "$DB_USER" "$DB_NAME" ||
        die "no se ha podido crear la base de datos $DB_NAME"
      echo "VEL_TEST_PG_DSN=host=127.0.0.1 port=$port dbname=$DB_NAME user=$DB_USER password=$password"
      return 0
    fi
    log "el servidor no ha arrancado en el puerto $port (intento $attempt)"
  done
  tail -n 20 "$DIR/server.log" >&2 || true
  die "no se ha podido arrancar PostgreSQL"
}

stop() {
  [ -d "$DATA" ] || die "no hay ningún cluster en $DATA"
  as_server "$PG_BIN/pg_ctl" -D "$DATA" -m fast -w stop >/dev/null
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
