# Helpers for the CI stages; sourced, not run.

# Installs the Debian packages named that are not installed yet.
need() {
	local missing=()
	for pkg in "$@"; do
		dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "ci: installing ${missing[*]}"
	if [ -z "${ZV_APT_UPDATED:-}" ]; then
		apt-get update -qq
		export ZV_APT_UPDATED=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

stage() {
	echo
	echo "=== $* ==="
}
