# The test bridge's demux and recording nodes from user space (the box's
# dvb program), with the bridge module loaded by the suite.
ulvek_ktest_run(NAME ktest.drivers-media-dvb-nodes GROUP drivers-media-dvb-nodes)
