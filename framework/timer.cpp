// Timers of the daemon and the commands `timer` and `timerdump`.
#include "framework/timer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/cdmg.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"

// Keeps the daemon's timers in a linked list sorted by expiry and offers commands to set, delete
// and list them. timer_set fills a record and timer_add places it; timer_handler takes due records
// off the front, runs their handlers and frees them. The timer command goes through
// timer_token_set, whose timers send their token as a message when they expire. The list has no
// lock.
static const char CELLD_UNIT[] = "3g-lib-timer";

namespace {
timer_3g_t *g_list;
// Starts at 1 because 0 stands for no timer.
timer_handle_t g_next_id = 1;
struct timeval g_next_wait;

long wall_clock(void) { return (long)time(nullptr); }
timer_clock_t g_clock = wall_clock;

// Takes the address of the pointer that leads to the record, so the head and a middle record are
// removed the same way.
void unlink_and_free(timer_3g_t **link)
{
    timer_3g_t *t = *link;
    *link = t->next;
    free(t);
}
}  // namespace

// Expiries already in the list are not recomputed when the clock changes.
void timer_set_clock(timer_clock_t clock) { g_clock = clock ? clock : wall_clock; }
const timer_3g_t *timer_first(void) { return g_list; }

void timer_add(timer_3g_t *t)
{
    t->expire = (int)g_clock() + t->tick;
    t->next = nullptr;
    if (!g_list || t->expire < g_list->expire) {
        t->next = g_list;
        g_list = t;
        return;
    }
    timer_3g_t *prev = g_list;
    // Passing equal expiries puts the new record behind them: with 103, 105 and 108 queued, a tick
    // of 5 at time 100 goes between 105 and 108.
    while (prev->next && prev->next->expire <= t->expire)
        prev = prev->next;
    t->next = prev->next;
    prev->next = t;
}

timer_handle_t timer_set(int tick, const char *token, timer_func_t handler, void *data)
{
    if (tick == 0) {
        timer_del_by_token(token);
        return 0;
    }
    timer_3g_t *t = (timer_3g_t *)calloc(1, sizeof *t);
    if (!t) {
        CDMG_DBG("can not malloc\n:%s\n", strerror(errno));
        return 0;
    }
    t->tick = tick;
    lib3g_copy(t->token, token);
    t->handler = handler;
    // Without data the handler gets the record, which timer_handler frees right after the call, so
    // the handler must not keep the pointer.
    t->data = data ? data : t;
    t->id = g_next_id++;
    timer_add(t);
    return t->id;
}

void timer_del(timer_handle_t handle)
{
    if (!handle)
        return;
    for (timer_3g_t **link = &g_list; *link; link = &(*link)->next)
        if ((*link)->id == handle) {
            unlink_and_free(link);
            return;
        }
}

void timer_del_by_token(const char *token)
{
    // An empty token matches nothing, so timers set without a name cannot be swept away by
    // accident.
    if (!token || !token[0])
        return;
    // After a removal link already leads to the following record, so it advances only when nothing
    // was removed.
    for (timer_3g_t **link = &g_list; *link;) {
        if (strcmp((*link)->token, token) == 0)
            unlink_and_free(link);
        else
            link = &(*link)->next;
    }
}

void timer_del_all(void)
{
    while (g_list)
        unlink_and_free(&g_list);
}

timer_handle_t timer_get(const char *token)
{
    if (!token)
        return 0;
    for (timer_3g_t *t = g_list; t; t = t->next)
        if (strncmp(t->token, token, TIMER_TOKEN_SIZE) == 0)
            return t->id;
    return 0;
}

struct timeval *timer_handler(void)
{
    // Read once for the whole pass. If the clock does not go back, a handler that sets itself
    // again with a tick of 1 or more gets an expiry after now, so the loop ends.
    long now = g_clock();
    while (g_list && g_list->expire <= now) {
        timer_3g_t *t = g_list;
        // Unlinking comes before the call because the handler may delete timers; a record still in
        // the list could be freed while in use.
        g_list = t->next;
        t->next = nullptr;
        if (t->handler)
            t->handler(t->data);
        free(t);
    }
    if (!g_list)
        return nullptr;
    // At time 100 with the next expiry at 105, the wait is 5 seconds.
    long wait = g_list->expire - now;
    g_next_wait.tv_sec = wait > 0 ? wait : 0;
    g_next_wait.tv_usec = 0;
    return &g_next_wait;
}

// Works only for timers set without data, since it reads rec as the timer record.
void timer_send_token(void *rec)
{
    const timer_3g_t *t = (const timer_3g_t *)rec;
    lib3g_send_mobile_msg(CDMG_DAEMON_PATH, t->token);
    lib3g_send_mobile_chage_msg(t->token);
}

void timer_token_set(int tick, const char *token)
{
    timer_del_by_token(token);
    timer_set(tick, token, timer_send_token, nullptr);
}

char *timer_3g_show(const timer_3g_t *t, char *buf, int size)
{
    if (!buf || size < 1)
        return nullptr;
    long now = g_clock();
    // Rmt is the time left, and it turns negative once the timer is overdue.
    lib3g_fmt(buf, size, "[TIMER:0x%x Tn:<%s> Tk:%d Ep:%d Ct:%d Rmt:%d Fn:0x%x]", (unsigned)t->id,
              t->token, t->tick, t->expire, (int)now, (int)(t->expire - now),
              (unsigned)(unsigned long)t->handler);
    return buf;
}

int timer_dump(char *buf, int size)
{
    if (!buf || size < 1)
        return 0;
    int n = lib3g_fmt(buf, size, "current time:%d, the timer list:\n", (int)g_clock());
    int i = 0;
    for (const timer_3g_t *t = g_list; t; t = t->next, i++)
        n = lib3g_fmt_append(buf, size, "%d:[0x%x token:%s,tick:%d,expire:%d func:0x%x]\n", i,
                             (unsigned)t->id, t->token, t->tick, t->expire,
                             (unsigned)(unsigned long)t->handler);
    return n + 1;
}

CDMG_HANDLER(timer)
{
    (void)reply; (void)rsize;
    // Only the daemon process goes on to change the list; in the other cases the command is
    // finished here.
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    char token[32], tm[12];
    // cdmg_get_arg cuts the token to 31 characters here, although a record could hold more.
    cdmg_get_arg(argv, "token", token, sizeof token);
    cdmg_get_arg(argv, "time", tm, sizeof tm);
    // Whole seconds, at most 9 digits, and a name: anything else (a time
    // cut, signed or not a number) would leave a timer nobody asked for.
    if (!token[0] || (tm[0] && lib3g_decimal(tm) < 0)) {
        CDMG_LINE("timer: bad --token or --time");
        return -1;
    }
    // A missing time reads as 0, so the command with just a token deletes the timers of that name.
    int tick = atoi(tm);
    if (tick <= 0) {
        timer_del_by_token(token);
        return 0;
    }
    timer_token_set(tick, token);
    return 0;
}

static int timerdump_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    return timer_dump(out, size);
}

// Hands timerdump_text to cdmg_get_shape as the source of the reply text.
CDMG_HANDLER(timerdump)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, timerdump_text);
}
