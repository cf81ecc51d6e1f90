# Load and measurement programs on the product image (usr/load): each boot
# runs a command line through /usr/lib/ulvek-load/run, which prints the
# command's exit status last. Every program prints its own result line with
# its error counts; the figures (latency, message-load time, stressor rates)
# stand in the same lines.
set(load_reject "Kernel panic" "Unable to handle" "^Oops" "^WARNING" "BUG:"
    " [1-9][0-9]* failed$" " [1-9][0-9]* verify errors")

# NO_CACHE_CHECK: programs that only compute, sleep, and talk over pipes
# (no page shared between processes or mapped from a file, no code
# written, no device moving data): the exec, fork and fault paths they run
# are those every boot under the cache checker runs, and they spend their
# host time in virtual-time measurements that the checker would double.
function(ulvek_load_test name cmdline)
  cmake_parse_arguments(L "NO_CACHE_CHECK" "" "EXPECT" ${ARGN})
  set(no_check)
  if(L_NO_CACHE_CHECK)
    set(no_check NO_CACHE_CHECK)
  endif()
  ulvek_boot_test(NAME boot.load.${name} ${no_check}
    EXPECT ${L_EXPECT} "^run-load: exit status 0$"
    REJECT ${load_reject}
    SIM_ARGS --append "rdinit=/usr/lib/ulvek-load/run -- ${cmdline}")
endfunction()

# Timer wake-up latency of a real-time thread on each CPU, idle and under a
# messaging load of processes over pipes.
#
# The deadlines sit half a tick off the tick (-o 500). The scheduler clock
# moves in whole ticks, so a real-time thread is charged a whole tick for a
# run that a tick falls into; a thread waking once a tick, phase-locked to
# it, with the tick inside each run (deadlines about 930 us into a tick) is
# charged everything, uses up its real-time budget and is throttled for the
# rest of each second. Left to start where boot left it, the threads' phase
# moved with every change in the image, and a few layouts failed.
ulvek_load_test(latency-idle "latency -l 3000 -i 1000 -t 2 -m 2000 -o 500" NO_CACHE_CHECK
  EXPECT "^latency: 2 threads, max [0-9]+ us, 0 failed$")
ulvek_load_test(latency-loaded "msgload -g 2 -f 4 -l 1000000 & latency -l 2000 -i 1000 -t 2 -m 5000 -o 500"
  NO_CACHE_CHECK EXPECT "^latency: 2 threads, max [0-9]+ us, 0 failed$")

# The messaging load itself, as processes and as threads (whose joins wait
# on the exiting threads' clear-child-TID words).
ulvek_load_test(msgload "msgload -g 4 -f 5 -l 40 && msgload -T -g 4 -f 5 -l 40"
  EXPECT "^msgload: .* processes, pipes: [0-9.]+ s$" "^msgload: .* threads, pipes: [0-9.]+ s$"
         "^msgload: 4000 messages, 0 verify errors, 0 failed$")

# Priority inheritance between threads and between processes sharing the
# lock; with a plain mutex every round inverts, which shows the check sees
# an inversion.
ulvek_load_test(pi-inversion
  "pi_inversion -n -i 3 -s 2000 && pi_inversion -i 40 && pi_inversion -P -n -i 3 -s 2000 && pi_inversion -P -i 40"
  EXPECT "^pi_inversion: threads, plain mutex, cpu 0: 3 rounds, 3 inversions, .* 0 errors, 0 failed$"
         "^pi_inversion: threads, inheriting mutex, cpu 0: 40 rounds, 0 inversions, .* 0 errors, 0 failed$"
         "^pi_inversion: processes, plain mutex, cpu 0: 3 rounds, 3 inversions, .* 0 errors, 0 failed$"
         "^pi_inversion: processes, inheriting mutex, cpu 0: 40 rounds, 0 inversions, .* 0 errors, 0 failed$")

# The memory stressors, two workers each, one virtual second each, in two
# boots.
foreach(part "mmap mremap fork brk" "stack memfd tmpfs shm")
  string(REPLACE " " "-" name "${part}")
  string(REPLACE " " ";" stressors "${part}")
  set(expect)
  foreach(s ${stressors})
    list(APPEND expect "^memstress: ${s}: 2 workers, [1-9][0-9]* ops in .* 0 verify errors$")
  endforeach()
  ulvek_load_test(memstress-${name} "memstress -t 1 -w 2 ${part}"
    EXPECT ${expect} "^memstress: 4 stressors, 0 failed$")
endforeach()

# Scheduling policies measured from user programs in virtual time: hogs
# spread over the CPUs, round-robin slices and FIFO order, real-time
# throttling and borrowing, deadline runtime per period, admission and the
# attribute calls' rules (usr/load/schedcheck.c).
function(ulvek_schedcheck_test name)
  set(cmd)
  set(expect)
  foreach(mode ${ARGN})
    if(cmd)
      string(APPEND cmd " && ")
    endif()
    string(APPEND cmd "schedcheck ${mode}")
    list(APPEND expect "^schedcheck: ${mode}: [1-9][0-9]* checks, 0 failed$")
  endforeach()
  ulvek_load_test(sched-${name} "${cmd}" NO_CACHE_CHECK EXPECT ${expect})
endfunction()
ulvek_schedcheck_test(balance balance)
ulvek_schedcheck_test(rr-fifo rr fifo)
ulvek_schedcheck_test(throttle throttle)
ulvek_schedcheck_test(deadline deadline admission attr)

# Floating-point emulation: guest instructions per emulated instruction
# (the whole trap, from the user program's view), and a sort of numbers,
# which busybox does in floating point: 2,000 of them here (make bench-fp
# times the sort of 20,000).
ulvek_load_test(fpbench "fpbench -n 2000 && time sh -c 'seq 1 2000 | sort -n | tail -1'"
  EXPECT "^fpbench: add.d [0-9]+ instructions per emulated instruction$" "^fpbench: 0 failed$" "^2000$")

# A plain sort compares strings and emulates no FP instruction per line
# (a few at its start, whatever the input's size): the box's
# programs keep no FP register for their callers, so a function with FP on
# another path (sort's key comparison) saves and restores none on each call.
# The kernel's emulator counts what it ran; the sort runs as uid 1000
# (the command stays within the words the kernel hands init).
ulvek_load_test(sort-no-fp "mkdir /tmp/d&&mount -t debugfs d /tmp/d&&seq 1 2000 >/tmp/x&&\
f=/tmp/d/mips/fpuemustats/emulated&&a=$(cat $f)&&chpst -u 1000:1000 sort /tmp/x >/tmp/y&&\
n=$(($(cat $f)-a))&&echo sort emulated $n FP instructions&&[ $n -lt 2000 ]&&tail -1 /tmp/y"
  EXPECT "^sort emulated [0-9]+ FP instructions$" "^999$")

# Process starts: guest instructions per fork and exit, per fork and exec of
# busybox's true and per vfork and exec, each with the parent's wait.
ulvek_load_test(spawnbench "spawnbench -n 100"
  EXPECT "^spawnbench: fork\\+exec [0-9]+ instructions per start$" "^spawnbench: 0 failed$")

# System calls as a program sees them: guest instructions per getppid,
# open and close, signal to self and pipe round trip (make bench-syscall
# runs 100,000 rounds).
ulvek_load_test(callbench "callbench -n 2000"
  EXPECT "^callbench: getppid [0-9]+ instructions per round$" "^callbench: pipe round trip [0-9]+ instructions per round$"
  "^callbench: 0 failed$")
