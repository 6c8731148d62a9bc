// The ICMP connection check's public face: what other folders may call of
// conncheck/.
#pragma once

struct mngr_t;
struct conn_mngr_t;

// The connection check's part of the modem summary. Until conncheck/ defines
// them, weak stand-ins read 0 (none started, not enabled, report type 0 =
// both outcomes).
int conn_mngr_is_start(conn_mngr_t *cnn);
int conn_mngr_is_enable(conn_mngr_t *cnn);
int conn_mngr_report_type(conn_mngr_t *cnn);  // 0 both, 1 success only, 2 failure only
