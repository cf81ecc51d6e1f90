// An ATAPI CD-ROM drive with a tray, reading ISO images as discs of 2048-byte
// mode-1 sectors. It answers IDENTIFY PACKET DEVICE, SET FEATURES and the
// PACKET command carrying the MMC commands a CD-ROM driver sends: TEST UNIT
// READY, REQUEST SENSE, INQUIRY, START STOP UNIT (eject and load), PREVENT
// ALLOW MEDIUM REMOVAL, READ CAPACITY, READ(10) and READ(12), READ TOC/PMA/
// ATIP (formatted TOC, session information, raw TOC), READ SUB-CHANNEL,
// GET CONFIGURATION, GET EVENT STATUS NOTIFICATION (media class), READ DISC
// INFORMATION, MODE SENSE (the capabilities page), MODE SELECT and SET CD
// SPEED. Anything else is an illegal request. A failed command ends with
// ERR and the sense key in the high nibble of the error register; REQUEST
// SENSE returns the rest.
//
// Sessions: an image whose sector 32 starts a volume as well as sector 0
// (what xorriso writes when it appends sessions to a plain file: sector 16
// holds a copy of the newest volume's descriptors) has a session at every
// sector s >= 32 with a primary volume descriptor at s + 16; any other image
// is one session at 0. Each session is one data track.
//
// DVD: an image larger than any CD (over 405000 blocks, 90 minutes) is a
// single-layer DVD-ROM: the profile, READ DVD STRUCTURE (physical format,
// burst cutting area, manufacturer information) and DVD reads; READ CD is
// for CDs only.
//
// Frames: READ CD returns the fields asked for of each mode-1 frame, the
// raw frame made as a CD's encoder would (sync, BCD header, user data, EDC
// and the P and Q parity); audio sector types are refused on data tracks.
// An image named *.cdda is an audio CD: raw 2352-byte frames of one audio
// track, read with READ CD only. The CD audio control page (0x0E) keeps the volumes MODE SELECT(10) sets
// for the two output ports.
//
// Media: the drive holds one of several images (--cdrom A.iso,B.iso). A
// change of medium raises UNIT ATTENTION 28/00 once and a media event; an
// empty drive answers NOT READY 3A (tray open or closed). START STOP UNIT
// ejects (refused while removal is prevented) and loads the disc on the
// tray again. With asynchronous notification enabled (SET FEATURES 0x10,
// count 5; a reset disables it) a medium request at the drive is also
// told to the host by a set-device-bits FIS with the notification bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media/ata_device.h"

namespace sim {

class AtapiCdrom : public AtaDevice {
public:
    // Virtual-time costs: per command, per byte read (a 24x drive, 3.6 MB/s)
    // and a seek when a read does not continue the last one.
    static constexpr uint64_t kCommandUs = 100;
    static constexpr uint64_t kMediaBytesPerSecond = 24 * 153'600;
    static constexpr uint64_t kSeekUs = 2000;
    static constexpr uint32_t kBlock = 2048;

    AtapiCdrom() = default;
    AtapiCdrom(const AtapiCdrom&) = delete;
    AtapiCdrom& operator=(const AtapiCdrom&) = delete;
    ~AtapiCdrom() override;

    // Opens every image (read-only); false with `error` when one cannot be
    // read. The first is in the drive.
    bool open(const std::vector<std::string>& files, std::string& error);
    // One more image for the drive (a disc the user has at hand): its
    // number for test_medium, or 0 with `error` when it cannot be read.
    int add_disc(const std::string& file, std::string& error);

    AtaRegs signature() const override;
    AtaPlan plan(const AtaRegs& cmd, const uint8_t* packet) override;
    void execute(const AtaRegs& cmd, const uint8_t* packet, const AtaPlan& plan, std::vector<uint8_t>& data,
                 AtaRegs& out) override;
    // A reset turns asynchronous notification off again, and the next
    // packet command is told of the reset.
    void reset() override {
        an_ = an_pending_ = false;
        unit_attention_ = kUaReset;
    }

    // 0: the eject button (with removal prevented only an eject-request
    // event); N: the tray closes with image N; 0xffffffff: the disc is
    // taken out whatever the lock says.
    bool test_medium(uint32_t value) override;
    bool take_notification() override;

    // Session starts of the loaded disc (for tests).
    const std::vector<uint32_t>& sessions() const { return sessions_; }
    bool locked() const { return prevent_; }
    // A changer (--cdrom ...,changer): each image is a slot, loaded with
    // LOAD/UNLOAD MEDIUM and reported by MECHANISM STATUS.
    void set_changer(bool on) { changer_ = on; }
    int slot() const { return slot_; }
    bool tray_open() const { return tray_open_; }

private:
    struct Image {
        int fd = -1;
        uint32_t blocks = 0;
        bool dvd = false;
        bool audio = false;  // *.cdda: raw 2352-byte frames, one audio track
        std::vector<uint32_t> sessions;
    };
    struct Sense {
        uint8_t key = 0, asc = 0, ascq = 0;
    };
    enum MediaEvent : uint8_t { kNoEvent = 0, kEjectRequest = 1, kNewMedia = 2, kMediaRemoval = 3 };

    bool loaded() const { return disc_ >= 0 && !tray_open_; }
    const Image& disc() const { return images_[size_t(disc_)]; }
    uint8_t track_control() const;  // ADR and control of the disc's tracks
    // Runs the packet; fills resp_ (capped to the allocation length) or
    // sense_ for a failure.
    void run(const uint8_t* cdb);
    void fail(uint8_t key, uint8_t asc, uint8_t ascq = 0) { sense_ = {key, asc, ascq}; failed_ = true; }
    bool need_medium();
    void reply(std::vector<uint8_t> r, uint32_t alloc);
    void read_blocks(uint32_t lba, uint32_t count);
    void read_toc(const uint8_t* cdb);
    void get_configuration(const uint8_t* cdb);
    void event_status(const uint8_t* cdb);
    void mode_sense(const uint8_t* cdb);
    void mode_select(const std::vector<uint8_t>& list);
    void read_cd(const uint8_t* cdb);
    void read_dvd_structure(const uint8_t* cdb);
    void start_stop(const uint8_t* cdb);
    void mechanism_status(const uint8_t* cdb);
    void load_unload(const uint8_t* cdb);
    void set_disc(int index);
    void identify(uint8_t* page) const;

    std::vector<Image> images_;
    int disc_ = -1;           // the image on the tray, or -1
    bool changer_ = false;
    int slot_ = 0;                     // the changer's slot loaded last
    std::vector<bool> slot_changed_;   // loaded since MECHANISM STATUS last told
    bool tray_open_ = false;
    bool prevent_ = false;
    // The additional sense code of the pending unit attention, or 0.
    static constexpr uint8_t kUaMediumChanged = 0x28, kUaReset = 0x29;
    uint8_t unit_attention_ = 0;
    bool an_ = false;          // asynchronous notification enabled
    bool an_pending_ = false;  // a medium request to tell the host of
    MediaEvent event_ = kNoEvent;
    Sense sense_;             // for REQUEST SENSE
    std::vector<uint32_t> sessions_;
    uint8_t volume_[2] = {0xff, 0xff};  // output ports 0 and 1

    // The command in flight between plan() and execute().
    std::vector<uint8_t> resp_;
    bool failed_ = false;
    uint64_t next_lba_ = 0;
};

}  // namespace sim
