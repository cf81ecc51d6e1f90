/* The option-table parser of argp.h (see there). */
#include "argp.h"

#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* Programs name their version and bug address themselves; these stand
 * until they do. */
__attribute__((weak)) const char *argp_program_version;
__attribute__((weak)) void (*argp_program_version_hook)(FILE *, struct argp_state *);
__attribute__((weak)) const char *argp_program_bug_address;
__attribute__((weak)) error_t argp_err_exit_status = 64; /* EX_USAGE */

static const char *prog_name(const struct argp_state *state)
{
	const char *n = state && state->name ? state->name : "";
	const char *s = strrchr(n, '/');
	return s ? s + 1 : n;
}

static int is_short(const struct argp_option *o)
{
	return o->key > 0 && o->key < 256 && isprint(o->key) && !(o->flags & OPTION_DOC);
}

/* The effective option of an entry: an alias takes the key of the entry it follows. */
static const struct argp_option *real_option(const struct argp_option *first, const struct argp_option *o)
{
	while (o > first && (o->flags & OPTION_ALIAS))
		o--;
	return o;
}

static int n_options(const struct argp_option *o)
{
	int n = 0;
	while (o && (o[n].name || o[n].key || o[n].doc))
		n++;
	return n;
}

static void see_help(const struct argp_state *state, FILE *f)
{
	if (state && (state->flags & ARGP_NO_HELP) && !state->root_argp->options)
		return;
	fprintf(f, "Try `%s --help' or `%s --usage' for more information.\n", prog_name(state), prog_name(state));
}

/* The doc text has a part shown before the options and, after a vertical
 * tab, one shown after them. */
static void print_doc(FILE *f, const char *doc, int post)
{
	const char *vt;
	if (!doc)
		return;
	vt = strchr(doc, '\v');
	if (!post) {
		int n = vt ? (int)(vt - doc) : (int)strlen(doc);
		if (n)
			fprintf(f, "%.*s\n", n, doc);
	} else if (vt && vt[1]) {
		fprintf(f, "\n%s\n", vt + 1);
	}
}

static void print_usage(const struct argp *argp, FILE *f, const char *name, int full)
{
	const struct argp_option *opts = argp->options;
	int n = n_options(opts);
	int col;
	fprintf(f, "Usage: %s", name);
	col = 7 + (int)strlen(name);
	if (full) {
		char shorts[256];
		int ns = 0;
		for (int i = 0; i < n; i++)
			if (is_short(&opts[i]) && !opts[i].arg && !(opts[i].flags & OPTION_HIDDEN) && ns < 255)
				shorts[ns++] = (char)opts[i].key;
		shorts[ns] = 0;
		if (ns)
			col += fprintf(f, " [-%s]", shorts);
		for (int i = 0; i < n; i++) {
			const struct argp_option *o = &opts[i], *r = real_option(opts, o);
			const char *arg = r->arg;
			char buf[160];
			if ((o->flags & (OPTION_HIDDEN | OPTION_DOC | OPTION_NO_USAGE)) || !(o->name || is_short(o)))
				continue;
			if (is_short(o) && arg)
				snprintf(buf, sizeof buf, (r->flags & OPTION_ARG_OPTIONAL) ? " [-%c[%s]]" : " [-%c %s]",
					 o->key, arg);
			else if (o->name && arg)
				snprintf(buf, sizeof buf, (r->flags & OPTION_ARG_OPTIONAL) ? " [--%s[=%s]]" : " [--%s=%s]",
					 o->name, arg);
			else if (o->name)
				snprintf(buf, sizeof buf, " [--%s]", o->name);
			else
				continue;
			if (col + (int)strlen(buf) > 79) {
				fprintf(f, "\n%*s", 7 + (int)strlen(name) - 1, "");
				col = 7 + (int)strlen(name) - 1;
			}
			col += fprintf(f, "%s", buf);
		}
	} else {
		fprintf(f, " [OPTION...]");
	}
	if (argp->args_doc && *argp->args_doc)
		fprintf(f, " %s", argp->args_doc);
	fprintf(f, "\n");
}

static void print_options(const struct argp *argp, FILE *f)
{
	const struct argp_option *opts = argp->options;
	int n = n_options(opts);
	for (int i = 0; i < n; i++) {
		const struct argp_option *o = &opts[i], *r;
		char line[200];
		int len = 0;
		if (o->flags & OPTION_HIDDEN)
			continue;
		if (!o->name && !o->key) {
			/* a group header */
			if (o->doc && *o->doc)
				fprintf(f, "\n %s\n", o->doc);
			continue;
		}
		if (o->flags & OPTION_DOC) {
			fprintf(f, "  %-26s %s\n", o->name ? o->name : "", o->doc ? o->doc : "");
			continue;
		}
		r = real_option(opts, o);
		len += snprintf(line + len, sizeof line - len, "  ");
		if (is_short(o))
			len += snprintf(line + len, sizeof line - len, "-%c%s", o->key, o->name ? ", " : "");
		else
			len += snprintf(line + len, sizeof line - len, "    ");
		if (o->name)
			len += snprintf(line + len, sizeof line - len, "--%s", o->name);
		if (r->arg) {
			if (o->name)
				len += snprintf(line + len, sizeof line - len,
						(r->flags & OPTION_ARG_OPTIONAL) ? "[=%s]" : "=%s", r->arg);
			else
				len += snprintf(line + len, sizeof line - len,
						(r->flags & OPTION_ARG_OPTIONAL) ? "[%s]" : " %s", r->arg);
		}
		if (o->doc && *o->doc) {
			if (len >= 29)
				fprintf(f, "%s\n%29s%s\n", line, "", o->doc);
			else
				fprintf(f, "%-29s%s\n", line, o->doc);
		} else {
			fprintf(f, "%s\n", line);
		}
	}
}

static void help(const struct argp *argp, const struct argp_state *state, FILE *f, unsigned flags, const char *name)
{
	if (!f)
		return;
	if (flags & ARGP_HELP_SHORT_USAGE)
		print_usage(argp, f, name, 0);
	if (flags & ARGP_HELP_USAGE)
		print_usage(argp, f, name, 1);
	if (flags & ARGP_HELP_PRE_DOC)
		print_doc(f, argp->doc, 0);
	if (flags & ARGP_HELP_SEE)
		see_help(state, f);
	if (flags & ARGP_HELP_LONG) {
		fprintf(f, "\n");
		print_options(argp, f);
	}
	if (flags & ARGP_HELP_POST_DOC)
		print_doc(f, argp->doc, 1);
	if ((flags & ARGP_HELP_BUG_ADDR) && argp_program_bug_address)
		fprintf(f, "\nReport bugs to %s.\n", argp_program_bug_address);
	if (!state || !(state->flags & ARGP_NO_EXIT)) {
		if (flags & ARGP_HELP_EXIT_ERR)
			exit(argp_err_exit_status);
		if (flags & ARGP_HELP_EXIT_OK)
			exit(0);
	}
}

void argp_help(const struct argp *argp, FILE *stream, unsigned flags, char *name)
{
	struct argp_state st;
	memset(&st, 0, sizeof st);
	st.root_argp = argp;
	st.name = name;
	help(argp, &st, stream, flags, prog_name(&st));
}

void argp_state_help(const struct argp_state *state, FILE *stream, unsigned flags)
{
	if (state && (state->flags & ARGP_NO_ERRS))
		return;
	help(state->root_argp, state, stream, flags, prog_name(state));
}

void argp_usage(const struct argp_state *state)
{
	argp_state_help(state, state->err_stream, ARGP_HELP_STD_USAGE);
}

void argp_error(const struct argp_state *state, const char *fmt, ...)
{
	va_list ap;
	FILE *f = state ? state->err_stream : stderr;
	if (state && (state->flags & ARGP_NO_ERRS))
		return;
	fprintf(f, "%s: ", prog_name(state));
	va_start(ap, fmt);
	vfprintf(f, fmt, ap);
	va_end(ap);
	fprintf(f, "\n");
	argp_state_help(state, f, ARGP_HELP_STD_ERR);
}

void argp_failure(const struct argp_state *state, int status, int errnum, const char *fmt, ...)
{
	va_list ap;
	FILE *f = state ? state->err_stream : stderr;
	if (!(state && (state->flags & ARGP_NO_ERRS))) {
		fprintf(f, "%s: ", prog_name(state));
		va_start(ap, fmt);
		vfprintf(f, fmt, ap);
		va_end(ap);
		if (errnum)
			fprintf(f, ": %s", strerror(errnum));
		fprintf(f, "\n");
	}
	if (status && !(state && (state->flags & ARGP_NO_EXIT)))
		exit(status);
}

/* A built-in --help, --usage and --version for programs that do not turn them off. */
enum { KEY_HELP = -0x100, KEY_USAGE = -0x101, KEY_VERSION = -0x102 };

static error_t call(struct argp_state *st, int key, char *arg)
{
	const struct argp *a = st->root_argp;
	error_t e = a->parser ? a->parser(key, arg, st) : ARGP_ERR_UNKNOWN;
	if (e != ARGP_ERR_UNKNOWN || (st->flags & ARGP_NO_HELP))
		return e;
	switch (key) {
	case KEY_HELP:
		argp_state_help(st, st->out_stream, ARGP_HELP_STD_HELP);
		return 0;
	case KEY_USAGE:
		argp_state_help(st, st->out_stream, ARGP_HELP_USAGE | ARGP_HELP_EXIT_OK);
		return 0;
	case KEY_VERSION:
		if (argp_program_version_hook)
			argp_program_version_hook(st->out_stream, st);
		else if (argp_program_version)
			fprintf(st->out_stream, "%s\n", argp_program_version);
		if (!(st->flags & ARGP_NO_EXIT))
			exit(0);
		return 0;
	}
	return e;
}

static const struct argp_option builtin[] = {
	{ "help", KEY_HELP, 0, 0, "Give this help list", -1 },
	{ "usage", KEY_USAGE, 0, 0, "Give a short usage message", 0 },
	{ "version", KEY_VERSION, 0, 0, "Print program version", -1 },
};

/* Finds an option by long name (an unambiguous prefix will do) or short key. */
static const struct argp_option *find_long(const struct argp *argp, unsigned flags, const char *name, size_t len,
					   int *ambiguous)
{
	const struct argp_option *opts = argp->options, *hit = 0;
	int n = n_options(opts), hits = 0;
	*ambiguous = 0;
	for (int pass = 0; pass < 2; pass++) {
		const struct argp_option *tab = pass ? builtin : opts;
		int cnt = pass ? ((flags & ARGP_NO_HELP) ? 0 : 3) : n;
		for (int i = 0; i < cnt; i++) {
			const struct argp_option *o = &tab[i];
			if (!o->name || (o->flags & OPTION_DOC) || strncmp(o->name, name, len))
				continue;
			if (strlen(o->name) == len)
				return o;
			if (!hit || real_option(tab, hit)->key != real_option(tab, o)->key)
				hits++;
			hit = o;
		}
	}
	if (hits > 1) {
		*ambiguous = 1;
		return 0;
	}
	return hit;
}

static const struct argp_option *find_short(const struct argp *argp, int key)
{
	const struct argp_option *opts = argp->options;
	int n = n_options(opts);
	for (int i = 0; i < n; i++)
		if (is_short(&opts[i]) && opts[i].key == key)
			return &opts[i];
	return 0;
}

static int option_key(const struct argp *argp, const struct argp_option *o)
{
	if (o >= builtin && o < builtin + 3)
		return o->key;
	return real_option(argp->options, o)->key;
}

static const struct argp_option *option_def(const struct argp *argp, const struct argp_option *o)
{
	if (o >= builtin && o < builtin + 3)
		return o;
	return real_option(argp->options, o);
}

static error_t fail(struct argp_state *st, const char *fmt, const char *what)
{
	if (!(st->flags & ARGP_NO_ERRS)) {
		fprintf(st->err_stream, "%s: ", prog_name(st));
		fprintf(st->err_stream, fmt, what);
		fprintf(st->err_stream, "\n");
		argp_state_help(st, st->err_stream, ARGP_HELP_STD_ERR);
	}
	return EINVAL;
}

/* One argv word that starts with '-': handles it and the words its option
 * takes. Returns 0 or an error. */
static error_t parse_option(struct argp_state *st, char **argv)
{
	const struct argp *a = st->root_argp;
	char *w = argv[st->next++];
	if (w[1] == '-') {
		char *name = w + 2, *eq = strchr(name, '=');
		size_t len = eq ? (size_t)(eq - name) : strlen(name);
		int amb;
		const struct argp_option *o = find_long(a, st->flags, name, len, &amb), *d;
		char *arg = 0;
		if (!o)
			return fail(st, amb ? "option '%s' is ambiguous" : "unrecognized option '%s'", w);
		d = option_def(a, o);
		if (eq) {
			if (!d->arg)
				return fail(st, "option '%s' doesn't allow an argument", w);
			arg = eq + 1;
		} else if (d->arg && !(d->flags & OPTION_ARG_OPTIONAL)) {
			if (st->next >= st->argc)
				return fail(st, "option '%s' requires an argument", w);
			arg = argv[st->next++];
		}
		error_t e = call(st, option_key(a, o), arg);
		if (e == ARGP_ERR_UNKNOWN)
			return fail(st, "unrecognized option '%s'", w);
		return e;
	}
	for (char *p = w + 1; *p; p++) {
		const struct argp_option *o = find_short(a, (unsigned char)*p), *d;
		char *arg = 0;
		char opt[2] = { *p, 0 };
		if (!o)
			return fail(st, "invalid option -- '%s'", opt);
		d = option_def(a, o);
		if (d->arg) {
			if (p[1])
				arg = p + 1;
			else if (!(d->flags & OPTION_ARG_OPTIONAL)) {
				if (st->next >= st->argc)
					return fail(st, "option requires an argument -- '%s'", opt);
				arg = argv[st->next++];
			}
		}
		error_t e = call(st, option_key(a, o), arg);
		if (e == ARGP_ERR_UNKNOWN)
			return fail(st, "invalid option -- '%s'", opt);
		if (e)
			return e;
		if (arg)
			break;
	}
	return 0;
}

error_t argp_parse(const struct argp *argp, int argc, char **argv, unsigned flags, int *arg_index, void *input)
{
	struct argp_state st;
	error_t e = 0;
	int nopt_end;

	memset(&st, 0, sizeof st);
	st.root_argp = argp;
	st.argc = argc;
	st.argv = argv;
	st.flags = flags;
	st.input = input;
	st.err_stream = stderr;
	st.out_stream = stdout;
	st.name = argc > 0 ? argv[0] : (char *)"";
	st.next = (flags & ARGP_PARSE_ARGV0) ? 0 : 1;

	e = call(&st, ARGP_KEY_INIT, 0);
	if (e == ARGP_ERR_UNKNOWN)
		e = 0;

	/* Options first, the operands moved behind them in their order (unless
	 * asked to keep the order): operands then run from nopt_end on. */
	nopt_end = st.next;
	while (!e && st.next < argc) {
		char *w = argv[st.next];
		if (!strcmp(w, "--")) {
			/* everything after is an operand: drop the "--" */
			memmove(&argv[st.next], &argv[st.next + 1], (argc - st.next - 1) * sizeof *argv);
			argc--;
			st.argc = argc;
			break;
		}
		if (w[0] == '-' && w[1]) {
			int at = st.next;
			e = parse_option(&st, argv);
			/* Move the option word(s) in front of the operands already seen. */
			if (!e && at > nopt_end) {
				int used = st.next - at;
				char *tmp[used];
				memcpy(tmp, &argv[at], used * sizeof *argv);
				memmove(&argv[nopt_end + used], &argv[nopt_end], (at - nopt_end) * sizeof *argv);
				memcpy(&argv[nopt_end], tmp, used * sizeof *argv);
			}
			if (!e)
				nopt_end += st.next - at;
		} else if (flags & ARGP_IN_ORDER) {
			st.next++;
			e = call(&st, ARGP_KEY_ARG, w);
			if (e == ARGP_ERR_UNKNOWN) {
				st.next--;
				e = 0;
				break;
			}
			st.arg_num++;
			nopt_end = st.next;
		} else {
			st.next++;
		}
	}

	/* The operands. */
	if (!e && !(flags & ARGP_IN_ORDER))
		st.next = nopt_end;
	while (!e && st.next < argc) {
		char *w = argv[st.next++];
		e = call(&st, ARGP_KEY_ARG, w);
		if (e == ARGP_ERR_UNKNOWN) {
			st.next--;
			e = call(&st, ARGP_KEY_ARGS, 0);
			if (e == ARGP_ERR_UNKNOWN) {
				e = 0;
				break;
			}
			if (!e)
				st.next = argc;
		} else if (!e) {
			st.arg_num++;
		}
	}
	if (!e && st.next < argc) {
		if (arg_index)
			*arg_index = st.next;
		else
			e = fail(&st, "too many arguments: '%s'", argv[st.next]);
	} else if (!e && arg_index) {
		*arg_index = st.next;
	}

	if (!e) {
		if (st.arg_num == 0) {
			e = call(&st, ARGP_KEY_NO_ARGS, 0);
			if (e == ARGP_ERR_UNKNOWN)
				e = 0;
		}
		if (!e) {
			e = call(&st, ARGP_KEY_END, 0);
			if (e == ARGP_ERR_UNKNOWN)
				e = 0;
		}
	}
	{
		error_t f = call(&st, e ? ARGP_KEY_ERROR : ARGP_KEY_SUCCESS, 0);
		(void)f;
		f = call(&st, ARGP_KEY_FINI, 0);
		(void)f;
	}
	if (e == EINVAL && !(flags & ARGP_NO_EXIT))
		exit(argp_err_exit_status);
	return e;
}
