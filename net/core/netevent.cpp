// The network-event notifier chain: neighbour updates and redirects for
// whoever caches what they change.
#include <net/netevent.h>
#include <ulvek/export.h>
#include <ulvek/notifier.h>

namespace {

constinit atomic_notifier_chain netevent_notif_chain = ATOMIC_NOTIFIER_INIT;

}  // namespace

int register_netevent_notifier(notifier* nb) { return atomic_notifier_chain_register(&netevent_notif_chain, nb); }
EXPORT_SYMBOL(register_netevent_notifier);

int unregister_netevent_notifier(notifier* nb) {
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_netevent_notifier);

int call_netevent_notifiers(unsigned long val, void* v) { return atomic_notifier_call_chain(&netevent_notif_chain, val, v); }
EXPORT_SYMBOL(call_netevent_notifiers);
