/* A small digital-TV tool built against the box's own interface headers,
 * as a user writes one: it tunes the first front end through properties,
 * waits for the lock and reads the figures back, then plays a transport
 * stream into the recording node and takes the PAT from it through a
 * section filter of the demux, CRC checked, and the same PID's packets
 * through a packet filter. */
#include <dvb/dmx.h>
#include <dvb/frontend.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "check.h"

#define ADAPTER "/dev/dvb/adapter0/"
#define TS 188

static uint32_t crc32_mpeg(const uint8_t *p, size_t n)
{
	uint32_t c = 0xffffffff;
	while (n--) {
		c ^= (uint32_t)*p++ << 24;
		for (int i = 0; i < 8; i++)
			c = c & 0x80000000 ? c << 1 ^ 0x04c11db7 : c << 1;
	}
	return c;
}

/* One TS packet of PID 0 carrying a PAT of one program (number 1 on PMT
 * PID 0x100), version v. */
static void pat_packet(uint8_t *pk, int cc, int v)
{
	memset(pk, 0xff, TS);
	pk[0] = 0x47, pk[1] = 0x40, pk[2] = 0x00, pk[3] = 0x10 | (cc & 15);
	uint8_t *s = pk + 5;
	pk[4] = 0;
	s[0] = 0, s[1] = 0xb0, s[2] = 13;
	s[3] = 0x12, s[4] = 0x34, s[5] = 0xc1 | v << 1, s[6] = 0, s[7] = 0;
	s[8] = 0, s[9] = 1, s[10] = 0xe1, s[11] = 0x00;
	uint32_t c = crc32_mpeg(s, 12);
	s[12] = c >> 24, s[13] = c >> 16, s[14] = c >> 8, s[15] = c;
}

static void tune(void)
{
	int fe = open(ADAPTER "frontend0", O_RDWR | O_NONBLOCK);
	if (!CHECK(fe >= 0, "front end: %d", errno))
		return;
	struct dvb_frontend_info info;
	CHECK(ioctl(fe, FE_GET_INFO, &info) == 0 && info.type == FE_OFDM && (info.caps & FE_CAN_INVERSION_AUTO),
	      "%s: type %d caps %#x", info.name, info.type, info.caps);
	printf("dvb_user: front end \"%s\", %u-%u Hz\n", info.name, info.frequency_min, info.frequency_max);

	struct dtv_property set[] = {
		{.cmd = DTV_CLEAR},
		{.cmd = DTV_DELIVERY_SYSTEM, .u.data = SYS_DVBT},
		{.cmd = DTV_FREQUENCY, .u.data = 500000000},
		{.cmd = DTV_BANDWIDTH_HZ, .u.data = 8000000},
		{.cmd = DTV_INVERSION, .u.data = INVERSION_AUTO},
		{.cmd = DTV_TUNE},
	};
	struct dtv_properties cmds = {.num = sizeof set / sizeof set[0], .props = set};
	CHECK(ioctl(fe, FE_SET_PROPERTY, &cmds) == 0, "tune: %d", errno);
	enum fe_status st = 0;
	for (int i = 0; i < 100 && !(st & FE_HAS_LOCK); i++) {
		usleep(50000);
		CHECK(ioctl(fe, FE_READ_STATUS, &st) == 0, "status: %d", errno);
	}
	CHECK(st & FE_HAS_LOCK, "lock: %#x", st);

	struct dtv_property get[] = {
		{.cmd = DTV_FREQUENCY}, {.cmd = DTV_INVERSION}, {.cmd = DTV_API_VERSION},
		{.cmd = DTV_ENUM_DELSYS}, {.cmd = DTV_STAT_CNR},
	};
	cmds.num = sizeof get / sizeof get[0];
	cmds.props = get;
	CHECK(ioctl(fe, FE_GET_PROPERTY, &cmds) == 0, "properties: %d", errno);
	/* The test demodulator sits 300 kHz below the request, its spectrum inverted. */
	CHECK(get[0].u.data == 499700000 && get[1].u.data == INVERSION_ON, "locked at %u Hz, inversion %u",
	      get[0].u.data, get[1].u.data);
	CHECK(get[2].u.data >> 8 == 5, "API %#x", get[2].u.data);
	CHECK(get[3].u.buffer.len == 1 && get[3].u.buffer.data[0] == SYS_DVBT, "%u systems, first %u",
	      get[3].u.buffer.len, get[3].u.buffer.data[0]);
	CHECK(get[4].u.st.len >= 1 && get[4].u.st.stat[0].scale == FE_SCALE_DECIBEL && get[4].u.st.stat[0].svalue == 30000,
	      "CNR: %u figures, scale %u, %lld", get[4].u.st.len, get[4].u.st.stat[0].scale,
	      (long long)get[4].u.st.stat[0].svalue);
	struct dvb_frontend_parameters legacy;
	CHECK(ioctl(fe, FE_GET_FRONTEND, &legacy) == 0 && legacy.frequency == 499700000 &&
		      legacy.inversion == INVERSION_ON,
	      "legacy: %u Hz inversion %d", legacy.frequency, legacy.inversion);
	close(fe);
}

static void demux(void)
{
	int sec = open(ADAPTER "demux0", O_RDWR | O_NONBLOCK);
	int pes = open(ADAPTER "demux0", O_RDWR | O_NONBLOCK);
	if (!CHECK(sec >= 0 && pes >= 0, "demux: %d", errno))
		return;
	struct dmx_sct_filter_params sf;
	memset(&sf, 0, sizeof sf);
	sf.pid = 0;
	sf.filter.filter[0] = 0x00; /* table id of the PAT */
	sf.filter.mask[0] = 0xff;
	sf.flags = DMX_CHECK_CRC | DMX_IMMEDIATE_START;
	CHECK(ioctl(sec, DMX_SET_FILTER, &sf) == 0, "section filter: %d", errno);
	/* A packet filter on the same PID: this node gives its whole packets. */
	struct dmx_pes_filter_params pf = {
		.pid = 0, .output = DMX_OUT_TSDEMUX_TAP, .pes_type = DMX_PES_OTHER, .flags = DMX_IMMEDIATE_START,
	};
	CHECK(ioctl(pes, DMX_SET_PES_FILTER, &pf) == 0, "packet filter: %d", errno);

	uint8_t stream[4 * TS];
	for (int i = 0; i < 4; i++)
		pat_packet(stream + i * TS, i, i & 1);
	stream[3 * TS + 5 + 15] ^= 1; /* the last one with a broken CRC */
	int dvr = open(ADAPTER "dvr0", O_WRONLY);
	CHECK(dvr >= 0 && write(dvr, stream, sizeof stream) == (ssize_t)sizeof stream, "write stream: %d", errno);
	if (dvr >= 0)
		close(dvr);

	uint8_t buf[4096];
	int got = 0;
	ssize_t n;
	struct pollfd w = {.fd = sec, .events = POLLIN};
	poll(&w, 1, 1000);
	while ((n = read(sec, buf, sizeof buf)) > 0) {
		CHECK(n == 16 && buf[0] == 0 && buf[8] == 0 && buf[9] == 1 && crc32_mpeg(buf, n) == 0,
		      "section %d: %zd bytes, table %u", got, n, buf[0]);
		got++;
	}
	CHECK(got == 3 && errno == EAGAIN, "%d sections with good CRCs of 4 (%d)", got, errno);
	int pk = 0;
	while ((n = read(pes, buf, sizeof buf)) > 0)
		for (ssize_t at = 0; at + TS <= n; at += TS, pk++)
			CHECK(!memcmp(buf + at, stream + pk * TS, TS), "packet %d as written", pk);
	CHECK(pk == 4, "%d packets of PID 0", pk);
	uint16_t pids[5];
	CHECK(ioctl(sec, DMX_STOP) == 0 && ioctl(sec, DMX_GET_PES_PIDS, pids) == 0, "stop and PIDs: %d", errno);
	close(sec);
	close(pes);
}

int main(void)
{
	tune();
	demux();
	return finish("dvb_user");
}
