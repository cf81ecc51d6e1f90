// The timer core's declarations shared with the device file, the system
// timer and the PCM timer.
#pragma once

#include <ulvek/mutex.h>
#include <ulvek/sound.h>

extern list_link snd_timer_list;
extern mutex snd_timer_register_mutex;
int snd_timer_free(snd_timer* timer);
void snd_timer_free_all();
// An event's time stamp, from the clock the timers use.
void snd_timer_tstamp(s32 ts[2]);
extern const file_operations snd_timer_f_ops;

// The timer each substream of a registered PCM device exposes.
void snd_pcm_timer_init(snd_pcm_substream* s);
void snd_pcm_timer_done(snd_pcm_substream* s);
void snd_pcm_timer_resolution_change(snd_pcm_substream* s);
