/* Stand-in: the netlink library's private header includes this kernel
 * interface header, but neither its core nor its generic-netlink part uses
 * anything of it. */
