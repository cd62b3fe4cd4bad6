#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree: exactly the
# expected files, nothing written outside the prefix, the documents as they
# are in the sources, and a utility that runs from there and whose every
# option the manual page describes.
#   check-install.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 build=$2 source=$3

fail() { echo "check-install: $*" >&2; exit 1; }

prefix=$(mktemp -d "${TMPDIR:-/tmp}/qel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

"$cmake" --install "$build" --prefix "$prefix" >/dev/null

expected="bin/qel_fw_upgrade
bin/qel_sim
etc/qel-fw-upgrade/superspeed-ids
lib/udev/rules.d/70-qel-fw-upgrade.rules
share/bash-completion/completions/qel_fw_upgrade
share/doc/qel-fw-upgrade/README.md
share/man/man1/qel_fw_upgrade.1
share/man/man1/qel_sim.1"
actual=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"

# The manifest lists what was written, wherever it went.
while IFS= read -r written; do
  case "$written" in
    "$prefix"/*) ;;
    *) fail "installed outside the prefix: $written" ;;
  esac
done < "$build/install_manifest.txt"

for f in bin/qel_fw_upgrade bin/qel_sim; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done
cmp -s "$prefix/lib/udev/rules.d/70-qel-fw-upgrade.rules" "$source/data/udev/70-qel-fw-upgrade.rules" \
  || fail "installed udev rules differ from the sources"
cmp -s "$prefix/share/man/man1/qel_fw_upgrade.1" "$source/doc/qel_fw_upgrade.1" \
  || fail "installed manual page differs from the sources"
cmp -s "$prefix/share/man/man1/qel_sim.1" "$source/doc/qel_sim.1" \
  || fail "installed manual page of qel_sim differs from the sources"
cmp -s "$prefix/share/doc/qel-fw-upgrade/README.md" "$source/doc/README.md" \
  || fail "installed README differs from the user's README in the sources (doc/README.md)"
cmp -s "$prefix/share/bash-completion/completions/qel_fw_upgrade" "$source/data/bash-completion/qel_fw_upgrade" \
  || fail "installed bash completion differs from the sources"
cmp -s "$prefix/etc/qel-fw-upgrade/superspeed-ids" "$source/packaging/superspeed-ids" \
  || fail "installed superspeed-ids differs from the sources"

# Every rule, active or waiting for its ids, grants access both ways: to the
# user at the local seat (uaccess) and to the group plugdev (users without a
# seat: ssh, services); a rule changed in one way only would leave some
# users with a different set of devices.
rules="$prefix/lib/udev/rules.d/70-qel-fw-upgrade.rules"
seat_rules=$(grep -cE '^SUBSYSTEM==.*TAG\+="uaccess"' "$rules") || fail "no active uaccess rule in the udev rules"
while IFS= read -r rule; do
  [[ $rule == *'TAG+="uaccess", GROUP="plugdev", MODE="0660"' ]] || fail "a rule without both grants: $rule"
done < <(grep -E '^#?SUBSYSTEM==' "$rules")

# Standard input from /dev/null: the exit prompt must not wait.
status=0
help=$("$prefix/bin/qel_fw_upgrade" -h </dev/null) || status=$?
[ "$status" -eq 0 ] || fail "installed qel_fw_upgrade -h exited with $status"
grep -q "^  qel_fw_upgrade \[OPTION...\] <Filename of Firmware Upgrade .MCS>$" <<<"$help" \
  || fail "installed qel_fw_upgrade -h printed no usage line: $help"
"$prefix/bin/qel_sim" --help </dev/null >/dev/null || fail "installed qel_sim --help failed"

# Every long option of the help text has its entry in the manual page.
options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
[ -n "$options" ] || fail "no options found in the help text"
page="$prefix/share/man/man1/qel_fw_upgrade.1"
for option in $options; do
  # An entry is a .B/.BR line naming the option, after its short form
  # (", " \-\-name) or alone (long options without one); every hyphen of
  # the name is escaped there.
  name=${option#--}
  escaped="\\-\\-${name//-/\\-}"
  # No -q after the pipe: a reader that ends at the first match would cut
  # off the writer (SIGPIPE), which pipefail counts as a failure.
  { grep -qF -- "\", \" $escaped" "$page" || grep -E '^\.BR? ' "$page" | grep -F -- "$escaped" >/dev/null; } \
    || fail "the manual page has no entry for $option"
done

# qel_sim's manual page describes exactly the options its help lists.
sim_help=$("$prefix/bin/qel_sim" --help </dev/null)
sim_options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$sim_help" | LC_ALL=C sort -u)
sim_documented=$(sed -n '1,/^\.SH EXIT STATUS/p' "$prefix/share/man/man1/qel_sim.1" | grep -oE -- '\\-\\-[a-z][a-z\\-]*' | sed 's/\\//g' | LC_ALL=C sort -u)
[ "$sim_options" = "$sim_documented" ] || fail "qel_sim's options and its manual page differ (< help, > page):
$(diff <(echo "$sim_options") <(echo "$sim_documented") || true)"

echo "check-install: $(wc -l <<<"$expected") files installed under the prefix, $(wc -w <<<"$options") + $(wc -w <<<"$sim_options") options documented, $seat_rules active rules granting the seat and plugdev"
