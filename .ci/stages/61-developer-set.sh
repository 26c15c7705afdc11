#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The developer set, the apt-get line of a ```sh block in README.md or
# CONTRIBUTING.md that starts "apt-get install --no-install-recommends",
# names exactly the Debian packages that build.sh and .ci/ install: with
# need, or with apt-get install in their Debian trees. Every name in the
# scripts counts, whichever release it is installed on (80-fresh-machine
# installs the line itself on each release). A name on one side only fails;
# the stage shows its check catching a name planted in the line and one
# taken out of it.
set -euo pipefail
cd "$(dirname "$0")/../.."

prefix='apt-get install --no-install-recommends '

# The developer lines, from wherever the documents hold them.
lines() {
	awk -v p="$prefix" '
		FNR == 1 { code = sh = 0 }
		/^```/ { if (code) code = sh = 0; else { code = 1; sh = $0 == "```sh" }; next }
		sh && index($0, p) == 1 { print FILENAME ": " substr($0, length(p) + 1) }' \
		$(ls README.md CONTRIBUTING.md 2>/dev/null)
}

# The packages the scripts install: the names after "need" or "apt-get
# install", options skipped, up to the first word that is no package name
# (continued lines joined).
installed() {
	local f
	for f in build.sh .ci/run .ci/*.sh .ci/stages/*.sh tests/*/run.sh; do
		[ "$f" -ef "$0" ] || cat "$f"
	done | sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba' -e '}' | awk '
		/^[ \t]*#/ { next }
		{
			on = 0
			prev = ""
			for (i = 1; i <= NF; i++) {
				# A word, less the quotes of the string it is in.
				w = $i
				last = sub(/["\047]$/, "", w)
				sub(/^["\047]/, "", w)
				if (!on) {
					on = (i == 1 && w == "need") || (w == "install" && prev == "apt-get")
					prev = w
					continue
				}
				if (w ~ /^-/)
					continue
				if (w !~ /^[a-z0-9][a-z0-9+.-]+$/)
					break
				print w
				if (last)
					break
			}
		}' | sort -u
}

mapfile -t found < <(lines)
[ ${#found[@]} -gt 0 ] ||
	{ echo "developer-set: no \"$prefix...\" line in a sh block of README.md or CONTRIBUTING.md" >&2; exit 1; }
want=$(installed)
# Tells how the names on stdin, one a line, differ from those the scripts
# install; fails if they differ.
differs() {
	local have missing extra
	have=$(grep . | sort -u)
	missing=$(comm -23 <(echo "$want") <(echo "$have") | tr '\n' ' ')
	extra=$(comm -13 <(echo "$want") <(echo "$have") | tr '\n' ' ')
	[ -n "$missing$extra" ] || return 0
	[ -z "$missing" ] || echo "  missing from it: $missing"
	[ -z "$extra" ] || echo "  installed by none of them: $extra"
	return 1
}
status=0
for entry in "${found[@]}"; do
	if ! why=$(tr ' ' '\n' <<<"${entry#*: }" | differs); then
		echo "developer-set: the line in ${entry%%: *} differs from what build.sh and .ci/ install" >&2
		echo "$why" >&2
		status=1
	fi
done
[ $status -eq 0 ] || exit 1
# The check itself: a name planted in the line that no script installs, and
# a name the scripts install taken out of it, must each be caught.
line=$(tr ' ' '\n' <<<"${found[0]#*: }")
planted=zv-planted-package
if why=$({ echo "$line"; echo "$planted"; } | differs) || [ "$why" != "  installed by none of them: $planted " ]; then
	echo "developer-set: the check did not catch $planted, planted in the line" >&2
	exit 1
fi
dropped=$(head -n1 <<<"$want")
if why=$(grep -vx -- "$dropped" <<<"$line" | differs) || [ "$why" != "  missing from it: $dropped " ]; then
	echo "developer-set: the check did not catch $dropped, taken out of the line" >&2
	exit 1
fi
echo "developer-set: the line in ${found[0]%%: *} names the $(wc -l <<<"$want") packages build.sh and .ci/ install" \
	"(and the check catches a name planted in it, and one taken out): ${SECONDS}s"
