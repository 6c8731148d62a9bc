// Chat scripts played on a modem port, in the subset of chat(8) syntax that
// the chat-script writer produces:
//
//   ABORT 'NO CARRIER'        adds an abort string (case-sensitive substring)
//   TIMEOUT 30                time-out of the following expect steps (5 s at first)
//   ''  AT                    expect nothing, send "AT\r\n"
//   'OK'   ATDT*99#           wait for OK (or any end marker), then send
//   CONNECT                   wait for the CONNECT answer
//
// One step a line, at most two words a line; a single quote starts a quoted
// part that the next single quote ends (and ends the word); a backslash is
// dropped, a doubled one gives one. Lines whose first word merely contains
// ABORT, TIMEOUT, ECHO, EOT or SAY are read and ignored. The expect word is
// a regular expression.
#pragma once

// Plays script on tty (logical paths) and logs to log when given. Returns -1
// on failure, otherwise the rate of the CONNECT answer (0 when none came).
int lib3g_chat_file(const char *script, const char *tty, const char *log);

// Stop test of an expect step: 1 when the answer shows a CONNECT with a number
// or matches the expect word (as "/%s/", at most 61 characters).
int lib3g_chat_exit_condition(const char *answer, int len, const char *expect);

// -1 when one of the comma-separated abort strings occurs in answer, else 0.
int lib3g_chat_check_rcvd(const char *answer, const char *abort_list);
