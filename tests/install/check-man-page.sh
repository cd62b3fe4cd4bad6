#!/usr/bin/env bash
# Formats a manual page with every groff warning switched on and lints it
# with mandoc; any warning, error or style message fails. Its .TH line must
# carry the program's version and an ISO date.
#   check-man-page.sh PAGE VERSION
set -euo pipefail
page=$1 version=$2

fail() { echo "check-man-page: $page: $*" >&2; exit 1; }

messages=$(groff -man -ww -b -z "$page" 2>&1) || fail "groff failed: $messages"
[ -z "$messages" ] || fail "groff warns:
$messages"
command -v mandoc >/dev/null || fail "mandoc is missing (scripts/install-deps.sh installs it)"
lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint:
$lint"
[ -z "$lint" ] || fail "mandoc -Tlint:
$lint"

# .TH TITLE SECTION DATE "program VERSION" "User Commands"
th=$(grep -m1 '^\.TH ' "$page") || fail "no .TH line"
name=$(basename "$page" .1)
[[ "$th" =~ ^\.TH\ [A-Z_]+\ 1\ ([0-9]{4}-[0-9]{2}-[0-9]{2})\ \"$name\ ([^\"]+)\"\ \"User\ Commands\"$ ]] \
  || fail "the .TH line is not .TH NAME 1 YYYY-MM-DD \"$name VERSION\" \"User Commands\": $th"
date -d "${BASH_REMATCH[1]}" >/dev/null 2>&1 || fail "no such date: ${BASH_REMATCH[1]}"
[ "${BASH_REMATCH[2]}" = "$version" ] || fail "the .TH line names version ${BASH_REMATCH[2]}, the program is $version"

# The page must also come out as text, the way man shows it.
text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>&1 </dev/null) || fail "$text"
grep -q "^NAME" <<<"$text" || fail "no NAME section in the rendered page"
echo "check-man-page: $page formats and lints without warnings, version $version"
