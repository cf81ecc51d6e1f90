// The sound core's own declarations, shared by its files.
#pragma once

#include <ulvek/proc_fs.h>
#include <ulvek/seq_file.h>
#include <ulvek/sound.h>

struct proc_dir_entry;

// One open control file.
struct snd_ctl_file {
    list_link link;
    snd_card* card;
    int pid;
    int preferred_subdevice[2];
    waitqueue_head change_sleep;
    spinlock events_lock;  // guards: events
    list_link events;
    struct fasync_struct* fasync;  // owners told of events by SIGIO
    int subscribed;
};
// User controls, made and removed through the control file.
int snd_ctl_elem_add_user(snd_ctl_file* file, void* user_info, bool replace);
int snd_ctl_remove_user_ctl(snd_ctl_file* file, const snd_ctl_elem_id* id);

extern mutex snd_card_mutex;
extern unsigned snd_cards_lock;  // bit n: card number n allocated
extern int snd_cards_limit;
extern class_* sound_class;
extern proc_dir_entry* snd_proc_root;
// /proc/asound/seq, which the sequencer fills.
extern proc_dir_entry* snd_proc_seq_root;
// 0 for a name a card id must not take (a /proc/asound name, or card*).
int snd_info_check_reserved_words(const char* name);
// Moves the /proc/asound link of a card whose id changed.
void snd_info_card_id_change(snd_card* card);

// /proc/asound. A text file whose show function prints the record the
// entry was made with.
template <int (*Show)(seq_file*, void*)>
int data_open(inode* ino, file* f) {
    return single_open(f, Show, PDE_DATA(ino));
}
template <int (*Show)(seq_file*, void*)>
constexpr file_operations data_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = data_open<Show>,
    .release = single_release,
};
int snd_info_init();
int snd_info_card_create(snd_card* card);
int snd_info_card_register(snd_card* card);
void snd_info_card_disconnect(snd_card* card);
// The card directory's entry: its node goes at disconnection, the entry
// with the card.
void snd_info_card_free(snd_card* card);
// A directory entry at the top of /proc/asound, registered, or none.
snd_info_entry* snd_info_top_dir(const char* name);
extern snd_info_entry* snd_oss_root;
void snd_pcm_proc_register(snd_pcm* pcm);
// A preallocated substream's "prealloc" files, once its /proc directory is there.
void snd_pcm_prealloc_proc(snd_pcm_substream* s);
void snd_pcm_proc_unregister(snd_pcm* pcm);
int snd_minor_info_show(seq_file* m, void*);
int snd_oss_minor_info_show(seq_file* m, void*);
int snd_pcm_info_show(seq_file* m, void*);
int snd_card_info_show(seq_file* m, void*);

// PCM internals
int snd_pcm_hw_constraints_init(snd_pcm_substream* s);
int snd_pcm_hw_constraints_complete(snd_pcm_substream* s);
int snd_pcm_hw_params_choose(snd_pcm_substream* s, snd_pcm_hw_params* params);
// The driver's own mask of a parameter ANDed with a 32-bit value.
int snd_pcm_hw_constraint_mask(pcm_runtime* runtime, int var, u32 mask);
// The first or last value of a parameter: 1 narrowed, 0 already single.
int _snd_pcm_hw_param_first(snd_pcm_hw_params* params, int var);
int _snd_pcm_hw_param_last(snd_pcm_hw_params* params, int var);
int snd_pcm_update_hw_ptr(snd_pcm_substream* s);
int snd_pcm_update_state(snd_pcm_substream* s, pcm_runtime* r);
int snd_pcm_start(snd_pcm_substream* s);
int snd_pcm_drain_done(snd_pcm_substream* s);
void snd_pcm_trigger_tstamp(snd_pcm_substream* s);
void snd_pcm_gettime(const pcm_runtime* r, s32 ts[2]);
void snd_pcm_playback_silence(snd_pcm_substream* s, snd_pcm_uframes_t new_pos);
void snd_pcm_actions_init();
extern rw_semaphore snd_pcm_link_rwsem;
// Maps the data area as snd_pcm_mmap_data does; with access >= 0 the
// stream's access becomes that in the same hold of the buffer mutex, kept
// only if the mapping succeeds (the OSS emulation maps a ring set up for
// transfers).
int snd_pcm_mmap_data_access(snd_pcm_substream* s, struct vm_area_struct* area, int access);
// The stream lock for a holder of snd_pcm_link_rwsem (read): the prepare
// and reset actions (the driver's reset step among them) and drain.
unsigned long snd_pcm_stream_lock_linked(snd_pcm_substream* s);
void snd_pcm_stream_unlock_linked(snd_pcm_substream* s, unsigned long flags);
// The requests of the PCM file that change a stream's state.
int snd_pcm_start_request(snd_pcm_substream* s);
int snd_pcm_pause_request(snd_pcm_substream* s, int push);
int snd_pcm_drop(snd_pcm_substream* s);
int snd_pcm_drain(snd_pcm_substream* s, file* f);
int snd_pcm_resume(snd_pcm_substream* s);
int snd_pcm_xrun(snd_pcm_substream* s);
int snd_pcm_reset(snd_pcm_substream* s);
int snd_pcm_prepare(snd_pcm_substream* s, unsigned f_flags);
int snd_pcm_link(snd_pcm_substream* s, int fd);
int snd_pcm_unlink(snd_pcm_substream* s);
// The substream behind an open PCM device file (holding a reference on
// its card's device), or null for any other file.
snd_pcm_substream* snd_pcm_file_substream(file* f);
extern const file_operations snd_pcm_f_ops[2];
extern list_link snd_pcm_devices;
extern mutex snd_pcm_register_mutex;
extern const char* const snd_pcm_state_names[9];
extern const char* const snd_pcm_access_names[5];
extern "C" const char* snd_pcm_format_name(int format);

static inline snd_pcm_uframes_t snd_pcm_playback_avail(const pcm_runtime* r) {
    snd_pcm_sframes_t avail = snd_pcm_sframes_t(r->status->hw_ptr + r->buffer_size - r->control->appl_ptr);
    if (avail < 0) avail += snd_pcm_sframes_t(r->boundary);
    else if (snd_pcm_uframes_t(avail) >= r->boundary) avail -= snd_pcm_sframes_t(r->boundary);
    return snd_pcm_uframes_t(avail);
}
static inline snd_pcm_uframes_t snd_pcm_capture_avail(const pcm_runtime* r) {
    snd_pcm_sframes_t avail = snd_pcm_sframes_t(r->status->hw_ptr - r->control->appl_ptr);
    if (avail < 0) avail += snd_pcm_sframes_t(r->boundary);
    return snd_pcm_uframes_t(avail);
}
static inline snd_pcm_uframes_t snd_pcm_avail(const snd_pcm_substream* s) {
    return s->stream == SNDRV_PCM_STREAM_PLAYBACK ? snd_pcm_playback_avail(s->runtime)
                                                  : snd_pcm_capture_avail(s->runtime);
}
static inline snd_pcm_sframes_t snd_pcm_hw_avail(const snd_pcm_substream* s) {
    return snd_pcm_sframes_t(s->runtime->buffer_size) - snd_pcm_sframes_t(snd_pcm_avail(s));
}
