#!/usr/bin/env bash
# The bash completion, in a bash started for the test with no start-up
# files: it registers itself for qel_fw_upgrade, offers every long option of
# the utility's help and nothing else, the transports of --transport after a
# comma, and image files by their .mcs suffix only.
#   check-completion.sh COMPLETION_FILE UTILITY
set -euo pipefail
completion=$(realpath "$1") utility=$(realpath "$2")

fail() { echo "check-completion: $*" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/images/new.mcs" "$work/images/OLD.MCS" "$work/images/notes.txt"
mkdir "$work/images/lab"

# One line per case: the words typed (the last one being completed), "->",
# the completions sorted.
results=$(cd "$work/images" && bash --norc --noprofile -c '
  source "$1" || exit 1
  complete -p qel_fw_upgrade
  offer() {
    COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    # The function the registration names, as bash would call it.
    local function
    function=$(complete -p qel_fw_upgrade | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    "$function" qel_fw_upgrade "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    local shown=""
    ((${#COMPREPLY[@]} == 0)) || shown=$(printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " ")
    printf "%s -> %s\n" "$*" "$shown"
  }
  offer qel_fw_upgrade --
  offer qel_fw_upgrade --tr
  offer qel_fw_upgrade --transport ethernet,s
  offer qel_fw_upgrade --transport = f
  offer qel_fw_upgrade ""
  offer qel_fw_upgrade -s QEL1 -m ""
  offer qel_fw_upgrade -s ""
' bash "$completion") || fail "the completion script failed in bash"

line() { sed -n "$1p" <<<"$results"; }
[ "$(line 1)" = "complete -F _qel_fw_upgrade qel_fw_upgrade" ] || fail "not registered for qel_fw_upgrade: $(line 1)"

# Every long option of the help text, and only those.
help=$("$utility" -h </dev/null)
long_options=$(grep -oE -- '--[a-z][a-z0-9-]*' <<<"$help" | LC_ALL=C sort -u | tr '\n' ' ')
offered=$(line 2 | sed 's/.* -> //' | tr ' ' '\n' | grep -- '^--' | LC_ALL=C sort -u | tr '\n' ' ')
[ "$offered" = "$long_options" ] || fail "options offered for '--' differ from the help text:
offered: $offered
help:    $long_options"

expected="qel_fw_upgrade --tr -> --transport 
qel_fw_upgrade --transport ethernet,s -> ethernet,serial ethernet,superspeed 
qel_fw_upgrade --transport = f -> ftdi 
qel_fw_upgrade  -> OLD.MCS lab new.mcs 
qel_fw_upgrade -s QEL1 -m  -> OLD.MCS lab new.mcs 
qel_fw_upgrade -s  -> "
actual=$(sed -n '3,$p' <<<"$results")
[ "$actual" = "$expected" ] || fail "completions differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"

echo "check-completion: $(wc -w <<<"$long_options") options and $(($(wc -l <<<"$expected"))) cases completed"
