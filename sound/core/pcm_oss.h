// The OSS PCM emulation's hooks in the PCM core.
#pragma once

#include <ulvek/sound.h>

// The OSS formats offered without direct mode: mu-law, U8, S16 LE and BE,
// S8, U16 LE and BE, S32 LE and BE, S24 LE and BE, packed S24.
constexpr int kOfferedFormats = 0x5b1f9;

// Frees the per-program set-up lists of a PCM's streams.
void snd_pcm_oss_free_setups(snd_pcm* pcm);
