// Checkpointing and the log tail: emptying the whole log.
#include <ulvek/errno.h>

#include "jbd2_int.h"

int jbd2_journal_flush(jbd2_journal* j) {
    if (is_journal_aborted(j)) return -EIO;
    mutex_lock(&j->j_checkpoint_mutex);
    jbd2_mark_journal_empty(j);
    mutex_unlock(&j->j_checkpoint_mutex);
    return 0;
}
