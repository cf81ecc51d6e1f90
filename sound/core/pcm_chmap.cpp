// Channel-map controls: a read-only element per stream direction that
// tells which speaker position each channel of each substream has, and
// lists the layouts the device offers as TLV data.
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/slab.h>

#include "core.h"

// Publishes a PCM stream's channel layouts to user space through one control element.
// snd_pcm_add_chmap_ctls allocates a snd_pcm_chmap and hands it to the control as private_data,
// where each callback finds the stream and its layout table again. Reading a value reports the
// layout that fits the substream's current channel count, while the TLV callback writes out the
// list of accepted layouts. Layout tables end with an entry of zero channels, which both walks
// need in order to stop.
const snd_pcm_chmap_elem snd_pcm_std_chmaps[6] = {
    {1, {2}}, {2, {3, 4}}, {4, {3, 4, 5, 6}}, {6, {3, 4, 5, 6, 7, 8}}, {8, {3, 4, 5, 6, 7, 8, 9, 10}}, {0, {}},
};
EXPORT_SYMBOL(snd_pcm_std_chmaps);
// Differs from the standard table just in the 6 and 8 channel rows, where positions 7 and 8 come
// before 5 and 6.
const snd_pcm_chmap_elem snd_pcm_alt_chmaps[6] = {
    {1, {2}}, {2, {3, 4}}, {4, {3, 4, 5, 6}}, {6, {3, 4, 7, 8, 5, 6}}, {8, {3, 4, 7, 8, 5, 6, 9, 10}}, {0, {}},
};
EXPORT_SYMBOL(snd_pcm_alt_chmaps);

namespace {

constexpr int kMaxPosition = 36;
constexpr unsigned kTlvContainer = 0, kTlvFixedMap = 0x101;

bool valid_count(const snd_pcm_chmap* info, int ch) {
    // A zero channel_mask accepts every count up to max_channels; otherwise bit ch has to be set,
    // so a mask of 0x44 admits 2 and 6 channels.
    return ch <= info->max_channels && (!info->channel_mask || (info->channel_mask & (1u << ch)));
}

int chmap_info(snd_control* ctl, snd_ctl_elem_info* uinfo) {
    auto* info = static_cast<snd_pcm_chmap*>(ctl->private_data);
    uinfo->type = SNDRV_CTL_ELEM_TYPE_INTEGER;
    uinfo->count = unsigned(info->max_channels);
    uinfo->value.integer.min = 0;
    uinfo->value.integer.max = kMaxPosition;
    return 0;
}

int chmap_get(snd_control* ctl, snd_ctl_elem_value* v) {
    auto* info = static_cast<snd_pcm_chmap*>(ctl->private_data);
    // The element has one index per substream, so the offset from the control's own index is the
    // substream number.
    unsigned idx = v->id.index - ctl->id.index;
    if (!info->chmap) return -EINVAL;
    snd_pcm_substream* s = info->pcm->streams[info->stream].substream;
    while (s && s->number != int(idx)) s = s->next;
    if (!s) return -ENODEV;
    // Cleared first, so unused channels read 0 and a substream without a runtime reads as all
    // zeros.
    memset(v->value.integer, 0, sizeof v->value.integer);
    if (!s->runtime) return 0;
    int channels = int(s->runtime->channels);
    for (const snd_pcm_chmap_elem* m = info->chmap; m->channels; ++m) {
        if (m->channels != channels || !valid_count(info, channels)) continue;
        for (int c = 0; c < channels; ++c) v->value.integer[c] = m->map[c];
        return 0;
    }
    return -EINVAL;
}

int chmap_tlv(snd_control* ctl, int, unsigned size, unsigned* user) {
    auto* info = static_cast<snd_pcm_chmap*>(ctl->private_data);
    if (!info->chmap) return -EINVAL;
    if (size < 8) return -ENOMEM;
    if (put_user(kTlvContainer, user)) return -EFAULT;
    size -= 8;
    unsigned* dst = user + 2;
    // Payload bytes so far: a mono entry adds 8 of header and 4 of positions, a stereo one 8 and
    // 8, together 28.
    unsigned count = 0;
    for (const snd_pcm_chmap_elem* m = info->chmap; m->channels; ++m) {
        if (!valid_count(info, m->channels)) continue;
        unsigned chs_bytes = m->channels * 4u;
        if (size < 8) return -ENOMEM;
        if (put_user(kTlvFixedMap, dst) || put_user(chs_bytes, dst + 1)) return -EFAULT;
        dst += 2;
        size -= 8;
        count += 8;
        if (size < chs_bytes) return -ENOMEM;
        size -= chs_bytes;
        count += chs_bytes;
        for (int c = 0; c < m->channels; ++c)
            if (put_user(unsigned(m->map[c]), dst++)) return -EFAULT;
    }
    // The length word is filled last, as the total is known only after the walk.
    return put_user(count, user + 1) ? -EFAULT : 0;
}

void chmap_free(snd_control* ctl) {
    auto* info = static_cast<snd_pcm_chmap*>(ctl->private_data);
    info->pcm->streams[info->stream].chmap_control = nullptr;
    kfree(info);
}

}  // namespace

int snd_pcm_add_chmap_ctls(snd_pcm* pcm, int stream, const snd_pcm_chmap_elem* chmap, int max_channels,
                           unsigned long private_value, snd_pcm_chmap** info_ret) {
    auto* info = static_cast<snd_pcm_chmap*>(kzalloc(sizeof(snd_pcm_chmap), GFP_KERNEL));
    if (!info) return -ENOMEM;
    info->pcm = pcm;
    info->stream = stream;
    info->chmap = chmap;
    // kzalloc leaves channel_mask zero, so no count up to max_channels is refused until a caller
    // narrows it through info_ret.
    info->max_channels = max_channels;
    snd_control_template t = {};
    t.iface = SNDRV_CTL_ELEM_IFACE_PCM;
    t.device = unsigned(pcm->device);
    t.name = stream == SNDRV_PCM_STREAM_PLAYBACK ? "Playback Channel Map" : "Capture Channel Map";
    t.access = SNDRV_CTL_ELEM_ACCESS_READ | SNDRV_CTL_ELEM_ACCESS_TLV_READ | SNDRV_CTL_ELEM_ACCESS_TLV_CALLBACK;
    t.count = pcm->streams[stream].substream_count;
    t.info = chmap_info;
    t.get = chmap_get;
    t.tlv_callback = chmap_tlv;
    t.private_value = private_value;
    snd_control* ctl = snd_ctl_new1(&t, info);
    if (!ctl) {
        kfree(info);
        return -ENOMEM;
    }
    // From here chmap_free releases info together with the control; before this point the error
    // path has to free it by hand.
    ctl->private_free = chmap_free;
    info->control = ctl;
    int err = snd_ctl_add(pcm->card, ctl);
    if (err < 0) return err;
    pcm->streams[stream].chmap_control = ctl;
    if (info_ret) *info_ret = info;
    return 0;
}
EXPORT_SYMBOL_GPL(snd_pcm_add_chmap_ctls);
