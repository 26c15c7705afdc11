#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command under valgrind memcheck, for ctest as the tests' emulator.
# Fails on any memory error, on any block lost at exit, and on any
# descriptor the command opened and left open (valgrind only reports those).
#
# With --unjudged, lists the tests whose descriptors it does not track, and why.
set -u
# The tests whose descriptors valgrind cannot judge, each with the reason:
# for these it checks memory alone.
unjudged() {
	cat <<-'EOF'
	DumpFd.FailuresOfTheWrite	it passes -1 and a closed descriptor on purpose, to see EBADF, and valgrind from 3.24 reports each such call as an error
	Replace.ThreadWithItsOwnDescriptorTable	its thread has a descriptor table of its own (unshare(CLONE_FILES)), and valgrind keeps one table for the process: from 3.24 on it takes the thread's close of its copy for a close of a closed descriptor
	EOF
}
if [ "${1:-}" = --unjudged ]; then
	unjudged | sed 's/\t/: /'
	exit 0
fi
fds=yes
for arg; do
	case $arg in --gtest_filter=*) ;; *) continue ;; esac
	why=$(unjudged | awk -F '\t' -v t="${arg#--gtest_filter=}" '$1 == t { print $2 }')
	[ -z "$why" ] || { fds=no; echo "memcheck: descriptors not tracked: $why" >&2; }
done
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
	--track-fds=$fds --child-silent-after-fork=yes --log-file="$log" "$@"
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
