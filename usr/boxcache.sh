#!/bin/sh
# Runs one box tool's build through a cache of its results that lives outside
# the checkout, so that a fresh clone (or a cleaned build folder) copies the
# programs it built before instead of compiling them again.
#   boxcache.sh NAME ROOT KEY... --out PATH... -- COMMAND...
# The entry's key is a hash of NAME and of every KEY:
#   --key FILE       the file's contents (a build script, a configuration,
#                    the pinned Debian version of the sources)
#   --key-dir DIR    the contents of every file below DIR (the C library's
#                    headers)
#   --key-text TEXT  the text itself (the compile flags)
#   --key-cc CC      the cross compiler: its version and configuration and
#                    the bytes of its compiler proper, assembler and linker
# Each PATH (a file or a folder, relative to ROOT) is what COMMAND makes.
# A hit copies the stored PATHs into ROOT, each under a temporary name
# renamed into place; a miss runs COMMAND and stores the PATHs into a new
# entry that is renamed into place only when it is complete, so a build
# stopped half-way never leaves an entry that a later one would trust.
# ULVEK_BOX_CACHE names the cache folder (default
# ${XDG_CACHE_HOME:-$HOME/.cache}/ulvek/box-tools, or "off" when neither is
# set); "off" runs COMMAND alone.
set -eu
name=$1 root=$2
shift 2
key=$(mktemp)
trap 'rm -f "$key"' EXIT
hash() { sha256sum | cut -d' ' -f1; }
# The files below the current folder, by name and contents.
tree_hash() { find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum | hash; }
tool_hash() {  # CC PROGRAM: the bytes of the program the driver runs
	p=$("$1" -print-prog-name="$2")
	case $p in /*) ;; *) p=$(command -v "${1%gcc}$2") ;; esac
	hash <"$p"
}
printf 'boxcache 1 %s\n' "$name" >"$key"
outs=
while [ $# -gt 0 ]; do
	case $1 in
	--key) printf 'file %s %s\n' "${2##*/}" "$(hash <"$2")" >>"$key" ;;
	--key-dir) printf 'dir %s %s\n' "${2##*/}" "$(cd "$2" && tree_hash)" >>"$key" ;;
	--key-text) printf 'text %s\n' "$2" >>"$key" ;;
	--key-cc)
		printf 'cc %s %s %s %s %s\n' "$("$2" -v 2>&1 | hash)" "$(hash <"$(command -v "$2")")" \
			"$(tool_hash "$2" cc1)" "$(tool_hash "$2" as)" "$(tool_hash "$2" ld)" >>"$key" ;;
	--out) outs="$outs $2" ;;
	--) shift; break ;;
	*) echo "boxcache.sh: unknown argument $1" >&2; exit 2 ;;
	esac
	shift 2
done
[ -n "$outs" ] && [ $# -gt 0 ] || { echo "boxcache.sh: usage: NAME ROOT KEY... --out PATH... -- COMMAND..." >&2; exit 2; }

# Without a home folder (some build sandboxes) there is nowhere to keep it.
default=off
[ -n "${XDG_CACHE_HOME:-}" ] || [ -n "${HOME:-}" ] &&
	default=${XDG_CACHE_HOME:-$HOME/.cache}/ulvek/box-tools
cache=${ULVEK_BOX_CACHE:-$default}
[ "$cache" = off ] && { rm -f "$key"; exec "$@"; }
id=$(hash <"$key")
entry=$cache/$name/$id

complete() {
	[ -f "$entry/key" ] || return 1
	for o in $outs; do [ -e "$entry/out/$o" ] || return 1; done
}

if complete; then
	# A fresh build folder may not have ROOT yet: only the build makes it.
	for o in $outs; do
		mkdir -p "$(dirname "$root/$o")"
		rm -rf "$root/$o.boxcache-tmp"
		cp -R "$entry/out/$o" "$root/$o.boxcache-tmp"
		rm -rf "${root:?}/$o"
		mv "$root/$o.boxcache-tmp" "$root/$o"
	done
	echo "$name: copied from the build cache ($(printf %.12s "$id"))"
	exit 0
fi

"$@"

# Storing is a convenience: a full disk or an unwritable cache only costs
# the next build its shortcut. (Each step is checked by hand: errexit does
# not hold inside a function called as a condition.)
store() {
	tmp=$cache/$name/.tmp-$id-$$
	rm -rf "$tmp" && mkdir -p "$tmp/out" || return 1
	for o in $outs; do
		case $o in */*) mkdir -p "$tmp/out/${o%/*}" || return 1 ;; esac
		cp -R "$root/$o" "$tmp/out/$o" || return 1
	done
	cp "$key" "$tmp/key" || return 1
	# An entry left incomplete by hand goes; one that another build stored
	# meanwhile stays, and ours is dropped.
	complete || rm -rf "$entry"
	mv -T "$tmp" "$entry" 2>/dev/null || rm -rf "$tmp"
}
if ! store 2>"$key.err"; then
	echo "boxcache.sh: $name: not stored in $cache: $(head -n 1 "$key.err")" >&2
	rm -rf "$cache/$name/.tmp-$id-$$"
fi
rm -f "$key.err"
