/* Stand-in: the netlink library's routing header includes this kernel
 * interface header, but its generic-netlink part uses nothing of it. */
