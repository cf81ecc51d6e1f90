#!/bin/sh
# Places the kernel interface stand-in of the remote-control tools in a
# build's include folder:  stage-headers.sh SYS OS
# SYS/OS gets lirc.h and ioctl.h, SYS/asm the ioctl-number macros (strace's
# stand-ins). The input and digital-TV headers they include are the
# sysroot's own.
set -eu
sys=$1 os=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$sys/$os" "$sys/asm"
cp "$here"/os/lirc.h "$sys/$os/"
cp "$here"/../strace/os/ioctl.h "$sys/$os/ioctl.h"
cp "$here"/../strace/asm/ioctl.h "$sys/asm/ioctl.h"
