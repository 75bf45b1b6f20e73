#!/usr/bin/env bash
# The stand-in backend program: without a port each one listens on a free port of its own and says which on
# its first line, so two run side by side and each serves its page; a port that is taken is refused with a
# plain reason. Usage: standin_backend_test.sh <standin_backend>
set -euo pipefail
program=$1
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

# Starts one without a port; sets `port` from its first line (an upper bound only a hang reaches).
start() {
  local line
  exec {out}< <(exec "$program")
  pids+=($!)
  if ! read -r -t 60 -u "$out" line; then echo "no first line from the stand-in backend"; exit 1; fi
  if [[ ! "$line" =~ ^stand-in\ backend\ on\ http://127\.0\.0\.1:([0-9]+)/$ ]]; then echo "first line: $line"; exit 1; fi
  port=${BASH_REMATCH[1]}
}

page_of() {  # the body of GET / on the port
  exec {socket}<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&"$socket"
  cat <&"$socket"
  exec {socket}<&-
}

start
first=$port
start
second=$port
if [ "$first" = "$second" ]; then echo "both on port $first"; exit 1; fi
for one in "$first" "$second"; do
  if ! page_of "$one" | grep -q '<title>Murmurly (stand-in)</title>'; then echo "no stand-in page on $one"; exit 1; fi
done

status=0
said=$("$program" "$first" 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 1 ] || [ "$said" != "standin_backend: cannot listen on 127.0.0.1:$first: Address already in use" ]; then
  echo "a taken port: status $status, said: $said"
  exit 1
fi
