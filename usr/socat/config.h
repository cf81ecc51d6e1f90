/* socat's configuration for the box: what its configure script finds for
 * the box's C library and kernel (made once by running it for the cross
 * compiler with --disable-openssl --disable-readline --disable-libwrap,
 * which takes minutes for what this file says). The build date is fixed so
 * that the same sources give the same bytes. */
#ifndef __config_h_included
#define __config_h_included 1
#define HAVE_ST_BLKSIZE 1
#define HAVE_ST_BLOCKS 1
#define HAVE_ST_RDEV 1
#define HAVE_STRFTIME 1
#define HAVE_SYS_WAIT_H 1
#define RETSIGTYPE void
#define STDC_HEADERS 1
#define TIME_WITH_SYS_TIME 1
#define HAVE_PUTENV 1
#define HAVE_DECL_ENVIRON 1
#define HAVE_VAR_ENVIRON 1
#define HAVE_SELECT 1
#define HAVE_PSELECT 1
#define HAVE_POLL 1
#define HAVE_SOCKET 1
#define HAVE_STRTOD 1
#define HAVE_STRTOL 1
#define HAVE_STRTOUL 1
#define HAVE_UNAME 1
#define HAVE_GETPGID 1
#define HAVE_GETSID 1
#define HAVE_NANOSLEEP 1
#define HAVE_GETHOSTBYNAME 1
#define HAVE_GETADDRINFO 1
#define HAVE_GETPROTOBYNUMBER 1
#define HAVE_SETGROUPS 1
#define HAVE_INET_ATON 1
#define HAVE_SIGACTION 1
#define HAVE_STAT64 1
#define HAVE_FSTAT64 1
#define HAVE_LSTAT64 1
#define HAVE_LSEEK64 1
#define HAVE_TRUNCATE64 1
#define HAVE_FTRUNCATE64 1
#define HAVE_CLOCK_GETTIME 1
#define HAVE_STRTOLL 1
#define HAVE_HSTRERROR 1
#define HAVE_INET_NTOP 1
#define HAVE_PROTOTYPE_HSTRERROR 1
#define HAVE_STDBOOL_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_FCNTL_H 1
#define HAVE_LIMITS_H 1
#define HAVE_STRINGS_H 1
#define HAVE_SYS_PARAM_H 1
#define HAVE_SYS_IOCTL_H 1
#define HAVE_SYS_TIME_H 1
#define HAVE_SYSLOG_H 1
#define HAVE_UNISTD_H 1
#define HAVE_PWD_H 1
#define HAVE_GRP_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_POLL_H 1
#define HAVE_SYS_POLL_H 1
#define HAVE_SYS_SOCKET_H 1
#define HAVE_SYS_UIO_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_NETDB_H 1
#define HAVE_SYS_UN_H 1
#define HAVE_PTY_H 1
#define HAVE_NETINET_IN_H 1
#define HAVE_NETINET_IN_SYSTM_H 1
#define HAVE_NETINET_IP_H 1
#define HAVE_NETINET_TCP_H 1
#define HAVE_NETINET_IP6_H 1
#define HAVE_ARPA_NAMESER_H 1
#define HAVE_RESOLV_H 1
#define HAVE_TERMIOS_H 1
#define HAVE_NET_IF_H 1
#define HAVE_NETPACKET_PACKET_H 1
#define HAVE_NETINET_IF_ETHER_H 1
#define HAVE_SYS_UTSNAME_H 1
#define HAVE_SYS_SELECT_H 1
#define HAVE_SYS_FILE_H 1
#define HAVE_SYS_STROPTS_H 1
#define HAVE_REGEX_H 1
#define HAVE_FDS_BITS 1
#define HAVE_TYPE_SA_FAMILY_T 1
#define HAVE_STRUCT_SIGACTION_SA_SIGACTION 1
#define HAVE_STRUCT_TIMESPEC 1
#define HAVE_STRUCT_LINGER 1
#define HAVE_STRUCT_IP 1
#define HAVE_STRUCT_IP_MREQ 1
#define HAVE_STRUCT_IP_MREQN 1
#define HAVE_STRUCT_IPV6_MREQ 1
#define HAVE_STRUCT_IP_MREQ_SOURCE 1
#define HAVE_STRUCT_IFREQ 1
#define HAVE_STRUCT_IFREQ_IFR_IFINDEX 1
#define HAVE_IP6_SOCKADDR 0
#define HAVE_STRUCT_IOVEC 1
#define HAVE_STRUCT_MSGHDR_MSGCONTROL 1
#define HAVE_STRUCT_MSGHDR_MSGCONTROLLEN 1
#define HAVE_STRUCT_MSGHDR_MSGFLAGS 1
#define HAVE_STRUCT_CMSGHDR 1
#define HAVE_STRUCT_IN_PKTINFO 1
#define HAVE_PKTINFO_IPI_SPEC_DST 1
#define HAVE_STRUCT_IP_IP_HL 1
#define HAVE_SETENV 1
#define HAVE_UNSETENV 1
#define HAVE_CFSETISPEED 1
#define HAVE_CFSETOSPEED 1
#define HAVE_FLOCK 1
#define HAVE_OPENPTY 1
#define HAVE_GRANTPT 1
#define HAVE_UNLOCKPT 1
#define HAVE_DEV_PTMX 1
#define HAVE_CFMAKERAW 1
#define HAVE_TYPE_LONGLONG 1
#define HAVE_TYPE_BOOL 1
#define HAVE_TYPE_SOCKLEN 1
#define HAVE_TYPE_STAT64 1
#define HAVE_TYPE_OFF64 1
#define HAVE_TYPE_SIGHANDLER 1
#define HAVE_TYPE_UINT8 1
#define HAVE_TYPE_UINT16 1
#define HAVE_TYPE_UINT32 1
#define HAVE_TYPE_UINT64 1
#define CRDLY_SHIFT -1
#define TABDLY_SHIFT -1
#define CSIZE_SHIFT -1
#define HAVE_BASIC_UINT16_T 2 /* unsigned short */
#define HAVE_BASIC_UINT32_T 4 /* unsigned int */
#define HAVE_BASIC_UINT64_T 8 /* unsigned long long */
#define HAVE_BASIC_INT16_T 1 /* short */
#define HAVE_BASIC_INT32_T 3 /* int */
#define HAVE_BASIC_INT64_T 7 /* long long */
#define HAVE_BASIC_SIZE_T 4 /* unsigned int */
#define HAVE_BASIC_MODE_T 4 /* unsigned int */
#define HAVE_BASIC_PID_T 3 /* int */
#define HAVE_BASIC_UID_T 4 /* unsigned int */
#define HAVE_BASIC_GID_T 4 /* unsigned int */
#define HAVE_BASIC_TIME_T 7 /* long long */
#define HAVE_BASIC_OFF_T 7 /* long long */
#define HAVE_BASIC_OFF64_T 7 /* long long */
#define HAVE_BASIC_DEV_T 8 /* unsigned long long */
#define HAVE_BASIC_SPEED_T 4 /* unsigned int */
#define HAVE_BASIC_SOCKLEN_T 4 /* unsigned int */
#define HAVE_TYPEOF_ST_INO 8 /* unsigned long long */
#define HAVE_TYPEOF_ST_NLINK 4 /* unsigned int */
#define HAVE_TYPEOF_ST_SIZE 7 /* long long */
#define HAVE_TYPEOF_ST_BLKSIZE 5 /* long */
#define HAVE_TYPEOF_ST_BLOCKS 7 /* long long */
#define HAVE_TYPEOF_ST64_DEV 8 /* unsigned long long */
#define HAVE_TYPEOF_ST64_INO 8 /* unsigned long long */
#define HAVE_TYPEOF_ST64_NLINK 4 /* unsigned int */
#define HAVE_TYPEOF_ST64_SIZE 7 /* long long */
#define HAVE_TYPEOF_ST64_BLKSIZE 5 /* long */
#define HAVE_TYPEOF_ST64_BLOCKS 7 /* long long */
#define HAVE_TYPEOF_STRUCT_TIMEVAL_TV_USEC 7 /* long long */
#define HAVE_TYPEOF_STRUCT_TIMESPEC_TV_NSEC 5 /* long */
#define HAVE_TYPEOF_RLIM_MAX 8 /* unsigned long long */
#define HAVE_TYPEOF_STRUCT_CMSGHDR_CMSG_LEN 0 /* unknown, taking default */
#define HAVE_PROC_DIR 1
#define HAVE_PROC_DIR_FD 1
#define HAVE_SETGRENT 1
#define HAVE_GETGRENT 1
#define HAVE_ENDGRENT 1
#define HAVE_GETGROUPLIST 1
#define WITH_HELP 1
#define WITH_STDIO 1
#define WITH_FDNUM 1
#define WITH_FILE 1
#define WITH_CREAT 1
#define WITH_GOPEN 1
#define WITH_TERMIOS 1
#define WITH_PIPE 1
#define WITH_UNIX 1
#define WITH_ABSTRACT_UNIXSOCKET 1
#define WITH_IP4 1
#define WITH_IP6 1
#define WITH_RAWIP 1
#define WITH_GENERICSOCKET 1
#define WITH_INTERFACE 1
#define WITH_TCP 1
#define WITH_UDP 1
#define WITH_SCTP 1
#define WITH_LISTEN 1
#define WITH_SOCKS4 1
#define WITH_SOCKS4A 1
#define WITH_PROXY 1
#define WITH_EXEC 1
#define WITH_SYSTEM 1
#define WITH_PTY 1
#define WITH_FS 1
#define WITH_STREAMS 1
#define WITH_SYCLS 1
#define WITH_FILAN 1
#define WITH_RETRY 1
#define WITH_MSGLEVEL 0
#define BUILD_DATE "Debian source package " SOCAT_DEB_VERSION
#endif
