/* Virtual terminal commands. */
#ifndef ULVEK_ABI_VT_H
#define ULVEK_ABI_VT_H

#define MIN_NR_CONSOLES 1
#define MAX_NR_CONSOLES 63

#define VT_OPENQRY      0x5600
#define VT_GETMODE      0x5601
#define VT_SETMODE      0x5602
#define VT_GETSTATE     0x5603
#define VT_SENDSIG      0x5604
#define VT_RELDISP      0x5605
#define VT_ACTIVATE     0x5606
#define VT_WAITACTIVE   0x5607
#define VT_DISALLOCATE  0x5608
#define VT_RESIZE       0x5609
#define VT_RESIZEX      0x560A
#define VT_LOCKSWITCH   0x560B
#define VT_UNLOCKSWITCH 0x560C

/* With VT_PROCESS in mode, the kernel sends relsig before leaving this console and acqsig on
   return. The process answers through VT_RELDISP, passing VT_ACKACQ after acquiring. */
struct vt_mode {
	char mode;
	char waitv;
	short relsig;
	short acqsig;
	short frsig;
};

#define VT_AUTO     0x00
#define VT_PROCESS  0x01
#define VT_ACKACQ   0x02

struct vt_stat {
	unsigned short v_active;
	unsigned short v_signal;
	/* Bit mask of open consoles; its 16 bits cannot show higher-numbered ones. */
	unsigned short v_state;
};

#endif
