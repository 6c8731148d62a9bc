// Sending to the upper module, the router's WAN/configuration process.
//
// The upper module binds the notify socket and receives short event texts
// ("ready", "hotunplug", "linkup dnsserver=%s,%s", ...), one per datagram.
// Paths given here are the program's absolute paths; they are taken under
// CELLD_ROOT.
#pragma once

#include "framework/cdmg.h"

#define LIB3G_NOTIFY_PATH "/var/3gppp/unix_socket_3g_msg_notify"

// One datagram with text (without its NUL) to the socket at path. Also used
// for texts to the daemon socket. Bytes sent or -1.
int lib3g_send_mobile_msg(const char *path, const char *text);
// lib3g_send_mobile_msg to the notify socket; a failure is only logged.
void lib3g_send_mobile_chage_msg(const char *text);
// In the daemon's loop a text to the notify socket never waits: while the
// upper module's queue is full it waits, in order, in the daemon's queue of
// LIB3G_UPPER_QUEUE_SIZE texts (the oldest is dropped, with a diagnostic line,
// when that is full too), and the loop sends it once there is room.
#define LIB3G_UPPER_QUEUE_SIZE 64
#define LIB3G_UPPER_TEXT_MAX 255  // longer texts are kept cut
// 1 while texts wait for the upper module; flush sends what it can.
int lib3g_upper_pending(void);
void lib3g_upper_flush(void);
// The message loop on any path: one call of func per datagram.
void lib3g_msg_process_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                            cdmg_timer_run_t run);
