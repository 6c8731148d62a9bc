// One-shot timers of one-second resolution, run by the daemon's message loop.
//
// Timers are kept in one process-wide list ordered by expiry (timers with the
// same expiry keep the order they were added in). A timer is named by a
// handle: a sequence number that is never reused, so a handle whose timer has
// already run or was deleted can never hit a newer timer. A timer also
// carries a token, a short name by which it can be found or deleted.
//
// Handlers run inside timer_handler(), between two messages of the loop; a
// handler may set and delete other timers. The running timer is already
// unlinked, so it cannot be found or deleted while its handler runs.
#pragma once

#include <sys/time.h>

typedef unsigned long long timer_handle_t;  // 0: none
typedef void (*timer_func_t)(void *data);

#define TIMER_TOKEN_SIZE 128

struct timer_3g_t {
    int expire;                    // absolute expiry, seconds since the epoch
    int tick;                      // the delay it was set with
    void *data;                    // handed to handler; the record itself by default
    timer_func_t handler;          // may be none
    char token[TIMER_TOKEN_SIZE];  // name, at most 127 characters
    timer_handle_t id;             // the handle of this timer
    timer_3g_t *next;              // next timer in expiry order
};

// Sets a timer of tick seconds. tick 0 deletes every timer carrying token and
// returns none. data none: the handler gets the timer record itself.
timer_handle_t timer_set(int tick, const char *token, timer_func_t handler, void *data);
// Sets expire from now + tick and inserts the record in order.
void timer_add(timer_3g_t *t);
// Removes and releases the timer when it is still queued; its handler is not run.
void timer_del(timer_handle_t handle);
// Removes every queued timer whose token equals token (empty/none: nothing).
void timer_del_by_token(const char *token);
void timer_del_all(void);
// The first queued timer carrying token, or none.
timer_handle_t timer_get(const char *token);
// Runs every due timer; returns the time to the next expiry (one process-wide
// record, overwritten by the next call), or none when no timer is queued.
struct timeval *timer_handler(void);

// Deletes the timers carrying token, then sets one of tick seconds that sends
// the token to the daemon socket and to the upper module's notify socket.
void timer_token_set(int tick, const char *token);
void timer_send_token(void *rec);

// "[TIMER:0x%x Tn:<%s> Tk:%d Ep:%d Ct:%d Rmt:%d Fn:0x%x]"; none when buf is
// none or size < 1.
char *timer_3g_show(const timer_3g_t *t, char *buf, int size);
// The timerdump text; returns its length including the NUL.
int timer_dump(char *buf, int size);

// The first queued timer (for inspection), or none.
const timer_3g_t *timer_first(void);
// The clock used for expiries (seconds since the epoch). Tests swap it.
typedef long (*timer_clock_t)(void);
void timer_set_clock(timer_clock_t clock);
