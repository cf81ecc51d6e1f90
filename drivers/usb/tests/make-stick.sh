#!/bin/sh
# A stick image of SIZE with one data partition (type 83) over all of it, made by sfdisk.
# usage: make-stick.sh FILE SIZE
set -eu
PATH=$PATH:/sbin:/usr/sbin
rm -f "$1"
truncate -s "$2" "$1"
printf 'label: dos\n,,83\n' | sfdisk -q "$1"
