// The IPv6 state of a network namespace that the image reads.
#pragma once

struct ipv6_devconf;

struct netns_ipv6 {
    ipv6_devconf* devconf_all;  // set by the IPv6 module; none before it loads
};
