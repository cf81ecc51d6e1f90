/* A small capture tool built against the box's own interface headers, as
 * a user writes one: it asks the first video node what it is, lists its
 * formats, inputs and controls, takes the current format and reads frames
 * of that size, and checks each against the test card's ramp (pixel x, y of
 * frame n is (x + n) * 4 + y, the frame counter in the first four bytes). */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <videodev2.h>

#include "check.h"

/* Walks the controls in ID order until the driver reports no more, and reads back the value of the
   first integer control that can be read. */
static void list_controls(int fd)
{
	struct v4l2_queryctrl q = {.id = V4L2_CTRL_FLAG_NEXT_CTRL};
	int n = 0, checked = 0;
	while (ioctl(fd, VIDIOC_QUERYCTRL, &q) == 0) {
		n++;
		/* Disabled and write-only controls have no value to read, so they are counted but not
		   tried. */
		if (q.type == V4L2_CTRL_TYPE_INTEGER && !(q.flags & (V4L2_CTRL_FLAG_DISABLED | V4L2_CTRL_FLAG_WRITE_ONLY)) &&
		    !checked) {
			struct v4l2_control c = {.id = q.id};
			CHECK(ioctl(fd, VIDIOC_G_CTRL, &c) == 0 && c.value >= q.minimum && c.value <= q.maximum,
			      "%s = %d in %d..%d", (char *)q.name, c.value, q.minimum, q.maximum);
			checked = 1;
		}
		/* The driver has replaced the ID with that of the control it found. Without the flag set
		   again, the next query would return this same control and the loop would not end. */
		q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
	}
	/* The loop ends only on a failed query, so errno is that query's; EINVAL marks the end of the
	   list, anything else a real error. */
	CHECK(errno == EINVAL && n > 0 && checked, "%d controls, end %d", n, errno);
}

int main(int argc, char **argv)
{
	const char *node = argc > 1 ? argv[1] : "/dev/video0";
	int fd = open(node, O_RDWR);
	if (!CHECK(fd >= 0, "open %s: %d", node, errno))
		return finish("capture_user");

	struct v4l2_capability cap;
	/* A non-zero fill makes a field the driver leaves unwritten fail the checks below instead of
	   passing as zero. */
	memset(&cap, 0xa5, sizeof cap);
	CHECK(ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0, "QUERYCAP: %d", errno);
	CHECK(!strcmp((char *)cap.driver, "vidtest") && !strcmp((char *)cap.bus_info, "platform:vidtest"),
	      "driver %.16s on %.32s", (char *)cap.driver, (char *)cap.bus_info);
	/* device_caps holds valid data only when V4L2_CAP_DEVICE_CAPS is set. With no streaming,
	   read() is the way to get frames. */
	CHECK((cap.capabilities & V4L2_CAP_DEVICE_CAPS) && (cap.device_caps & V4L2_CAP_VIDEO_CAPTURE) &&
		      (cap.device_caps & V4L2_CAP_READWRITE) && !(cap.device_caps & V4L2_CAP_STREAMING),
	      "caps %#x device caps %#x", cap.capabilities, cap.device_caps);
	printf("capture_user: %s is \"%s\" (%s)\n", node, (char *)cap.card, (char *)cap.driver);

	struct v4l2_fmtdesc fd0 = {.index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
	CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &fd0) == 0 && fd0.pixelformat == V4L2_PIX_FMT_GREY &&
		      !strcmp((char *)fd0.description, "8-bit grey"),
	      "format 0: %.4s \"%s\"", (char *)&fd0.pixelformat, (char *)fd0.description);
	struct v4l2_fmtdesc fd1 = {.index = 1, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
	CHECK(ioctl(fd, VIDIOC_ENUM_FMT, &fd1) < 0 && errno == EINVAL, "one format only: %d", errno);

	struct v4l2_input in = {.index = 1};
	CHECK(ioctl(fd, VIDIOC_ENUMINPUT, &in) == 0 && !strcmp((char *)in.name, "Composite") &&
		      in.type == V4L2_INPUT_TYPE_CAMERA,
	      "input 1: \"%s\" type %u", (char *)in.name, in.type);
	/* Starts out of range, so a call that succeeds without storing an input still fails. */
	int cur = -1;
	CHECK(ioctl(fd, VIDIOC_G_INPUT, &cur) == 0 && cur >= 0 && cur <= 1, "current input %d", cur);
	list_controls(fd);

	struct v4l2_format f = {.type = V4L2_BUF_TYPE_VIDEO_CAPTURE};
	CHECK(ioctl(fd, VIDIOC_G_FMT, &f) == 0, "G_FMT: %d", errno);
	struct v4l2_pix_format *p = &f.fmt.pix;
	CHECK(p->width == 64 && p->height == 48 && p->pixelformat == V4L2_PIX_FMT_GREY && p->field == V4L2_FIELD_NONE &&
		      p->bytesperline == 64 && p->sizeimage == 64 * 48,
	      "%ux%u %.4s field %u, %u bytes a line, %u an image", p->width, p->height, (char *)&p->pixelformat,
	      p->field, p->bytesperline, p->sizeimage);
	/* The pixel test below indexes by these sizes, so a mismatch ends the run before any read. */
	if (p->sizeimage != 64 * 48 || p->bytesperline != p->width)
		return finish("capture_user");

	uint8_t *frame = malloc(p->sizeimage);
	uint32_t first = 0;
	for (int k = 0; k < 3; k++) {
		ssize_t n = read(fd, frame, p->sizeimage);
		if (!CHECK(n == (ssize_t)p->sizeimage, "frame %d: %zd bytes (%d)", k, n, errno))
			break;
		uint32_t count;
		memcpy(&count, frame, 4);
		/* The counter need not start at 0; later frames are measured from this one. */
		if (k == 0)
			first = count;
		/* Row 0 skips the four counter bytes. The ramp wraps at 256: for count 60, x 63, y 47 it
		   is 123 * 4 + 47 = 539, stored as 27. */
		int bad = 0;
		for (unsigned y = 0; y < p->height; y++)
			for (unsigned x = 0; x < p->width; x++)
				if ((y || x >= 4) && frame[y * p->bytesperline + x] != (uint8_t)((x + count) * 4 + y))
					bad++;
		/* A dropped or repeated frame breaks the count from the second read on. */
		CHECK(count == first + k && !bad, "frame %d: counter %u, %d pixels off the ramp", k, count, bad);
	}
	free(frame);
	close(fd);
	return finish("capture_user");
}
