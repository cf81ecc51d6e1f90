/* iconv_open for libdvbv5 on the box's C library, which knows no "//TRANSLIT"
 * or "//IGNORE" after a character set's name and refused every conversion of
 * a service name ("Conversion from iso-8859-1 to utf-8 not supported"): the
 * options are dropped and the set itself opened. */
#include <iconv.h>
#include <string.h>

iconv_t box_iconv_open(const char *to, const char *from)
{
	char name[64];
	const char *cut = strstr(to, "//");
	if (cut && (size_t)(cut - to) < sizeof name) {
		memcpy(name, to, (size_t)(cut - to));
		name[cut - to] = 0;
		to = name;
	}
	return iconv_open(to, from);
}
