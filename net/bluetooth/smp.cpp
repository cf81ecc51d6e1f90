// The Security Manager.
#include <net/bluetooth/hci_core.h>

#include "hci_internal.h"

void smp_conn_del(hci_conn*) {}
int smp_conn_security(hci_conn*, u8) { return 1; }
