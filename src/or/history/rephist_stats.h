/* The relay's statistics files: exit ports, cell queues, served descriptors, connection
 * directions and onion-service traffic, each counted over an interval and written to the data
 * directory's "stats" folder when the interval ends. */
#ifndef MOX_OR_HISTORY_REPHIST_STATS_H
#define MOX_OR_HISTORY_REPHIST_STATS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "common/log.h"
#include "common/util.h"
#include "or/or.h"

struct crypto_pk_t;

/* The length of every statistics interval: a day, or on a testing network the seconds that the
 * environment variable below names. */
time_t rep_hist_stats_interval(void);
#define MOX_TESTING_STATS_INTERVAL_ENV "MOX_TESTING_STATS_INTERVAL"
/* The interval the periods are measured in by default. */
inline constexpr time_t STATS_INTERVAL_DEFAULT = 24 * 60 * 60;

/* Starting and stopping: a stop discards what the current interval counted. The write
 * functions write the file when the interval has ended and return when the next write is due,
 * or 0 when the kind is off. */
void rep_hist_buffer_stats_init(time_t now);
void rep_hist_buffer_stats_term(void);
time_t rep_hist_buffer_stats_write(time_t now);
void rep_hist_exit_stats_init(time_t now);
void rep_hist_exit_stats_term(void);
time_t rep_hist_exit_stats_write(time_t now);
void rep_hist_conn_stats_init(time_t now);
void rep_hist_conn_stats_term(void);
time_t rep_hist_conn_stats_write(time_t now);
void rep_hist_hs_stats_init(time_t now);
void rep_hist_hs_stats_term(void);
time_t rep_hist_hs_stats_write(time_t now);
void rep_hist_desc_stats_init(time_t now);
void rep_hist_desc_stats_term(void);
time_t rep_hist_desc_stats_write(time_t now);

/* The blocks of the interval that ends at now (not before its start), or null when the kind is
 * off. Caller frees. */
char *rep_hist_format_exit_stats(time_t now);
char *rep_hist_format_buffer_stats(time_t now);
char *rep_hist_format_conn_stats(time_t now);

/* Counting; each does nothing while its kind is off. */
void rep_hist_note_exit_bytes(uint16_t port, size_t num_written, size_t num_read);
void rep_hist_note_exit_stream_opened(uint16_t port);
void rep_hist_note_or_conn_bytes(uint64_t conn_id, size_t num_read, size_t num_written,
                                 time_t when);
/* Takes (and zeroes) a relay circuit's cell counters for the part of the interval up to
 * end_of_interval that it covers. */
void rep_hist_buffer_stats_add_circ(circuit_t *circ, time_t end_of_interval);
/* One more serving of the descriptor with that 20-byte digest. */
void rep_hist_note_desc_served(const char *desc);
/* Counts one relayed rendezvous cell; counts whenever the onion-service record exists. */
void rep_hist_seen_new_rp_cell(void);
/* Notes the service of a stored onion-service descriptor among the services seen. */
void rep_hist_stored_maybe_new_hs(const crypto_pk_t *pubkey);

/* The shared pieces of the statistics blocks. A new formatted text, or null when formatting
 * fails; caller frees. */
char *rep_hist_stats_printf(const char *fmt, ...) MOX_CHECK_PRINTF(1, 2);
/* "KEYWORD TIME (N s)": when the interval from start ended (now) and its length. */
std::string rep_hist_stats_end_line(const char *keyword, time_t start, time_t now);
/* Replaces stats/fname in the data directory with text, making the private folder when
 * missing; descr names the file in the warning. 0, or -1 (logged). */
MOX_MUST_CHECK int rep_hist_write_stats_block(const char *fname, const char *text,
                                              const char *descr);

/* Frees every statistics table; for rep_hist_free_all. */
void rep_hist_stats_free_all(void);

#ifdef REPHIST_PRIVATE
/* The onion-service block of the interval that ends at now, or null when off. Caller frees. */
char *rep_hist_format_hs_stats(time_t now);
/* The served-descriptor line of the interval that ends at now. Caller frees. */
char *rep_hist_format_desc_stats(time_t now);
/* Adds one cell-statistics record as a freed circuit would. */
void rep_hist_add_buffer_stats(double mean_num_cells_in_queue, double mean_time_cells_in_queue,
                               uint32_t processed_cells);
#endif

#endif
