/*
 * Keeps one heap record of persistent values and moves it between the "state" file in the data
 * directory and the code that owns its rows. Loading goes from status check through reading,
 * parsing and validation to or_state_set, which installs the record and lets the owners registered
 * in config_hooks read their rows. Saving runs the other way: owners write into the record, then
 * it is formatted and written. Both directions use state_format, so the row table decides which
 * keys are known. The transport functions at the end edit TransportProxy lines in the same record,
 * and next_write carries the save schedule between calls.
 */
#define STATEFILE_PRIVATE
#include "or/config/statefile.h"

#include "common/address.h"
#include "common/files.h"
#include "common/log.h"
#include "common/smartlist.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#define CONFIG_HOOKS_PRIVATE
#include "or/config/config.h"
#include "or/config/config_dirlines.h"
#include "or/config/config_hooks.h"
#include "or/config/confparse.h"
#include "or/config/roles.h"
#include "or/control/control_events.h"
#include "or/or.h"
#include "or/config/or_options_st.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

/* ---- The record as the engine knows it ---- */

#define STATE_VAR(name, type, member, init)                                                        \
    {                                                                                              \
        name, CONFIG_TYPE_##type, offsetof(or_state_t, member), init                               \
    }
// For rows whose key equals the member name. STATE_VAR is used directly where they differ, as with
// "EntryGuard", which is stored in the member EntryGuards.
#define STATE_ROW(member, type, init) STATE_VAR(#member, type, member, init)

// Maps other accepted spellings to keys of state_vars_, so a line with the key "HelperNode" is
// taken as an "EntryGuard" line. The row of null names ends the table.
static constexpr config_abbrev_t state_abbrevs_[] = {
    {"AccountingBytesReadInterval", "AccountingBytesReadInInterval", 0, 0},
    {"HelperNode", "EntryGuard", 0, 0},
    {"HelperNodeDownSince", "EntryGuardDownSince", 0, 0},
    {"HelperNodeUnlistedSince", "EntryGuardUnlistedSince", 0, 0},
    {"EntryNode", "EntryGuard", 0, 0},
    {"EntryNodeDownSince", "EntryGuardDownSince", 0, 0},
    {"EntryNodeUnlistedSince", "EntryGuardUnlistedSince", 0, 0},
    {nullptr, nullptr, 0, 0},
};
// Seven spellings plus the terminator. Adding a spelling means raising the 7 as well, or the build
// stops here.
static_assert(sizeof(state_abbrevs_) / sizeof(state_abbrevs_[0]) == 7 + 1);

/* The engine takes a writable table; nothing here changes it. */
static config_var_t state_vars_[] = {
    STATE_ROW(AccountingBytesReadInInterval, MEMUNIT, nullptr),
    STATE_ROW(AccountingBytesWrittenInInterval, MEMUNIT, nullptr),
    STATE_ROW(AccountingExpectedUsage, MEMUNIT, nullptr),
    STATE_ROW(AccountingIntervalStart, ISOTIME, nullptr),
    STATE_ROW(AccountingSecondsActive, INTERVAL, nullptr),
    STATE_ROW(AccountingSecondsToReachSoftLimit, INTERVAL, nullptr),
    STATE_ROW(AccountingSoftLimitHitAt, ISOTIME, nullptr),
    STATE_ROW(AccountingBytesAtSoftLimit, MEMUNIT, nullptr),

    STATE_VAR("EntryGuard", LINELIST_S, EntryGuards, nullptr),
    STATE_VAR("EntryGuardDownSince", LINELIST_S, EntryGuards, nullptr),
    STATE_VAR("EntryGuardUnlistedSince", LINELIST_S, EntryGuards, nullptr),
    STATE_VAR("EntryGuardAddedBy", LINELIST_S, EntryGuards, nullptr),
    STATE_VAR("EntryGuardPathBias", LINELIST_S, EntryGuards, nullptr),
    STATE_VAR("EntryGuardPathUseBias", LINELIST_S, EntryGuards, nullptr),
    STATE_ROW(EntryGuards, LINELIST_V, nullptr),

    STATE_VAR("TransportProxy", LINELIST_S, TransportProxies, nullptr),
    STATE_ROW(TransportProxies, LINELIST_V, nullptr),

    STATE_ROW(BWHistoryReadEnds, ISOTIME, nullptr),
    STATE_ROW(BWHistoryReadInterval, UINT, "900"),
    STATE_ROW(BWHistoryReadValues, CSV, ""),
    STATE_ROW(BWHistoryReadMaxima, CSV, ""),
    STATE_ROW(BWHistoryWriteEnds, ISOTIME, nullptr),
    STATE_ROW(BWHistoryWriteInterval, UINT, "900"),
    STATE_ROW(BWHistoryWriteValues, CSV, ""),
    STATE_ROW(BWHistoryWriteMaxima, CSV, ""),
    STATE_ROW(BWHistoryDirReadEnds, ISOTIME, nullptr),
    STATE_ROW(BWHistoryDirReadInterval, UINT, "900"),
    STATE_ROW(BWHistoryDirReadValues, CSV, ""),
    STATE_ROW(BWHistoryDirReadMaxima, CSV, ""),
    STATE_ROW(BWHistoryDirWriteEnds, ISOTIME, nullptr),
    STATE_ROW(BWHistoryDirWriteInterval, UINT, "900"),
    STATE_ROW(BWHistoryDirWriteValues, CSV, ""),
    STATE_ROW(BWHistoryDirWriteMaxima, CSV, ""),

    STATE_ROW(MoxVersion, STRING, nullptr),
    STATE_ROW(LastRotatedOnionKey, ISOTIME, nullptr),
    STATE_ROW(LastWritten, ISOTIME, nullptr),

    STATE_ROW(TotalBuildTimes, UINT, nullptr),
    STATE_ROW(CircuitBuildAbandonedCount, UINT, "0"),
    STATE_VAR("CircuitBuildTimeBin", LINELIST_S, BuildtimeHistogram, nullptr),
    STATE_ROW(BuildtimeHistogram, LINELIST_V, nullptr),

    {nullptr, CONFIG_TYPE_OBSOLETE, 0, nullptr},
};
// Forty rows plus the terminator, so a row added or dropped by accident stops the build. Several
// keys may share one member: the six EntryGuard* rows and EntryGuards use the same offset, which
// gathers their lines in one list.
static_assert(sizeof(state_vars_) / sizeof(state_vars_[0]) == 40 + 1);

/* The engine writes UINT rows through an int. */
static_assert(sizeof(unsigned int) == sizeof(int));

#undef STATE_ROW
#undef STATE_VAR

// Stands apart from state_vars_ and is not counted among its forty rows; the engine receives it
// through the last field of state_format.
static const config_var_t state_extra_var = {"__extra", CONFIG_TYPE_LINELIST,
                                             offsetof(or_state_t, ExtraLines), nullptr};

// The initialisers are positional, so their order must follow config_format_t. The magic number
// and its offset let a record be recognised behind a void pointer, which or_state_validate_cb
// relies on.
const config_format_t state_format = {
    sizeof(or_state_t), OR_STATE_MAGIC, offsetof(or_state_t, magic_),
    state_abbrevs_,     state_vars_,    or_state_validate_cb,
    &state_extra_var,
};

/* ---- Module state ---- */

static or_state_t *global_state = nullptr;
// Set by a failed write in or_state_save; cleared by the next write that succeeds and by
// or_state_free_all.
static int last_state_file_write_failed = 0;
// or_state_save_broken renames through this pointer, so that a test can make the move fail without
// touching the file system.
static int (*state_rename_fn)(const char *, const char *) = ::rename;

/* Bad files are set aside under at most this many numbered names. */
static constexpr int MAX_BROKEN_STATE_FILES = 100;
/* A relay rewrites its state twice a day even when nothing marked it dirty. */
static constexpr time_t STATE_RELAY_REWRITE_INTERVAL = 12 * 60 * 60;
/* After a failed save the next attempt waits this long. */
static constexpr time_t STATE_RETRY_AFTER_FAILURE = 60 * 60;

using lines_ptr = std::unique_ptr<config_line_t, c_deleter<config_free_lines>>;

// A function of its own because c_deleter takes the releasing function as a template argument.
static void free_string(char *s)
{
    mox_free_(s);
}
using str_ptr = std::unique_ptr<char, c_deleter<free_string>>;

// The strings go first: the list holds pointers to them, and once it is freed they could no longer
// be reached.
static void free_strings(smartlist_t *sl)
{
    if (!sl)
        return;
    SMARTLIST_FOREACH(sl, char *, cp, mox_free_(cp));
    smartlist_free_(sl);
}
using strings_ptr = std::unique_ptr<smartlist_t, c_deleter<free_strings>>;

/* The value split at white space, with empty pieces dropped. */
static strings_ptr split_blanks(const char *value)
{
    strings_ptr items(smartlist_new());
    smartlist_split_string(items.get(), value, nullptr, SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    return items;
}

// Built anew at each call, since the data directory comes from the current options. The caller
// owns the result; both callers hold it in a str_ptr.
static char *state_fname(void)
{
    return options_get_datadir_fname(get_options(), "state");
}

/* ---- Records ---- */

or_state_t *or_state_new(void)
{
    // config_new supplies the record and config_init then fills in the defaults from state_vars_,
    // for instance 900 for the four bandwidth history intervals.
    auto *state = static_cast<or_state_t *>(config_new(&state_format));
    config_init(&state_format, state);
    return state;
}

void or_state_free(or_state_t *state)
{
    config_free(&state_format, state);
}

or_state_t *get_or_state(void)
{
    mox_assert(global_state);
    return global_state;
}

int or_state_loaded(void)
{
    return global_state != nullptr;
}

int did_last_state_file_write_fail(void)
{
    return last_state_file_write_failed;
}

void or_state_mark_dirty(or_state_t *state, time_t when)
{
    mox_assert(state);
    // With next_write at 5000, a `when` of 0 makes the save due at once, while a `when` of 9000
    // leaves it at 5000.
    if (state->next_write > when)
        state->next_write = when;
}

void or_state_free_all(void)
{
    // Pointers obtained from get_or_state dangle after this. Setting global_state to null makes
    // or_state_loaded false and lets a later or_state_set free the "old" record without harm.
    or_state_free(global_state);
    global_state = nullptr;
    last_state_file_write_failed = 0;
}

void or_state_set_rename_fn_for_testing(int (*fn)(const char *from, const char *to))
{
    state_rename_fn = fn ? fn : ::rename;
}

/* ---- Validation ---- */

int or_state_validate(or_state_t *state, char **msg)
{
    mox_assert(state);
    mox_assert(msg);
    *msg = nullptr;
    // The first owner that rejects the record ends the check, and its message is the one the
    // caller gets. Owners without a validate function are passed over.
    for (size_t i = 0; i < config_hooks.n_state_owners; ++i) {
        const or_state_owner_t &owner = config_hooks.state_owners[i];
        if (owner.validate && owner.validate(state, msg) < 0)
            return -1;
    }

    int broken = 0;
    for (const config_line_t *line = state->TransportProxies; line; line = line->next) {
        strings_ptr items = split_blanks(line->value);
        // The value must split into exactly a name and an address with port; "foo" alone and a
        // line with a third word are both counted as broken.
        if (smartlist_len(items.get()) != 2) {
            log_warn(LD_CONFIG, "state: Not enough arguments in TransportProxy line.");
            broken = 1;
            continue;
        }
        /* Only literals: a host name here would block the loader in the resolver, and the
         * lines are written with literal addresses. */
        mox_addr_t addr;
        uint16_t port = 0;
        if (mox_addr_port_parse(LOG_INFO, smartlist_get_as<const char>(items.get(), 1), &addr,
                                &port, 0) < 0) {
            log_warn(LD_CONFIG, "state: Could not parse addrport.");
            broken = 1;
            continue;
        }
        // Port 0 names no place a transport could have listened on, so such a line is reported
        // although its address was parsed.
        if (!port) {
            log_warn(LD_CONFIG, "state: Transport line did not contain port.");
            broken = 1;
        }
    }
    /* A transport that finds no usable line binds anew; that is no reason to drop the rest. */
    if (broken)
        log_warn(LD_CONFIG, "state: State file seems to be broken.");
    return 0;
}

int or_state_validate_cb(void *old_state, void *new_state, void *default_state, int from_setconf,
                         char **msg)
{
    (void)old_state;
    (void)default_state;
    (void)from_setconf;
    auto *state = static_cast<or_state_t *>(new_state);
    // The engine passes records as void pointers; the magic number catches one of another type
    // before its members are read as state rows.
    mox_assert(state && state->magic_ == OR_STATE_MAGIC);
    return or_state_validate(state, msg);
}

/* ---- Text ---- */

or_state_parse_t or_state_parse(const char *contents, or_state_t **state_out)
{
    mox_assert(contents);
    mox_assert(state_out);
    *state_out = nullptr;

    config_line_t *raw = nullptr;
    // Text that is no configuration lines ends here, before a record is made, so there is nothing
    // to free and *state_out stays null.
    if (config_get_lines(contents, &raw, 0) < 0)
        return OR_STATE_PARSE_SYNTAX;
    // From here on the parsed lines are released on every return path.
    lines_ptr lines(raw);

    or_state_t *state = or_state_new();
    char *msg = nullptr;
    int bad = 0;
    // A message can come back without a failure, so it is logged whatever the result. The record
    // is freed only at the end, at one place for both kinds of failure.
    if (config_assign(&state_format, state, lines.get(), 0, 0, &msg) < 0)
        bad = 1;
    if (msg) {
        log_warn(LD_GENERAL, "%s", msg);
        mox_free(msg);
    }
    if (!bad) {
        // Runs only on a record that was assigned completely. or_state_validate resets msg to null
        // first, so the message logged below belongs to this check.
        if (or_state_validate(state, &msg) < 0)
            bad = 1;
        if (msg) {
            log_warn(LD_GENERAL, "%s", msg);
            mox_free(msg);
        }
    }
    if (bad) {
        or_state_free(state);
        return OR_STATE_PARSE_BAD;
    }
    *state_out = state;
    return OR_STATE_PARSE_OK;
}

char *or_state_format(const or_state_t *state, time_t now)
{
    mox_assert(state);
    // The rows are turned into text before the header is added; body releases the dump once
    // mox_asprintf has copied it into the result.
    str_ptr body(config_dump(&state_format, nullptr, state, 1, 0));
    char tbuf[ISO_TIME_LEN + 1];
    // Only the comment line at the top uses local time, as the text itself says.
    format_local_iso_time(tbuf, now);
    char *text = nullptr;
    mox_asprintf(&text,
                 "# Mox state file last generated on %s local time\n"
                 "# Other times below are in UTC\n"
                 "# You *do not* need to edit this file.\n\n%s",
                 tbuf, body.get());
    return text;
}

/* ---- Saving ---- */

int or_state_save(time_t now)
{
    or_state_t *state = get_or_state();
    // A save is due when now equals next_write. After a client's successful save next_write is
    // OR_STATE_WRITE_NEVER, so calls end here until or_state_mark_dirty lowers it.
    if (now < state->next_write)
        return 0;

    const or_options_t *options = get_options();
    // Owners must copy their data in before or_state_format runs, or the file would hold their
    // values from the previous save.
    for (size_t i = 0; i < config_hooks.n_state_owners; ++i) {
        if (config_hooks.state_owners[i].save)
            config_hooks.state_owners[i].save(state, now);
    }

    // Also stamped before formatting, so that the file carries its own writing time. or_state_load
    // compares it with the clock to notice a clock that was set back.
    state->LastWritten = now;
    mox_free(state->MoxVersion);
    mox_asprintf(&state->MoxVersion, "Mox %s", get_version());

    str_ptr text(or_state_format(state, now));
    str_ptr fname(state_fname());
    if (write_str_to_file(fname.get(), text.get(), 0) < 0) {
        log_warn(LD_FS, "Unable to write state to file \"%s\"; will try again later", fname.get());
        last_state_file_write_failed = 1;
        // The record in memory is intact, so the next attempt writes everything. With now at
        // 1000000 it is due at 1003600; a call to or_state_mark_dirty can bring it forward.
        state->next_write = now + STATE_RETRY_AFTER_FAILURE;
        return -1;
    }
    last_state_file_write_failed = 0;
    log_info(LD_GENERAL, "Saved state to \"%s\"", fname.get());
    // Replaces whatever the owners set while saving, since their data has just been written. For a
    // relay with now at 1000000 the next save is due at 1043200.
    state->next_write =
        server_mode(options) ? now + STATE_RELAY_REWRITE_INTERVAL : OR_STATE_WRITE_NEVER;
    return 0;
}

/* ---- Loading ---- */

int or_state_save_broken(const char *fname)
{
    mox_assert(fname);
    for (int i = 0; i < MAX_BROKEN_STATE_FILES; ++i) {
        char *aside = nullptr;
        mox_asprintf(&aside, "%s.%d", fname, i);
        str_ptr fname2(aside);
        // Any status other than "no such file" counts as taken, so an existing file is not
        // overwritten. With "state.0" and "state.1" present, the file becomes "state.2".
        if (file_status(fname2.get()) != FN_NOENT)
            continue;
        log_warn(LD_BUG,
                 "Unable to parse state in \"%s\". Moving it aside to \"%s\".  This could be a "
                 "bug in Mox; please tell the developers.",
                 fname, fname2.get());
        // A failed move ends the search without trying further names. The -1 makes or_state_load
        // give up, so the unreadable file is not replaced by defaults.
        if (state_rename_fn(fname, fname2.get()) < 0) {
            log_warn(LD_BUG,
                     "Weirdly, I couldn't even move the state aside. The OS gave an error of %s",
                     strerror(errno));
            return -1;
        }
        return 0;
    }
    // Reached only when all hundred names, from ".0" to ".99", are taken. The file is then
    // deleted, so that defaults can be written in its place.
    log_warn(LD_BUG,
             "Unable to parse state in \"%s\"; too many saved bad state files to move aside. "
             "Discarding the old state file.",
             fname);
    if (unlink(fname) < 0) {
        log_warn(LD_FS, "Also couldn't discard old state file \"%s\" because unlink() failed: %s",
                 fname, strerror(errno));
    }
    return 0;
}

/* Makes new_state current, then lets the owners of rows read theirs. 0, or -1 when one of them
 * rejected its rows (the record stays installed). */
static int or_state_set(or_state_t *new_state)
{
    // The old record is freed here, so every pointer into it, such as a line found in
    // TransportProxies, is invalid afterwards.
    mox_assert(new_state);
    or_state_free(global_state);
    global_state = new_state;

    int ret = 0;
    // The loop goes on after a rejection, so that one owner with bad rows does not keep the others
    // from getting theirs.
    for (size_t i = 0; i < config_hooks.n_state_owners; ++i) {
        const or_state_owner_t &owner = config_hooks.state_owners[i];
        if (owner.load && owner.load(global_state) < 0)
            ret = -1;
    }
    return ret;
}

// Nothing touches global_state until or_state_set, so each return of -1 before it leaves the
// earlier record in use.
int or_state_load(void)
{
    str_ptr fname(state_fname());
    str_ptr contents;
    struct stat st = {};
    switch (file_status(fname.get())) {
    case FN_FILE: {
        contents.reset(read_file_to_str(fname.get(), 0, &st));
        if (!contents) {
            log_warn(LD_FS, "Unable to read state file \"%s\"", fname.get());
            return -1;
        }
        break;
    }
    // A missing or empty file is the normal first start: contents stays null and defaults are made
    // further down.
    case FN_NOENT:
    case FN_EMPTY:
        break;
    case FN_ERROR:
    case FN_DIR:
    default:
        log_warn(LD_GENERAL, "State file \"%s\" is not a file? Failing.", fname.get());
        return -1;
    }

    or_state_t *new_state = nullptr;
    int bad = 0;
    int from_file = 0;
    if (contents) {
        // With a file size of 500 and a NUL at offset 120, strlen gives 120, the two differ and
        // the text is not parsed at all.
        const char *text = contents.get();
        /* A NUL inside (a block lost in a crash, say) would end the text early and the next
         * save would drop everything behind it: such a file is set aside whole. */
        if (strlen(text) != (size_t)st.st_size) {
            log_warn(LD_GENERAL, "State file \"%s\" contains a NUL byte.", fname.get());
            bad = 1;
        } else {
            switch (or_state_parse(text, &new_state)) {
            case OR_STATE_PARSE_OK:
                from_file = 1;
                break;
            case OR_STATE_PARSE_BAD:
            case OR_STATE_PARSE_SYNTAX:
            default:
                /* A file damaged in a crash must not keep the process from starting: it is set
                 * aside like one that does not assign. */
                bad = 1;
                break;
            }
        }
    } else {
        // The defaults must pass the same checks as a file, because owners may take part in them.
        // A rejection here ends the load with no record installed.
        new_state = or_state_new();
        char *msg = nullptr;
        const int r = or_state_validate(new_state, &msg);
        if (msg) {
            log_warn(LD_GENERAL, "%s", msg);
            mox_free(msg);
        }
        if (r < 0) {
            or_state_free(new_state);
            log_warn(LD_BUG, "Uh oh.  We couldn't even validate our own default state. This is a "
                             "bug in Mox.");
            return -1;
        }
    }

    const time_t now = time(nullptr);
    if (bad) {
        /* Starting over from defaults would overwrite the file at the first save: it must be
         * out of the way first. */
        if (or_state_save_broken(fname.get()) < 0)
            return -1;
        // new_state is still null on this path, as or_state_parse hands out no record on failure.
        // from_file stays 0, so the defaults are written below.
        new_state = or_state_new();
    } else if (from_file) {
        log_info(LD_GENERAL, "Loaded state from \"%s\"", fname.get());
        // A record from the future means the clock went back or was wrong before. The difference
        // passed on is negative: with LastWritten 5000 and now 4000 it is -1000.
        if (new_state->LastWritten > now)
            config_hook_clock_skew_warning((long)(now - new_state->LastWritten), 1, LD_GENERAL,
                                           "local state file", fname.get());
    } else {
        log_info(LD_GENERAL, "Initialized state");
    }

    if (or_state_set(new_state) < 0) {
        /* The record read from the file stays in use; the file is kept for a look. */
        (void)or_state_save_broken(fname.get());
    }

    // Defaults are saved at once. next_write is set to 0 to pass the due check in or_state_save,
    // and the result can be ignored because a failed save schedules its own retry.
    if (!from_file) {
        global_state->next_write = 0;
        (void)or_state_save(now);
    }
    return 0;
}

/* ---- Transport rows ---- */

/* The first TransportProxy line for transport; a malformed line ends the search. Borrowed;
 * points into the record. */
static config_line_t *get_transport_in_state_by_name(const char *transport)
{
    // Unlike get_or_state this accepts a missing record, so a bind address can be asked for before
    // a state is loaded.
    if (!global_state)
        return nullptr;
    for (config_line_t *line = global_state->TransportProxies; line; line = line->next) {
        strings_ptr items = split_blanks(line->value);
        if (smartlist_len(items.get()) != 2)
            return nullptr;
        if (!strcmp(smartlist_get_as<const char>(items.get(), 0), transport))
            return line;
    }
    return nullptr;
}

/* The "address:port" part of a TransportProxy value for transport, or null. Borrowed; points
 * into line. */
static const char *get_transport_bindaddr(const char *line, const char *transport)
{
    const size_t n = strlen(transport);
    if (strlen(line) < n + 2)
        return nullptr;
    // The test for a space after the name keeps "foo" from matching a line for "foobar". A tab
    // there also gives null, although split_blanks would accept it.
    if (strcmpstart(line, transport) || line[n] != ' ')
        return nullptr;
    return line + n + 1;
}

char *get_stored_bindaddr_for_server_transport(const char *transport)
{
    mox_assert(transport);
    // A configured address wins over the remembered one, and its string is passed on to the caller
    // as it is.
    char *bindaddr = get_transport_bindaddr_from_config(transport);
    if (bindaddr)
        return bindaddr;
    const config_line_t *line = get_transport_in_state_by_name(transport);
    if (line) {
        const char *stored = get_transport_bindaddr(line->value, transport);
        if (stored)
            return mox_strdup(stored);
    }
    // Port 0 leaves the choice of a free port to the operating system; register_server_proxy later
    // stores the one that was really taken.
    mox_asprintf(&bindaddr, "%s:%s", "0.0.0.0", "0");
    return bindaddr;
}

void save_transport_to_state(const char *transport, const mox_addr_t *addr, uint16_t port)
{
    mox_assert(transport);
    mox_assert(addr);
    or_state_t *state = get_or_state();
    // fmt_addrport returns a shared static buffer, so the text is copied before other calls can
    // overwrite it.
    str_ptr addrport(mox_strdup(fmt_addrport(addr, port)));

    config_line_t *line = get_transport_in_state_by_name(transport);
    if (line) {
        // prev points into line->value and must not be used once that string is replaced below. A
        // null prev counts as a change, so the line is rewritten in the usual form.
        const char *prev = get_transport_bindaddr(line->value, transport);
        if (prev && !strcmp(prev, addrport.get())) {
            log_info(LD_CONFIG, "Transport seems to have spawned on its usual address:port.");
            return;
        }
        log_info(LD_CONFIG, "Transport seems to have spawned on different address:port. Let's "
                            "update the state file with the new address:port");
        char *value = nullptr;
        mox_asprintf(&value, "%s %s", transport, addrport.get());
        mox_free(line->value);
        line->value = value;
    } else {
        log_info(LD_CONFIG,
                 "It's the first time we see this transport. Let's save its address:port");
        char *value = nullptr;
        mox_asprintf(&value, "%s %s", transport, addrport.get());
        config_line_append(&state->TransportProxies, "TransportProxy", value);
        mox_free(value);
    }
    // With AvoidDiskWrites the new line stays in memory and reaches the file with whichever save
    // comes next; otherwise a save becomes due immediately.
    if (!get_options()->AvoidDiskWrites)
        or_state_mark_dirty(state, 0);
}
