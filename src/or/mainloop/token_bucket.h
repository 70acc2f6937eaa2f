/* Rate limiting: the process-wide token buckets (all traffic, and relayed traffic), the buckets
 * of each open OR connection, which connections they limit, how much a connection may move in
 * one turn, the refill, pausing and waking connections on empty buckets, and the byte counts
 * handed to the bandwidth history. Buckets count bytes and may go negative. Main thread only. */
#ifndef MOX_OR_MAINLOOP_TOKEN_BUCKET_H
#define MOX_OR_MAINLOOP_TOKEN_BUCKET_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "common/util.h"

struct connection_t;

/* An OR connection that no client has used for longer than this (seconds) carries relayed
 * traffic. */
constexpr int CLIENT_IDLE_TIME_FOR_PRIORITY = 30;
/* What an unlimited connection without a bucket of its own reads in one go. */
constexpr ssize_t UNLIMITED_READ_SIZE = 16384;

/* Fills the process-wide buckets with their bursts; once, before the loop starts. Later option
 * changes act through the refill, which caps every bucket at the current burst. */
void connection_bucket_init(void);
/* Adds milliseconds_elapsed (which must not be negative) worth of tokens to every bucket, each
 * at most up to its burst, and wakes the connections paused on buckets that have tokens again. */
void connection_bucket_refill(int milliseconds_elapsed, time_t now);

/* How many bytes conn may read now (never negative). */
ssize_t connection_bucket_read_limit(connection_t *conn, time_t now);
/* How many bytes conn may write now (never negative, at most outbuf_flushlen). */
ssize_t connection_bucket_write_limit(connection_t *conn, time_t now);
/* Takes num_read and num_written tokens from the buckets that limit conn and reports the bytes
 * to the bandwidth history. */
void connection_buckets_decrement(connection_t *conn, time_t now, size_t num_read,
                                  size_t num_written);
/* Stops reading (writing) on a limited conn whose read (write) bucket is empty; the refill
 * starts it again. */
void connection_consider_empty_read_buckets(connection_t *conn);
void connection_consider_empty_write_buckets(connection_t *conn);
/* 1 when a directory answer of attempt bytes on conn should be refused for want of write
 * bandwidth, else 0. priority is 2 for the directory server's own answers. */
int global_write_bucket_low(connection_t *conn, size_t attempt, int priority);

/* Whether the buckets limit conn: never a linked connection; otherwise every connection with
 * CountPrivateBandwidth; otherwise not a peer that is unspecified, local or internal. */
int connection_is_rate_limited(connection_t *conn);
/* Whether conn carries relayed traffic: an OR connection no client used for more than
 * CLIENT_IDLE_TIME_FOR_PRIORITY seconds, or a directory connection accepted on the DirPort. */
int connection_counts_as_relayed_traffic(connection_t *conn, time_t now);

/* The levels of the process-wide read and write buckets, from which the refill timer counts
 * the bytes moved. */
int32_t connection_bucket_global_read_level(void);
int32_t connection_bucket_global_write_level(void);

/* Where the bytes that the buckets count are noted for the relay's bandwidth history (relay/,
 * above this folder; the top installs it). An unset entry notes nothing. */
struct bandwidth_history_hooks_t {
    void (*note_dir_bytes_read)(size_t num_bytes, time_t when);
    void (*note_dir_bytes_written)(size_t num_bytes, time_t when);
    void (*note_or_conn_bytes)(uint64_t conn_id, size_t num_read, size_t num_written, time_t when);
    void (*note_bytes_read)(size_t num_bytes, time_t when);
    void (*note_bytes_written)(size_t num_bytes, time_t when);
    void (*note_exit_bytes)(uint16_t port, size_t num_written, size_t num_read);
};
/* Installs the hooks (copied); null forgets them. */
void token_bucket_set_history_hooks(const bandwidth_history_hooks_t *hooks);

#ifdef TOKEN_BUCKET_PRIVATE
/* The share of one turn: an eighth of global_bucket in whole portions of base bytes, within
 * [4, 32] portions with priority and [2, 16] without, at most global_bucket, and at most
 * conn_bucket when that is not negative. Never negative. */
ssize_t connection_bucket_round_robin(int base, int priority, ssize_t global_bucket,
                                      ssize_t conn_bucket);
/* Refills one bucket at rate bytes per second for milliseconds_elapsed, up to burst. */
void connection_bucket_refill_helper(int32_t *bucket, int rate, int burst, int milliseconds_elapsed,
                                     const char *name);

/* The process-wide buckets and the flag that the refill sets. */
struct token_bucket_levels_t {
    int32_t global_read;
    int32_t global_write;
    int32_t relayed_read;
    int32_t relayed_write;
};
token_bucket_levels_t token_bucket_get_levels(void);
void token_bucket_set_levels(const token_bucket_levels_t *levels);
/* Whether either write bucket was empty at the last refill. */
int token_bucket_write_buckets_empty_last_second(void);
/* The millisecond of the UTC day at which each process-wide bucket last ran empty. */
struct token_bucket_emptied_t {
    uint32_t global_read;
    uint32_t global_write;
    uint32_t relayed_read;
    uint32_t relayed_write;
};
token_bucket_emptied_t token_bucket_get_emptied(void);
/* How long a bucket that went from tokens_before to tokens_after at a refill had been empty,
 * given when it ran empty (millisecond of the day); at most milliseconds_elapsed. */
uint32_t bucket_millis_empty(int tokens_before, uint32_t last_empty_time, int tokens_after,
                             int milliseconds_elapsed);
#endif

#endif
