/* The sound tools as one program: each tool's own main, chosen by the name
   it is called by (aplay and arecord are one tool that reads its name). One
   copy of the sound library serves them all, a seventh of their size as
   separate static programs. */
#include <stdio.h>
#include <string.h>

int aplay_main(int, char **);
int amixer_main(int, char **);
int alsamixer_main(int, char **);
int speaker_test_main(int, char **);
int aplaymidi_main(int, char **);
int arecordmidi_main(int, char **);
int aseqdump_main(int, char **);
int aconnect_main(int, char **);
int latency_main(int, char **);

static const struct {
	const char *name;
	int (*main)(int, char **);
} tools[] = {
	{"aplay", aplay_main},		   {"arecord", aplay_main},	 {"amixer", amixer_main},
	{"alsamixer", alsamixer_main},
	{"speaker-test", speaker_test_main}, {"aplaymidi", aplaymidi_main}, {"arecordmidi", arecordmidi_main},
	{"aseqdump", aseqdump_main},	   {"aconnect", aconnect_main},	 {"alsa-latency", latency_main},
};

int main(int argc, char **argv)
{
	const char *name = strrchr(argv[0], '/');
	name = name ? name + 1 : argv[0];
	for (unsigned i = 0; i < sizeof tools / sizeof tools[0]; i++)
		if (!strcmp(name, tools[i].name))
			return tools[i].main(argc, argv);
	fprintf(stderr, "%s: not one of the sound tools\n", name);
	return 127;
}
