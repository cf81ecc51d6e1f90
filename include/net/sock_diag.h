// Socket diagnostics: netlink unit 4 dispatches requests to one handler
// per address family; sockets are named by cookies.
#pragma once

#include <net/netlink.h>

constexpr int SOCK_DIAG_BY_FAMILY = 20;
constexpr int SOCK_DIAG_FAMILY_MAX = 40;

struct sock_diag_handler {
    u8 family;
    int (*dump)(skbuff* skb, nlmsghdr* nlh);
};

extern "C" {
__must_check int sock_diag_register(const sock_diag_handler* h);
void sock_diag_unregister(const sock_diag_handler* h);
void sock_diag_register_inet_compat(int (*fn)(skbuff* skb, nlmsghdr* nlh));
void sock_diag_unregister_inet_compat(int (*fn)(skbuff* skb, nlmsghdr* nlh));
int sock_diag_check_cookie(struct sock* sk, const u32* cookie);
void sock_diag_save_cookie(struct sock* sk, u32* cookie);
int sock_diag_put_meminfo(struct sock* sk, skbuff* skb, int attrtype);
int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock* sk, skbuff* skb, int attrtype);
}
