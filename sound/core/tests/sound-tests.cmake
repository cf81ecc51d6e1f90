# The sound core on the box (sound/core/tests/sound-box.sh) with the test
# card module on the simulated audio block; the host compares what the
# block played with the pattern the box sent, and feeds it the pattern the
# box records (sound-check.py).
ulvek_boot_test(NAME sound.playback-capture
  EXPECT "^sound: [0-9]+ checks, 0 failed$"
         "^sound controls: [0-9]+ checks, 0 failed$"
         "^sound play: [0-9]+ checks, 0 failed$"
         "^sound xrun: [0-9]+ checks, 0 failed$"
         "^sound record: [0-9]+ checks, 0 failed$"
         "^sound blocked: [0-9]+ checks, 0 failed$"
         "^sound cycles: [0-9]+ checks, 0 failed$"
         "^sound hostile: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP python3 ${CMAKE_SOURCE_DIR}/sound/core/tests/sound-check.py ${CMAKE_BINARY_DIR}/sound-test --
  SIM_ARGS --audio-out ${CMAKE_BINARY_DIR}/sound-test/out.wav --audio-in ${CMAKE_BINARY_DIR}/sound-test/in.wav
           --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/sound-box.sh")

# The sound library's player, recorder and mixer tool on the box
# (sound/core/tests/alsa-box.sh), compared on the host in the same way.
ulvek_boot_test(NAME sound.alsa-tools
  EXPECT "^alsa: [0-9]+ checks, 0 failed$"
         "^sound pause: [0-9]+ checks, 0 failed$"
         "^sound link: [0-9]+ checks, 0 failed$"
         "^sound mapping: [0-9]+ checks, 0 failed$"
         "^sound suspended: [0-9]+ checks, 0 failed$"
         "^sound timer: [0-9]+ checks, 0 failed$"
         "^sound oss: [0-9]+ checks, 0 failed$"
         "^sound silence: [0-9]+ checks, 0 failed$"
         "^sound planar: [0-9]+ checks, 0 failed$"
         "^sound cmpplanes: [0-9]+ checks, 0 failed$"
         "^sound second-card: [0-9]+ checks, 0 failed$"
         "^sound oss-drain: [0-9]+ checks, 0 failed$"
         "^sound oss-map-write: [0-9]+ checks, 0 failed$"
         "^sound oss-recsrc: [0-9]+ checks, 0 failed$"
         "^sound oss-mmap: [0-9]+ checks, 0 failed$"
         "^sound user-controls: [0-9]+ checks, 0 failed$"
         "^sound user-controls-remove: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  WRAP python3 ${CMAKE_SOURCE_DIR}/sound/core/tests/sound-check.py ${CMAKE_BINARY_DIR}/alsa-test --streams alsa --
  SIM_ARGS --audio-out ${CMAKE_BINARY_DIR}/alsa-test/out.wav --audio-in ${CMAKE_BINARY_DIR}/alsa-test/in.wav
           --append "snd_pcm_oss.dsp_map=0,9 snd_pcm_oss.adsp_map=0 snd.slots=snd-simaudio,,snd-other rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/alsa-box.sh")

# Resizing a client's input pool while two senders flood it and a reader
# drains it, and its output pool while another of its threads writes, with
# the two thread processors interleaved at random.
foreach(seed 3 8)
  ulvek_boot_test(NAME sound.seq-resize.random-${seed}
    EXPECT "^seq tools: [0-9]+ checks, 0 failed$"
           "^seq: [0-9]+ checks, 0 failed$"
    REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED" "\\[#[0-9]+\\]:$"
    SIM_ARGS --interleave random --seed ${seed} --quantum 8
             --append "rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/seq-box.sh resize 150")
endforeach()

# The sequencer through the sound library's tools (connect, dump, play a
# MIDI file timed in virtual time) and the project's program
# (sound/core/tests/seq-box.sh).
ulvek_boot_test(NAME sound.sequencer
  EXPECT "^seq tools: [0-9]+ checks, 0 failed$"
         "^seq: [0-9]+ checks, 0 failed$"
  REJECT "Kernel panic" "Unable to handle" "BUG" "WARNING" "FAILED"
  SIM_ARGS --append "snd_seq.seq_client_load=5 rdinit=/bin/busybox -- sh /usr/lib/ulvek-tests/seq-box.sh")
