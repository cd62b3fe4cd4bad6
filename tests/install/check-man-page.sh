#!/usr/bin/env bash
# Formats a manual page with every groff warning switched on; any warning or
# error fails.
#   check-man-page.sh PAGE
set -euo pipefail
page=$1
messages=$(groff -man -ww -b -z "$page" 2>&1) || { echo "$messages" >&2; exit 1; }
if [ -n "$messages" ]; then
  echo "check-man-page: groff warns about $page:" >&2
  echo "$messages" >&2
  exit 1
fi
# The page must also come out as text, the way man shows it.
text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>&1 </dev/null) || { echo "$text" >&2; exit 1; }
grep -q "^NAME" <<<"$text" || { echo "check-man-page: no NAME section in the rendered page" >&2; exit 1; }
echo "check-man-page: $page formats without warnings"
