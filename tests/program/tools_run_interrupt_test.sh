#!/usr/bin/env bash
# tools/run stopped by Ctrl+C at each of its steps, as a terminal does it: SIGINT to the whole foreground
# process group. Each time the run ends with status 130 and leaves none of its processes, also when the step
# it was at ends by itself on the signal with a status of its own (a package install or a build tool that
# says it was interrupted and exits 1 or 2). The steps are stand-ins (install-deps, cmake, the backend, the
# program) that write down when they are under way; the bus, Xvfb and the notification service are real.
# Usage: tools_run_interrupt_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/tools" "$work/bin" "$work/build/tests" "$work/build/app"
cp "$source_dir/tools/run" "$work/tree/tools/"
# A stand-in step: ends at once unless the test stops the run there; then it says so and waits, and on
# Ctrl+C ends with the status given (its own word that it was interrupted, not a death by the signal).
step() {  # file, name, status on Ctrl+C, what it does when the run goes on
  cat >"$1" <<EOF
#!/bin/sh
if [ "\$STOP_AT" = "$2" ]; then
  sleep 600 &
  trap 'kill \$!; exit $3' INT TERM
  touch "\$MARKS/$2"
  wait
  exit 0
fi
$4
EOF
  chmod +x "$1"
}
step "$work/tree/tools/install-deps" install 1 'exit 0'
# cmake: the configure step, and with --build the build.
printf '#!/bin/sh\ncase " $* " in *" --build "*) exec "$(dirname "$0")/build" ;; esac\nexec "$(dirname "$0")/configure"\n' \
  >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
step "$work/bin/configure" configure 1 'exit 0'
step "$work/bin/build" build 2 'exit 0'
# The backend names a port it never serves (the program is a stand-in too) and waits for its end.
step "$work/build/tests/standin_backend" backend 1 \
  'echo "stand-in backend on http://127.0.0.1:9/"; sleep 600 & trap "kill \$!; exit 0" INT TERM; wait'
# The program ends through its ordinary exit on Ctrl+C.
step "$work/build/app/murmurly" program 0 'exit 0'
export PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY

failed=0
for stop_at in install configure build backend program; do
  rm -rf "$work/marks" && mkdir "$work/marks"
  # A process group of its own, with Ctrl+C's default action, as a terminal's foreground job has.
  set -m
  STOP_AT=$stop_at MARKS=$work/marks "$work/tree/tools/run" "$work/build" >"$work/out" 2>&1 &
  run=$!
  set +m
  for _ in $(seq 600); do
    if [ -e "$work/marks/$stop_at" ] || ! kill -0 "$run" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if [ ! -e "$work/marks/$stop_at" ]; then
    echo "$stop_at: the run never reached it: $(cat "$work/out")"
    failed=1
    kill -KILL -- "-$run" 2>/dev/null || true
    continue
  fi
  kill -INT -- "-$run"
  status=0
  wait "$run" || status=$?
  if [ "$status" -ne 130 ]; then
    echo "$stop_at: Ctrl+C ended the run with status $status, not 130: $(cat "$work/out")"
    failed=1
  fi
  # Nothing the run started is left, the bus, Xvfb and the notification service included: every process
  # with the run's environment.
  sleep 1
  mapfile -t left < <(grep -l -s -z -x "MARKS=$work/marks" /proc/[0-9]*/environ | tr -dc '0-9\n')
  if [ "${#left[@]}" -gt 0 ]; then
    echo "$stop_at: left running: $(ps -o pid=,args= -p "${left[*]}" 2>/dev/null || true)"
    failed=1
    kill -KILL "${left[@]}" 2>/dev/null || true
  fi
done
exit "$failed"
