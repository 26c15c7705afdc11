#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every tracked C, C++, CMake, Python and shell source names its licence on
# its first line, or on its second after a #! line. With --fix, adds the
# line where it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
. .ci/lib.sh
need git

spdx="SPDX-License-Identifier: MIT"
fix=${1:-}

sources() {
	git ls-files '*.c' '*.h' '*.cpp' '*.hpp' '*.cmake' '*.cmake.in' 'CMakeLists.txt' \
		'*/CMakeLists.txt' '*.py' '*.sh'
	git ls-files | while read -r f; do
		case $(head -n1 "$f") in '#!'*sh*) echo "$f" ;; esac
	done
}

# The line as a comment in the language of file $1.
comment() {
	case $1 in
	*.c | *.h) echo "/* $spdx */" ;;
	*.cpp | *.hpp) echo "// $spdx" ;;
	*) echo "# $spdx" ;;
	esac
}

missing=0
for f in $(sources | sort -u); do
	line=1
	case $(head -n1 "$f") in '#!'*) line=2 ;; esac
	sed -n "${line}p" "$f" | grep -q "$spdx" && continue
	if [ "$fix" = --fix ]; then
		if [ "$line" = 1 ]; then
			sed -i "1i $(comment "$f")" "$f"
		else
			sed -i "1a $(comment "$f")" "$f"
		fi
		echo "spdx: added to $f"
	else
		echo "spdx: $f does not start with \"$spdx\"" >&2
		missing=$((missing + 1))
	fi
done
[ "$missing" = 0 ] || exit 1
echo "spdx: $(sources | sort -u | wc -l) sources name their licence: ${SECONDS}s"
