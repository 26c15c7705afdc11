#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command under valgrind memcheck, for ctest as the tests' emulator.
# Fails on any memory error, on any block lost at exit, and on any
# descriptor the command opened and left open (valgrind only reports those).
set -u
export ZV_TEST_TIMER_USEC=${ZV_TEST_TIMER_USEC:-20000}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# What ctest hands down beyond the standard three is no test's to close, but
# newer valgrinds count it as left open: close it first. (255 is bash's own,
# closed on exec anyway.)
for fd in /proc/$$/fd/*; do
	fd=${fd##*/}
	case $fd in '*' | [012] | 255) continue ;; esac
	eval "exec $fd>&-" 2>/dev/null || true
done
valgrind --quiet --error-exitcode=99 --leak-check=full \
	--show-leak-kinds=definite,indirect,possible \
	--errors-for-leak-kinds=definite,indirect,possible \
	--suppressions="$(dirname "$0")/memcheck.supp" \
	--track-fds=yes --child-silent-after-fork=yes --log-file="$log" "$@"
rc=$?
# A descriptor opened by the command is listed with a backtrace; one it was
# handed by its parent says so instead.
if awk '/Open file descriptor/ { fd = $0; getline; if ($0 ~ / at 0x/) { print fd; bad = 1 } }
	END { exit !bad }' "$log" >/dev/null; then
	echo "memcheck: descriptor left open" >&2
	[ "$rc" -ne 0 ] || rc=98
fi
if [ "$rc" -ne 0 ]; then
	cat "$log" >&2
fi
exit "$rc"
