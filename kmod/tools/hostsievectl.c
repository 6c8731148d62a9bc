/*
 * hostsievectl - set the mode and the URL rules of the hostsieve module.
 *
 *   hostsievectl mode off|black|white          (or -1, 0, 1)
 *   hostsievectl add PORT URL [SCHED [START END [DAYS]]]
 *   hostsievectl del PORT URL
 *
 * SCHED is "-1" (always, the default), "-2" (never) or anything else
 * (for example "" or "window") to make the rule active on DAYS between
 * START and END.  START and END are minutes of the day or HH:MM (END is
 * inclusive, no wrap over midnight; defaults 0 and 23:59).  DAYS is a mask,
 * bit 0 Monday ... bit 6 Sunday (default 0x7f, every day).
 *
 * Needs CAP_NET_ADMIN.  Exit status 0 on success, 1 when the module
 * refused the call (the reason is printed), 2 on a usage error.
 */
#define HOSTSIEVE_MSG_ONLY
#include "../hostsieve_core.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int usage(void)
{
	fprintf(stderr,
		"usage: hostsievectl mode off|black|white\n"
		"       hostsievectl add PORT URL [SCHED [START END [DAYS]]]\n"
		"       hostsievectl del PORT URL\n");
	return 2;
}

static int parse_num(const char *s, long min, long max, long *out)
{
	char *end;
	long v;

	errno = 0;
	v = strtol(s, &end, 0);
	if (errno || end == s || *end || v < min || v > max)
		return -1;
	*out = v;
	return 0;
}

/* Minute of the day from "NNN" or "HH:MM". */
static int parse_minute(const char *s, uint32_t *out)
{
	unsigned int h, m;
	char tail;
	long v;

	if (strchr(s, ':')) {
		if (sscanf(s, "%u:%u%c", &h, &m, &tail) != 2 || h > 23 || m > 59)
			return -1;
		*out = h * 60 + m;
		return 0;
	}
	if (parse_num(s, 0, 1439, &v) < 0)
		return -1;
	*out = (uint32_t)v;
	return 0;
}

static int call(int opt, const void *arg, socklen_t len, const char *what)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	int r;

	if (fd < 0) {
		fprintf(stderr, "hostsievectl: socket: %s\n", strerror(errno));
		return 1;
	}
	r = setsockopt(fd, IPPROTO_IP, opt, arg, len);
	if (r < 0)
		fprintf(stderr, "hostsievectl: %s: %s\n", what, strerror(errno));
	close(fd);
	return r < 0 ? 1 : 0;
}

static int cmd_mode(const char *s)
{
	int32_t mode;
	long v;

	if (!strcmp(s, "off"))
		mode = URLFILTER_MODE_OFF;
	else if (!strcmp(s, "black"))
		mode = URLFILTER_MODE_BLACK;
	else if (!strcmp(s, "white"))
		mode = URLFILTER_MODE_WHITE;
	else if (parse_num(s, -1, 1, &v) == 0)
		mode = (int32_t)v;
	else
		return usage();
	return call(URLFILTER_SO_MODE, &mode, sizeof(mode), "mode");
}

static int cmd_rule(int opt, int argc, char **argv)
{
	struct urlfilter_msg m;
	long port;

	if (argc < 2 || parse_num(argv[0], 0, 65535, &port) < 0)
		return usage();
	if (strlen(argv[1]) >= sizeof(m.url) || !argv[1][0]) {
		fprintf(stderr, "hostsievectl: url must be 1 to %zu bytes\n",
			sizeof(m.url) - 1);
		return 2;
	}
	memset(&m, 0, sizeof(m));
	m.port = (int32_t)port;
	memcpy(m.url, argv[1], strlen(argv[1]));
	snprintf(m.sched, sizeof(m.sched), "%s",
		 argc > 2 ? argv[2] : URLFILTER_SCHED_ALWAYS);
	m.end = 23 * 60 + 59;
	m.days = URLFILTER_DAYS_ALL;
	if (argc > 3 && (argc < 5 || parse_minute(argv[3], &m.start) < 0 ||
			 parse_minute(argv[4], &m.end) < 0))
		return usage();
	if (argc > 5) {
		long days;

		if (parse_num(argv[5], 0, 0x7f, &days) < 0)
			return usage();
		m.days = (uint32_t)days;
	}
	return call(opt, &m, sizeof(m), opt == URLFILTER_SO_ADD ? "add" : "del");
}

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage();
	if (!strcmp(argv[1], "mode") && argc == 3)
		return cmd_mode(argv[2]);
	if (!strcmp(argv[1], "add") && argc >= 4 && argc <= 8)
		return cmd_rule(URLFILTER_SO_ADD, argc - 2, argv + 2);
	if (!strcmp(argv[1], "del") && argc == 4)
		return cmd_rule(URLFILTER_SO_DEL, argc - 2, argv + 2);
	return usage();
}
