# The console through a real terminal: what is typed shows as it is typed,
# lines are edited before a program gets them, ^S/^Q hold and release
# output, and ^C and ^Z reach the foreground job.
forbid Kernel panic|Oops|Unable to handle|BUG:|WARNING:
forbid Segmentation fault|Illegal instruction
prompt ^ulvek:/#$

# Typed characters show before Enter is pressed.
type echo typed
wait echo typed$
press Enter
wait ^ulvek:/#$
expect ^typed$

# The shell's line editor: erase, kill, word erase.
type echo abX
press BSpace
send c
expect ^abc$
type echo junk
press C-u
send echo kept
expect ^kept$
reject junk
type echo one two
press C-w
send three
expect ^one three$

# Canonical input edited by the terminal itself: cat gets each line after
# erase, kill and word erase, and ^D at the start of a line ends it.
type cat
press Enter
type abX
press BSpace
type c
press Enter
wait ^abc\nabc$
type junk
press C-u
type line2
press Enter
wait ^line2\nline2$
type one two
press C-w
type three
press Enter
wait ^one three\none three$
press C-d
wait ^ulvek:/#$

# ^S holds output where it is, ^Q lets it go on.
type i=0; while [ $i -lt 60 ]; do i=$((i+1)); echo tick-$i; sleep 1; done
press Enter
wait ^tick-2$
press C-s
pause 0.5
quiet 3
press C-q
wait ^tick-\d+\ntick-\d+$
press C-c
wait ^ulvek:/#$

# ^C interrupts the foreground job.
type echo started; sleep 100
press Enter
wait ^started$
pause 1
press C-c
wait ^ulvek:/#$
send echo status-$?
expect ^status-130$

# ^Z stops the foreground job; fg brings it back, and it reads on.
type cat
press Enter
pause 1
press C-z
wait ^ulvek:/#$
expect Stopped\s+cat$
send jobs
expect Stopped\s+cat$
type fg
press Enter
wait ^cat$
type back again
press Enter
wait ^back again\nback again$
press C-d
wait ^ulvek:/#$
send jobs; echo jobs-done
expect ^jobs-done$
reject Stopped

final poweroff -f
