# Sourced by the host checks of the network file-system tests: checks the
# files write_netfs_files (tests/net/box-checks.sh) made in DIR, through
# the caller's check WHAT WANT GOT; box.md5 there holds the box's sums of
# large, sparse and trunc.
check_netfs_files() {  # DIR PREFIX
	local o=$1
	check "small" "hello" "$(cat $o/small)"
	(cd $o && md5sum -c --quiet box.md5) && echo "$2: ok large, sparse and truncated files" ||
		{ echo "$2: FAILED md5 of the box's files"; fails=$((fails + 1)); }
	check "sparse size" "$((303 * 4096))" "$(stat -c %s $o/sparse)"
	check "truncated size" "5000" "$(stat -c %s $o/trunc)"
	check "appended" "$(printf 'one\ntwo\nthree')" "$(cat $o/append)"
	check "renamed" "moved:no" "$(cat $o/after):$([ -e $o/before ] && echo yes || echo no)"
	check "removed" "no" "$([ -e $o/removed ] && echo yes || echo no)"
	check "hard link" "$(stat -c %i $o/hard1) 2" "$(stat -c %i $o/hard2) $(stat -c %h $o/hard1)"
	check "directory removed" "no" "$([ -e $o/dir ] && echo yes || echo no)"
}
