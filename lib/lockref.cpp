// lockref: every change under the embedded lock (this processor has no
// lock-free double-word update).
#include <ulvek/bug.h>
#include <ulvek/export.h>
#include <ulvek/lockref.h>

void lockref_get(lockref* l) {
    spin_guard guard(&l->lock);
    l->count++;
}
EXPORT_SYMBOL(lockref_get);

int lockref_get_not_zero(lockref* l) {
    spin_guard guard(&l->lock);
    if (l->count <= 0) return 0;
    l->count++;
    return 1;
}
EXPORT_SYMBOL(lockref_get_not_zero);

int lockref_get_not_dead(lockref* l) {
    spin_guard guard(&l->lock);
    if (l->count < 0) return 0;
    l->count++;
    return 1;
}
EXPORT_SYMBOL(lockref_get_not_dead);

int lockref_get_or_lock(lockref* l) {
    spin_lock(&l->lock);
    if (l->count <= 0) return 0;  // lock stays held
    l->count++;
    spin_unlock(&l->lock);
    return 1;
}
EXPORT_SYMBOL(lockref_get_or_lock);

int lockref_put_or_lock(lockref* l) {
    spin_lock(&l->lock);
    if (l->count <= 1) return 0;  // lock stays held
    l->count--;
    spin_unlock(&l->lock);
    return 1;
}
EXPORT_SYMBOL(lockref_put_or_lock);

// No lock-free decrement exists here; callers take their locked path.
int lockref_put_return(lockref*) { return -1; }
EXPORT_SYMBOL(lockref_put_return);

void lockref_mark_dead(lockref* l) {
    BUG_ON(!spin_is_locked(&l->lock));
    l->count = -128;
}
EXPORT_SYMBOL(lockref_mark_dead);
