#!/bin/sh
# Stands in for the ID-mapping program as request-key's helper in the
# version-4 tests: KEY DESCRIPTION KEYRING. Knows one user and one group,
# and root's name; notes each question in /tmp/idmap.log.
echo "$2" >>/tmp/idmap.log
case "$2" in
uid:alice@example.test) exec keyctl instantiate "$1" 1234 "$3" ;;
gid:staff@example.test) exec keyctl instantiate "$1" 4321 "$3" ;;
user:0) exec keyctl instantiate "$1" root@example.test "$3" ;;
*) exec keyctl negate "$1" 60 "$3" ;;
esac
