/* The persistent state file of the data directory: one record of what the process learned and
 * must remember across restarts, read and written in the configuration-line format. Other
 * modules own most rows and copy their data in before each save and out after each load; this
 * module owns the record, the file, the save schedule and the transport rows. */
#ifndef MOX_OR_CONFIG_STATEFILE_H
#define MOX_OR_CONFIG_STATEFILE_H

#include "common/util.h"

#include <cstdint>
#include <ctime>
#include <limits>

struct config_line_t;
struct mox_addr_t;
struct smartlist_t;

#define OR_STATE_MAGIC 0x57a73f57u

/* The next-write time of a client after a successful save: it writes again only when some
 * module marks the record dirty. The largest time_t, so that the schedule does not run out in
 * 2038 as a 32-bit bound would. */
inline constexpr time_t OR_STATE_WRITE_NEVER = std::numeric_limits<time_t>::max();

/* The persistent state. Members without a comment are rows of the same name. */
struct or_state_t {
    uint32_t magic_;
    /* The next save is due at or after this time; modules lower it, never raise it. */
    time_t next_write;

    time_t LastWritten;

    /* Bandwidth accounting. */
    time_t AccountingIntervalStart;
    uint64_t AccountingBytesReadInInterval;
    uint64_t AccountingBytesWrittenInInterval;
    int AccountingSecondsActive;
    int AccountingSecondsToReachSoftLimit;
    time_t AccountingSoftLimitHitAt;
    uint64_t AccountingBytesAtSoftLimit;
    uint64_t AccountingExpectedUsage;

    /* The EntryGuard* lines, in file order. */
    config_line_t *EntryGuards;
    /* The TransportProxy lines: "name address:port". */
    config_line_t *TransportProxies;

    /* Bandwidth history; the value and maximum lists hold owned strings. */
    time_t BWHistoryReadEnds;
    int BWHistoryReadInterval;
    smartlist_t *BWHistoryReadValues;
    smartlist_t *BWHistoryReadMaxima;
    time_t BWHistoryWriteEnds;
    int BWHistoryWriteInterval;
    smartlist_t *BWHistoryWriteValues;
    smartlist_t *BWHistoryWriteMaxima;
    time_t BWHistoryDirReadEnds;
    int BWHistoryDirReadInterval;
    smartlist_t *BWHistoryDirReadValues;
    smartlist_t *BWHistoryDirReadMaxima;
    time_t BWHistoryDirWriteEnds;
    int BWHistoryDirWriteInterval;
    smartlist_t *BWHistoryDirWriteValues;
    smartlist_t *BWHistoryDirWriteMaxima;

    /* The CircuitBuildTimeBin lines. */
    config_line_t *BuildtimeHistogram;
    unsigned int TotalBuildTimes;
    unsigned int CircuitBuildAbandonedCount;

    /* "Mox " and the version that wrote the file. */
    char *MoxVersion;

    /* Lines of unknown keys, written back unchanged after the known rows. */
    config_line_t *ExtraLines;

    time_t LastRotatedOnionKey;
};

/* Reads "state" in the data directory into a new record and installs it, replacing any record
 * loaded before; a file that is no configuration text, or does not assign or validate, is set
 * aside and replaced by defaults. 0, or -1 for a file that cannot be read or set aside (the
 * previous record, if any, stays). The options must be installed. */
MOX_MUST_CHECK int or_state_load(void);
/* Saves the record when its next write time has come (the owners of rows copy their data in
 * first). 0 (also when not due) or -1; after a failure the next write is due an hour later. */
MOX_MUST_CHECK int or_state_save(time_t now);
/* The current record. Borrowed; valid until the next or_state_load or or_state_free_all. A
 * record must be loaded. */
or_state_t *get_or_state(void);
/* Whether a record is loaded. */
int or_state_loaded(void);
/* Whether the last save failed. */
int did_last_state_file_write_fail(void);
/* Makes the next save due at `when` at the latest; never moves it later. */
void or_state_mark_dirty(or_state_t *state, time_t when);
/* Frees the record; afterwards none is loaded. */
void or_state_free_all(void);

/* The engine's check of a state record: or_state_validate on new_state. 0, or -1 with *msg set
 * (caller frees). */
MOX_MUST_CHECK int or_state_validate_cb(void *old_state, void *new_state, void *default_state,
                                        int from_setconf, char **msg);

/* "address:port" to bind the server transport `transport` to: its ServerTransportListenAddr
 * setting, else where it listened last time, else "0.0.0.0:0". Caller frees. */
char *get_stored_bindaddr_for_server_transport(const char *transport);
/* Records that the server transport `transport` listens on addr and port, and marks the record
 * dirty when that changed (unless AvoidDiskWrites). A record must be loaded. */
void save_transport_to_state(const char *transport, const mox_addr_t *addr, uint16_t port);

#ifdef STATEFILE_PRIVATE
struct config_format_t;

/* The state record as the configuration engine knows it. */
extern const config_format_t state_format;

/* A record with every default assigned. Caller frees with or_state_free. */
or_state_t *or_state_new(void);
/* Frees state and everything it owns; null is ignored. */
void or_state_free(or_state_t *state);

/* Results of or_state_parse. */
enum or_state_parse_t {
    OR_STATE_PARSE_OK = 0,      /* *state_out holds the record */
    OR_STATE_PARSE_BAD = -1,    /* lines that do not assign or validate: set the file aside */
    OR_STATE_PARSE_SYNTAX = -2, /* text that is no configuration lines */
};
/* Reads contents into a new record and validates it, logging the reasons of a failure. On
 * OR_STATE_PARSE_OK *state_out gets the record (caller frees with or_state_free); otherwise it
 * is null. */
MOX_MUST_CHECK or_state_parse_t or_state_parse(const char *contents, or_state_t **state_out);
/* The whole file text for state: the header comments, generated at local time now, then the
 * rows that differ from the defaults and the unknown lines. Caller frees. */
char *or_state_format(const or_state_t *state, time_t now);
/* Checks the guard lines and the transport lines (bad transport lines only warn). 0, or -1 with
 * *msg set (caller frees). */
MOX_MUST_CHECK int or_state_validate(or_state_t *state, char **msg);
/* Moves the bad file fname aside to the first free fname".N" (N below 100), or deletes it when
 * all are taken. 0, or -1 when the file could not be moved and is still in place. */
MOX_MUST_CHECK int or_state_save_broken(const char *fname);
/* Replaces the rename used to set bad files aside; null restores it. */
void or_state_set_rename_fn_for_testing(int (*fn)(const char *from, const char *to));
#endif

#endif
