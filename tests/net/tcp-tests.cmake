# TCP from user space on the loopback interface: busybox nc listens and
# connects, each side sends a line the other prints, the connection
# closes, and /proc/net/tcp lists the side that closed first in TIME-WAIT
# (state 06, timer 03).
set(tcp_nc "mount -t proc proc /proc && mount -t tmpfs tmpfs /tmp && ifconfig lo 127.0.0.1 up")
string(APPEND tcp_nc " && (echo from-server | nc -l -p 5000 > /tmp/srv &) && sleep 1")
string(APPEND tcp_nc " && echo from-client | nc 127.0.0.1 5000 > /tmp/cli && sleep 1")
string(APPEND tcp_nc " && echo server-got:\$(cat /tmp/srv) && echo client-got:\$(cat /tmp/cli)")
string(APPEND tcp_nc " && cat /proc/net/tcp && poweroff -f")
ulvek_boot_test(NAME boot.tcp-nc
  EXPECT "^server-got:from-client$"
         "^client-got:from-server$"
         "^  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode +$"
         "^ +0: 0100007F:1388 0100007F:[0-9A-F]{4} 06 00000000:00000000 03:[0-9A-F]{8} 00000000 +0 +0 0 [0-9]+ [0-9a-f]+ +$"
  REJECT "Kernel panic" "Unable to handle" "Oops" "BUG"
  SIM_ARGS --append "rdinit=/bin/busybox -- sh -c \"${tcp_nc}\"")
