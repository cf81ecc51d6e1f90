#!/bin/sh
# Places the kernel interface stand-ins of the input and digital-TV tools in
# a build's include folder:  stage-headers.sh V4L_UTILS_SOURCE SYS OS
# SYS/OS gets input.h, input-event-codes.h, lirc.h, ioctl.h and dvb/dmx.h,
# SYS/asm the ioctl-number macros (strace's stand-ins). The event codes are
# the fixed ones of input-codes-fixed.h followed by the types, keys,
# buttons and axes of the key-name table in v4l-utils' own sources
# ({"NAME", value} lines).
set -eu
v4l=$1 sys=$2 os=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$sys/$os/dvb" "$sys/asm"
cp "$here"/os/input.h "$here"/os/lirc.h "$sys/$os/"
cp "$here"/os/dmx.h "$sys/$os/dvb/dmx.h"
cp "$here"/../strace/os/ioctl.h "$sys/$os/ioctl.h"
cp "$here"/../strace/asm/ioctl.h "$sys/asm/ioctl.h"
{
	cat "$here"/os/input-codes-fixed.h
	sed -n 's/^[[:space:]]*{"\([A-Z][A-Z0-9_]*\)", *\([0-9a-fA-Fx]*\)},.*/#define \1 \2/p' \
		"$v4l/utils/keytable/parse.h"
	echo "#endif"
} >"$sys/$os/input-event-codes.h"
