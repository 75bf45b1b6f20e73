#!/usr/bin/env bash
# tools/run stopped by Ctrl+C at each of its steps, as a terminal does it: SIGINT to the whole foreground
# process group. Each time the run ends with status 130 and leaves none of its processes, also when the step
# it was at ends by itself on the signal with a status of its own (a package install or a build tool that
# says it was interrupted and exits 1 or 2). At the program's step the program alone takes the signal: the
# run's services (its display, bus, notification service and backend) still serve the program's end and end
# after it. The steps are stand-ins (install-deps, cmake, the backend, the program) that write down when they
# are under way; the bus, Xvfb and the notification service are real.
# Then two runs on one build folder: the second waits for the first, says so, and keeps its own services.
# Usage: tools_run_interrupt_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/tools" "$work/bin" "$work/build/tests" "$work/build/app/dev"
cp "$source_dir/tools/run" "$source_dir/tools/test-jobs" "$work/tree/tools/"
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
# The backend names a port it never serves (the program is a stand-in too), waits for its end and writes it
# down.
step "$work/build/tests/standin_backend" backend 1 \
  'echo "stand-in backend on http://127.0.0.1:9/"; sleep 600 & trap "kill \$!; touch \"\$MARKS/backend-ended\"; exit 0" INT TERM; wait'
# The program ends through its ordinary exit on Ctrl+C. That end takes a moment, as the real program's does
# while its web engine writes what the pages stored, and still uses the run's services: it writes down which
# of them served at its start and which still serve at its end.
cat >"$work/build/app/dev/murmurly" <<'EOF'
#!/bin/sh
[ "$STOP_AT" = program ] || exit 0
served() {
  xdpyinfo >/dev/null 2>&1 && echo display
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetId >/dev/null 2>&1 && echo bus
  gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
    --method org.freedesktop.Notifications.GetServerInformation >/dev/null 2>&1 && echo notifications
  [ -e "$MARKS/backend-ended" ] || echo backend
}
served >"$MARKS/served-at-start"
sleep 600 &
trap 'kill $!' INT TERM
touch "$MARKS/program"
wait
sleep 0.5
served >"$MARKS/served-at-end"
exit 0
EOF
chmod +x "$work/build/app/dev/murmurly"
export PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY

failed=0
# Starts a run that the stand-in step `stop_at` holds, with its marks in $work/<marks> and its output in
# $work/<marks>.out, in a process group of its own with Ctrl+C's default action, as a terminal's foreground
# job has; its pid in $run.
start_run() {  # stop_at, marks
  rm -rf "${work:?}/$2" && mkdir "$work/$2"
  set -m
  STOP_AT=$1 MARKS=$work/$2 "$work/tree/tools/run" "$work/build" >"$work/$2.out" 2>&1 &
  run=$!
  set +m
}
# Waits up to a minute until the command succeeds.
eventually() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}
# The live processes with the run's environment: everything it started, the bus, Xvfb and the notification
# service included.
processes_of() {  # marks
  grep -l -s -z -x "MARKS=$work/$1" /proc/[0-9]*/environ | tr -dc '0-9\n' || true
}
none_left() { [ -z "$(processes_of "$1")" ]; }
# Ctrl+C to the run's group; it must end with status 130 and leave none of its processes.
interrupt_run() {  # pid, marks, what
  kill -INT -- "-$1"
  local status=0
  wait "$1" || status=$?
  if [ "$status" -ne 130 ]; then
    echo "$3: Ctrl+C ended the run with status $status, not 130: $(cat "$work/$2.out")"
    failed=1
  fi
  if [ -e "$work/$2/served-at-start" ]; then
    local start end
    start=$(tr '\n' ' ' <"$work/$2/served-at-start")
    end=$(tr '\n' ' ' <"$work/$2/served-at-end" 2>/dev/null || true)
    if [[ " $start " != *" display bus "*"backend "* ]]; then
      echo "$3: the program's services did not serve its start: $start"
      failed=1
    elif [ "$start" != "$end" ]; then
      echo "$3: at the program's end only these of its services still served: ${end:-none} (at its start: $start)"
      failed=1
    fi
  fi
  if ! eventually none_left "$2"; then
    mapfile -t left < <(processes_of "$2")
    echo "$3: left running: $(ps -o pid=,args= -p "${left[*]}" 2>/dev/null || true)"
    failed=1
    kill -KILL "${left[@]}" 2>/dev/null || true
  fi
}
reached() { [ -e "$work/$2/$1" ] || ! kill -0 "$3" 2>/dev/null; }  # step, marks, pid

for stop_at in install configure build backend program; do
  start_run "$stop_at" marks
  eventually reached "$stop_at" marks "$run" || true
  if [ ! -e "$work/marks/$stop_at" ]; then
    echo "$stop_at: the run never reached it: $(cat "$work/marks.out")"
    failed=1
    kill -KILL -- "-$run" 2>/dev/null || true
    continue
  fi
  interrupt_run "$run" marks "$stop_at"
done

# Two runs on one build folder: the second says that it waits for the first and starts nothing meanwhile;
# once the first has ended it goes on with services of its own, which the first one's end left alone.
start_run program first
first=$run
if ! eventually reached program first "$first"; then
  echo "two runs: the first never reached its program: $(cat "$work/first.out")"
  failed=1
fi
start_run program second
second=$run
said() { grep -q "waits until it has ended" "$work/second.out" || [ -e "$work/second/program" ]; }
eventually said || true
if [ -e "$work/second/program" ]; then
  echo "two runs: the second started its program beside the first: $(cat "$work/second.out")"
  failed=1
elif ! grep -qF "another tools/run (pid $first) uses $work/build; this one waits until it has ended (Ctrl+C ends the wait)" \
    "$work/second.out"; then
  echo "two runs: the second does not say what it waits for: $(cat "$work/second.out")"
  failed=1
fi
interrupt_run "$first" first "two runs, the first"
if ! eventually reached program second "$second" || [ ! -e "$work/second/program" ]; then
  echo "two runs: the second did not go on once the first had ended: $(cat "$work/second.out")"
  failed=1
fi
notifier_of_second() {
  local pid
  for pid in $(processes_of second); do
    if grep -q -s -E "notification-daemon|dunst|notifyd" "/proc/$pid/cmdline"; then return 0; fi
  done
  return 1
}
if ! notifier_of_second; then
  echo "two runs: the second run's notification service is gone: $(cat "$work/second.out")"
  failed=1
fi
interrupt_run "$second" second "two runs, the second"
exit "$failed"
