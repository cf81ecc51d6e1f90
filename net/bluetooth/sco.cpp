// Voice sockets.
#include <net/bluetooth/hci_core.h>

#include "hci_internal.h"

bool sco_connect_ind(hci_dev*, const bdaddr_t*) { return false; }
void sco_connect_cfm(hci_conn*, u8) {}
void sco_disconn_cfm(hci_conn*, u8) {}
void sco_recv_scodata(hci_conn*, skbuff* skb) { kfree_skb(skb); }
