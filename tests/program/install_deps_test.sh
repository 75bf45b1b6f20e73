#!/usr/bin/env bash
# tools/install-deps against a stand-in dpkg, apt-get and sudo: with every package present it asks nothing of
# sudo or apt-get (so it passes offline); with some missing it installs only those, through sudo when not root.
# Usage: install_deps_test.sh <source folder>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/tools" "$work/tree/.ci" "$work/bin"
cp "$source_dir/tools/install-deps" "$work/tree/tools/"
printf '# a comment\nalpha beta\ngamma\n' >"$work/tree/.ci/packages"
# dpkg-query answers from $work/installed ("name status" lines) for the packages asked; unknown ones only on
# standard error, as dpkg does.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
status=0
for package in "${@:3}"; do
  line=$(grep "^$package " "$FAKE_WORK/installed" || true)
  if [ -n "$line" ]; then echo "$line"; else echo "dpkg-query: no packages found matching $package" >&2; status=1; fi
done
exit "$status"
EOF
printf '#!/bin/sh\necho "apt-get $*" >>"$FAKE_WORK/calls"\n' >"$work/bin/apt-get"
printf '#!/bin/sh\necho "sudo" >>"$FAKE_WORK/calls"\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
chmod +x "$work/bin/"*
export FAKE_WORK=$work PATH="$work/bin:$PATH"

failed=0
check() {  # name, installed lines, expected calls
  printf '%b' "$2" >"$work/installed"
  rm -f "$work/calls"
  touch "$work/calls"
  if ! "$work/tree/tools/install-deps" >/dev/null 2>"$work/err"; then
    echo "$1: install-deps failed: $(cat "$work/err")"
    failed=1
  fi
  if [ "$(cat "$work/calls")" != "$(printf '%b' "$3")" ]; then
    printf '%s: calls\n%s\nwanted\n%b\n' "$1" "$(cat "$work/calls")" "$3"
    failed=1
  fi
}
check "all present" 'alpha installed\nbeta installed\ngamma installed\n' ''
check "one unknown, one half-removed" 'alpha installed\nbeta config-files\n' \
  'sudo\napt-get update\nsudo\napt-get install -y --no-install-recommends beta gamma'
exit "$failed"
