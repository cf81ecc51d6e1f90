#!/bin/sh
# The box's "cifs.spnego" helper in the Kerberos test, run by request-key
# as KEY DESCRIPTION KEYRING. A full helper would make the AP-REQ itself
# with the Kerberos libraries, which the box does not carry: this one hands
# the description to the host's ticket dealer (fs/cifs/tests/smb-krb5-peer.py)
# with the mode the test wrote in /tmp/krb5-mode, and instantiates the key
# with the payload it answers, or rejects the key with the dealer's reason.
mode=$(cat /tmp/krb5-mode 2>/dev/null || echo good)
echo "$2" >>/tmp/krb5-upcalls
a=/tmp/krb5-answer.$1
echo "$mode $2" | socat -t 10 - TCP:192.0.2.1:40031 >$a
if read -r word why <$a && [ "$word" = reject ]; then
	rm -f $a
	# The box's error numbers: EKEYEXPIRED, else EACCES.
	case $why in expired) err=162 ;; *) err=13 ;; esac
	exec keyctl reject "$1" 30 $err "$3"
fi
[ -s $a ] || { rm -f $a; exec keyctl reject "$1" 30 13 "$3"; }
keyctl pinstantiate "$1" "$3" <$a
rc=$?
rm -f $a
exit $rc
