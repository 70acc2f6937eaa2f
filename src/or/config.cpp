/* The command line, the informational switches and the installation of the options record. */
#include "or/config.h"
#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compress.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/confparse.h"
#include "or/mox_main.h"
#include "or/control.h"
#include "or/or.h"
#include "or/scheduler.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The installed record, owned here; null until the first set_options and again after
// config_free_all.
static or_options_t *global_options = nullptr;
// Owned; replaced in options_init_from_string after the new options are installed, and compared
// against by options_dump.
static or_options_t *global_default_options = nullptr;
// Ordinary options of the command line, kept after start-up because options_init_from_string
// assigns them anew at each call.
static config_line_t *global_cmdline_options = nullptr;
static config_line_t *global_cmdline_only_options = nullptr;
static int have_parsed_cmdline = 0;
// Stays set through config_free_all, so the event base is set up at most once in a process.
static int libevent_initialized = 0;

/* The switches that only the command line knows; takes_argument: 0 no, 1 yes, 2 optional. */
static const struct {
    // Compared with the whole argument, dashes included, so "--version" matches and "-version"
    // does not.
    const char *name;
    int takes_argument;
} CMDLINE_ONLY_OPTIONS[] = {
    {"-f", 1},
    {"--allow-missing-zovor", 0},
    {"--defaults-zovor", 1},
    {"--hash-password", 1},
    {"--dump-config", 2},
    {"--list-fingerprint", 0},
    {"--keygen", 0},
    {"--newpass", 0},
    {"--no-passphrase", 0},
    {"--passphrase-fd", 1},
    {"--verify-config", 0},
    {"--ignore-missing-zovor", 0},
    {"--quiet", 0},
    {"--hush", 0},
    {"--version", 0},
    {"--library-versions", 0},
    {"-h", 0},
    {"--help", 0},
    {"--list-moxrc-options", 0},
    {"--nt-service", 0},
    {"-nt-service", 0},
    {"--master-key", 1},
};

/* interim: the options that can be set until the option table lands; every other key is refused
 * as unknown. */
static const struct {
    const char *name;
    // The member owns a heap string or is null, since or_options_free frees it. One row makes an
    // option known to assignment, dump, listing and freeing.
    char *or_options_t::*member;
} interim_string_options[] = {
    {"DataDirectory", &or_options_t::DataDirectory},
};

/* ---- Accessors ---- */

const or_options_t *get_options(void)
{
    mox_assert(global_options);
    return global_options;
}

or_options_t *get_options_mutable(void)
{
    mox_assert(global_options);
    return global_options;
}

const char *get_short_version(void)
{
    return MOX_VERSION;
}

const char *get_version(void)
{
    return MOX_VERSION;
}

int get_num_cpus(const or_options_t *options)
{
    if (options->NumCPUs == 0) {
        int n = compute_num_cpus();
        return n > 0 ? n : 1;
    }
    return options->NumCPUs;
}

const char *get_conf_root(void)
{
    // Computed once: later changes of the environment have no effect, and the returned pointer
    // stays good because the string is not changed again.
    static std::string root;
    if (!root.empty())
        return root.c_str();
    const char *xdg = getenv("XDG_DATA_HOME");
    const char *home = getenv("HOME");
    /* A relative XDG_DATA_HOME is to be ignored, as the base-directory rules say. */
    if (xdg && xdg[0] == '/') {
        // XDG_DATA_HOME=/data gives /data/mox; without it HOME=/home/u gives
        // /home/u/.local/share/mox.
        root = std::string(xdg) + "/mox";
    } else if (home && home[0] == '/') {
        root = std::string(home) + "/.local/share/mox";
    } else {
        // With a null buffer getcwd allocates the result, which is why it is freed here. It can
        // fail too, and then "." is used.
        char *cwd = getcwd(nullptr, 0);
        root = cwd ? cwd : ".";
        free(cwd);
        log_warn(LD_CONFIG,
                 "I couldn't find your application data folder: is HOME set? Defaulting to "
                 "\"%s\"",
                 root.c_str());
    }
    return root.c_str();
}

char *options_get_datadir_fname2_suffix(const or_options_t *options, const char *sub1,
                                        const char *sub2, const char *suffix)
{
    mox_assert(options);
    mox_assert(options->DataDirectory);
    // sub2 is a name inside sub1, so it cannot stand alone. With DataDirectory /d, sub1 "keys",
    // sub2 "a" and suffix ".tmp" the result is /d/keys/a.tmp, which the caller frees.
    mox_assert(sub1 || !sub2);
    std::string name = options->DataDirectory;
    if (sub1)
        name += std::string("/") + sub1;
    if (sub2)
        name += std::string("/") + sub2;
    if (suffix)
        name += suffix;
    return mox_strdup(name.c_str());
}

/* ---- Records ---- */

/* interim: gives defaults only to the members that start-up reads. */
or_options_t *options_new(void)
{
    // Zeroed memory leaves the string members null, so a record can be freed at whatever stage its
    // filling stopped.
    auto *options = static_cast<or_options_t *>(mox_malloc_zero(sizeof(or_options_t)));
    options->magic_ = OR_OPTIONS_MAGIC;
    options->command = CMD_RUN_MOX;
    options->DisableIOCP = 1;
    options->TokenBucketRefillInterval = 100;
    return options;
}

/* interim: frees only what the interim loading can set. */
void or_options_free(or_options_t *options)
{
    if (!options)
        return;
    mox_assert(options->magic_ == OR_OPTIONS_MAGIC);
    for (const auto &v : interim_string_options)
        mox_free(options->*(v.member));
    mox_free(options->command_arg);
    mox_free(options->master_key_fname);
    // Overwritten so that a stale pointer to this record is likely to fail the magic check above.
    options->magic_ = 0xDEADBEEF;
    mox_free_(options);
}

/* interim: dumps only the options the interim loading knows. */
char *options_dump(const or_options_t *options, int how_to_dump)
{
    // 1 leaves out values equal to the installed defaults; 2 and 3 give each value that is set. A
    // number out of range gives null, while nothing to print gives an empty string.
    if (how_to_dump < 1 || how_to_dump > 3) {
        log_warn(LD_BUG, "Bogus value for how_to_dump==%d", how_to_dump);
        return nullptr;
    }
    std::string out;
    for (const auto &v : interim_string_options) {
        const char *val = options->*(v.member);
        const char *def = nullptr;
        if (how_to_dump == 1 && global_default_options)
            def = global_default_options->*(v.member);
        if (!val)
            continue;
        if (how_to_dump != 3 && def && !strcmp(def, val))
            continue;
        out += std::string(v.name) + " " + val + "\n";
    }
    return mox_strdup(out.c_str());
}

/* ---- The command line ---- */

/* interim: keys of ordinary options are kept as written; abbreviations are not expanded until
 * the option table lands. */
int config_parse_commandline(int argc, char **argv, int ignore_errors, config_line_t **result,
                             config_line_t **cmdline_result)
{
    // The double pointers name the empty slot at each list's end, so lines are appended in
    // command-line order, which matters where a later line overrides an earlier one.
    config_line_t *front = nullptr, **new_ptr = &front;
    config_line_t *front_cmdline = nullptr, **new_cmdline_ptr = &front_cmdline;
    *result = nullptr;
    *cmdline_result = nullptr;

    int i = 1;
    while (i < argc) {
        int command = CONFIG_LINE_NORMAL;
        int want_arg = 1;
        int is_cmdline = 0;
        for (const auto &opt : CMDLINE_ONLY_OPTIONS) {
            if (!strcmp(argv[i], opt.name)) {
                is_cmdline = 1;
                want_arg = opt.takes_argument;
                break;
            }
        }

        const char *s = argv[i];
        /* Each keyword may be written with one or two leading dashes. */
        if (*s == '-')
            s++;
        if (*s == '-')
            s++;
        if (*s == '+') {
            s++;
            command = CONFIG_LINE_APPEND;
        } else if (*s == '/') {
            s++;
            command = CONFIG_LINE_CLEAR;
            // Clearing needs no value: "/DataDirectory" takes one word, "DataDirectory /x" takes
            // two.
            want_arg = 0;
        }

        const int is_last = (i == argc - 1);
        const char *arg;
        if (want_arg == 1 && is_last) {
            if (ignore_errors) {
                arg = "";
            } else {
                log_warn(LD_CONFIG, "Command-line option '%s' with no value. Failing.", argv[i]);
                config_free_lines(front);
                config_free_lines(front_cmdline);
                return -1;
            }
        } else if (want_arg == 2 && is_last) {
            // An optional value is absent only at the end of the line; elsewhere the next word is
            // taken, so "--dump-config --quiet" has the value "--quiet".
            arg = "";
        } else {
            arg = want_arg ? argv[i + 1] : "";
        }

        auto *line = static_cast<config_line_t *>(mox_malloc_zero(sizeof(config_line_t)));
        // Switches keep their dashes, since they are looked up later in the form "--keygen"; an
        // ordinary "--DataDirectory" becomes "DataDirectory".
        line->key = mox_strdup(is_cmdline ? argv[i] : s);
        line->value = mox_strdup(arg);
        line->command = (unsigned)command;
        line->next = nullptr;
        log_debug(LD_CONFIG, "command line: parsed keyword '%s', value '%s'", line->key,
                  line->value);

        if (is_cmdline) {
            *new_cmdline_ptr = line;
            new_cmdline_ptr = &line->next;
        } else {
            *new_ptr = line;
            new_ptr = &line->next;
        }
        // For a last word without its value this steps one past argc, which the loop's < still
        // catches.
        i += want_arg ? 2 : 1;
    }
    *cmdline_result = front_cmdline;
    *result = front;
    return 0;
}

static const config_line_t *find_cmdline_key(const config_line_t *lines, const char *key)
{
    // The first match wins, so of a repeated --master-key the earlier value is used.
    for (const config_line_t *l = lines; l; l = l->next)
        if (!strcmp(l->key, key))
            return l;
    return nullptr;
}

static void print_usage(void)
{
    printf("Mox: the daemon of an onion-routing anonymity network.\n"
           "\n"
           "mox -f <moxrc> [args]\n"
           "See man page for options, or the documentation that came with this release.\n");
}

/* interim: lists only the options the interim loading knows. */
static void list_moxrc_options(void)
{
    for (const auto &v : interim_string_options)
        printf("%s\n", v.name);
}

static void print_library_versions(void)
{
    printf("Mox version %s. \n", get_version());
    printf("Library versions\tCompiled\t\tRuntime\n");
    printf("Libevent\t\t%-15s\t\t%s\n", mox_libevent_get_header_version_str(),
           mox_libevent_get_version_str());
    printf("OpenSSL \t\t%-15s\t\t%s\n", crypto_openssl_get_header_version_str(),
           crypto_openssl_get_version_str());
    printf("Zlib    \t\t%-15s\t\t%s\n", mox_zlib_get_header_version_str(),
           mox_zlib_get_version_str());
}

/* Misused key-generation switches end the process: the keys would be made other than asked. */
[[noreturn]] static void keygen_switch_misused(const char *msg)
{
    log_err(LD_CONFIG, "%s", msg);
    exit(1);
}

/* Writes the key-generation settings of the command line into the installed record. */
static void apply_keygen_switches(const config_line_t *cmdline_only)
{
    const config_line_t *keygen = find_cmdline_key(cmdline_only, "--keygen");
    const config_line_t *newpass = find_cmdline_key(cmdline_only, "--newpass");
    const config_line_t *no_pass = find_cmdline_key(cmdline_only, "--no-passphrase");
    const config_line_t *pass_fd = find_cmdline_key(cmdline_only, "--passphrase-fd");
    const config_line_t *master = find_cmdline_key(cmdline_only, "--master-key");
    // Aborts if no record is installed, so this must follow a successful options_init_from_string.
    or_options_t *options = get_options_mutable();

    // --no-passphrase may be joined with --newpass: the change of passphrase is then requested
    // with the passphrase forced off.
    if (no_pass) {
        if (!keygen)
            keygen_switch_misused("--no-passphrase specified without --keygen!");
        options->keygen_force_passphrase = FORCE_PASSPHRASE_OFF;
        if (newpass)
            options->change_key_passphrase = 1;
    } else if (newpass) {
        if (!keygen)
            keygen_switch_misused("--newpass specified without --keygen!");
        options->change_key_passphrase = 1;
    }

    if (pass_fd) {
        if (no_pass)
            keygen_switch_misused("--no-passphrase specified with --passphrase-fd!");
        if (!keygen)
            keygen_switch_misused("--passphrase-fd specified without --keygen!");
        int ok = 0;
        // The range keeps the later cast to int from losing bits.
        long fd = mox_parse_long(pass_fd->value, 10, 0, INT_MAX, &ok, nullptr);
        if (!ok) {
            log_err(LD_CONFIG, "Invalid --passphrase-fd value %s", escaped(pass_fd->value));
            exit(1);
        }
        options->keygen_passphrase_fd = (int)fd;
        options->use_keygen_passphrase_fd = 1;
        options->keygen_force_passphrase = FORCE_PASSPHRASE_ON;
        // --keygen is already known to be present here, so --master-key needs no check of its own.
        if (master) {
            mox_free(options->master_key_fname);
            options->master_key_fname = mox_strdup(master->value);
        }
    } else if (master) {
        if (!keygen)
            keygen_switch_misused("--master-key without --keygen!");
        mox_free(options->master_key_fname);
        options->master_key_fname = mox_strdup(master->value);
    }
}

/* interim: reads neither the defaults file nor the configuration file (-f, --defaults-zovor and
 * the missing-file switches change nothing yet); only the command line's options apply. */
int options_init_from_zovor(int argc, char **argv)
{
    // Parsed once: later calls reuse the kept lines and ignore their argc and argv. A failed parse
    // leaves the flag at 0, so the next call tries again.
    if (!have_parsed_cmdline) {
        if (config_parse_commandline(argc, argv, 0, &global_cmdline_options,
                                     &global_cmdline_only_options) < 0)
            return -1;
        have_parsed_cmdline = 1;
    }
    const config_line_t *cmdline_only = global_cmdline_only_options;

    // The informational switches end the process before a record is installed, so they neither
    // create the data directory nor take its lock.
    if (find_cmdline_key(cmdline_only, "-h") || find_cmdline_key(cmdline_only, "--help")) {
        print_usage();
        exit(0);
    }
    if (find_cmdline_key(cmdline_only, "--list-moxrc-options")) {
        list_moxrc_options();
        exit(0);
    }
    if (find_cmdline_key(cmdline_only, "--version")) {
        printf("Mox version %s.\n", get_version());
        exit(0);
    }
    if (find_cmdline_key(cmdline_only, "--library-versions")) {
        print_library_versions();
        exit(0);
    }

    mox_cmd_t command = CMD_RUN_MOX;
    const char *command_arg = nullptr;
    // Where several of these switches are given the last decides: "--keygen --verify-config" runs
    // CMD_VERIFY_CONFIG.
    for (const config_line_t *l = cmdline_only; l; l = l->next) {
        if (!strcmp(l->key, "--keygen")) {
            command = CMD_KEYGEN;
        } else if (!strcmp(l->key, "--list-fingerprint")) {
            command = CMD_LIST_FINGERPRINT;
        } else if (!strcmp(l->key, "--hash-password")) {
            command = CMD_HASH_PASSWORD;
            command_arg = l->value;
        } else if (!strcmp(l->key, "--dump-config")) {
            command = CMD_DUMP_CONFIG;
            command_arg = l->value;
        } else if (!strcmp(l->key, "--verify-config")) {
            command = CMD_VERIFY_CONFIG;
        }
    }

    char *errmsg = nullptr;
    setopt_err_t r = options_init_from_string("", "", command, command_arg, &errmsg);
    if (r != SETOPT_OK) {
        if (errmsg)
            log_warn(LD_CONFIG, "%s", errmsg);
        mox_free(errmsg);
        return -1;
    }
    // The switches write into the installed record, so they come after the installation. A record
    // installed later by options_init_from_string alone does not carry them over.
    apply_keygen_switches(cmdline_only);
    return 0;
}

/* interim: assigns a command-line line to the few known options. 0, or -1 with *msg set. */
static int interim_assign(or_options_t *options, const config_line_t *line, char **msg)
{
    for (const auto &v : interim_string_options) {
        // Names match without regard to case, so "datadirectory" works as well.
        if (strcasecmp(line->key, v.name))
            continue;
        // The old value is freed before the new one is stored, so of repeated lines the last
        // holds. A clear leaves null, which interim_validate then replaces with the default.
        mox_free(options->*(v.member));
        if (line->command != CONFIG_LINE_CLEAR)
            options->*(v.member) = mox_strdup(line->value);
        return 0;
    }
    std::string m = std::string("Unknown option '") + line->key + "'.  Failing.";
    *msg = mox_strdup(m.c_str());
    return -1;
}

/* interim: fills only the default DataDirectory. */
static int interim_validate(or_options_t *options, char **msg)
{
    // From here on DataDirectory is not null, which the directory check and the file-name builder
    // rely on.
    if (!options->DataDirectory)
        options->DataDirectory = mox_strdup(get_conf_root());
    if (strlen(options->DataDirectory) > 384) {
        log_warn(LD_CONFIG, "DataDirectory is too long.");
        *msg = mox_strdup("Invalid DataDirectory");
        return -1;
    }
    return 0;
}

/* interim: ignores both texts; only the command line's options are assigned. */
setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf, int command,
                                      const char *command_arg, char **msg)
{
    (void)cf_defaults;
    (void)cf;
    mox_assert(msg);
    *msg = nullptr;
    // Both records are built aside, so a bad option leaves the installed ones as they were.
    or_options_t *newoptions = options_new();
    or_options_t *newdefaults = options_new();
    newoptions->command = (mox_cmd_t)command;
    newoptions->command_arg = command_arg ? mox_strdup(command_arg) : nullptr;

    char *errmsg = nullptr;
    setopt_err_t err = SETOPT_OK;
    // Stops at the first bad line, so errmsg is set at most once and no earlier text is lost.
    for (const config_line_t *l = global_cmdline_options; l && err == SETOPT_OK; l = l->next)
        if (interim_assign(newoptions, l, &errmsg) < 0)
            err = SETOPT_ERR_PARSE;
    if (err == SETOPT_OK && interim_validate(newoptions, &errmsg) < 0)
        err = SETOPT_ERR_PARSE;
    // On success the installed record takes over newoptions; on failure it is still ours and is
    // freed below.
    if (err == SETOPT_OK && set_options(newoptions, &errmsg) < 0)
        err = SETOPT_ERR_SETTING;

    if (err != SETOPT_OK) {
        std::string m = "Failed to parse/validate config";
        if (errmsg)
            m += std::string(": ") + errmsg;
        *msg = mox_strdup(m.c_str());
        mox_free(errmsg);
        or_options_free(newoptions);
        or_options_free(newdefaults);
        return err;
    }
    // Done last, so that a failed load leaves the former defaults beside the former options.
    or_options_free(global_default_options);
    global_default_options = newdefaults;
    return SETOPT_OK;
}

/* ---- Installing ---- */

/* interim: stands for the files module's private-directory check until it lands: creates the
 * directory (and missing parents) with mode 0700 when asked, refuses one that is not a directory
 * or not ours, and takes group and other access away. */
static int interim_check_private_dir(const char *dirname, int create)
{
    struct stat st;
    if (stat(dirname, &st) < 0) {
        if (errno != ENOENT)
            return -1;
        // A missing directory is no error for commands that do not create it.
        if (!create)
            return 0;
        std::string path = dirname;
        // Starts at 1 to skip a leading slash and makes one directory per further slash and one at
        // the end: /a/b gives /a, then /a/b. Existing parents are passed over by EEXIST.
        for (size_t pos = 1; pos <= path.size(); ++pos) {
            if (pos != path.size() && path[pos] != '/')
                continue;
            std::string prefix = path.substr(0, pos);
            if (mkdir(prefix.c_str(), 0700) < 0 && errno != EEXIST)
                return -1;
        }
        // Read again because the first call filled in nothing, and the checks below need the type,
        // owner and mode of the directory now there.
        if (stat(dirname, &st) < 0)
            return -1;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -1;
    // A mode of 0755 shares 0055 with 0077 and becomes 0700; 0700 and 0500 are left alone.
    if ((st.st_mode & 0077) && chmod(dirname, st.st_mode & 0700) < 0)
        return -1;
    return 0;
}

/* interim: sets up the event base once and checks the data directory; no listeners, logs or
 * other reversible steps yet. */
static int options_act_reversible(const or_options_t *old_options, char **msg)
{
    (void)old_options;
    // set_options has already put the new record in place, so this is the new one.
    const or_options_t *options = get_options();
    const int running = options->command == CMD_RUN_MOX;

    // Other commands do without an event base. For the daemon, a later change of these settings
    // does not reach the base already made.
    if (running && !libevent_initialized) {
        configure_libevent_logging();
        suppress_libevent_log_msg("Function not implemented");
        mox_check_libevent_header_compatibility();
        mox_libevent_cfg cfg;
        cfg.disable_iocp = options->DisableIOCP;
        cfg.num_cpus = get_num_cpus(options);
        cfg.msec_per_tick = options->TokenBucketRefillInterval;
        mox_libevent_initialize(&cfg);
        suppress_libevent_log_msg(nullptr);
        libevent_initialized = 1;
        control_initialize_event_queue();
        scheduler_init();
    }

    // The daemon creates a missing directory; the other commands accept its absence.
    if (interim_check_private_dir(options->DataDirectory, running) < 0) {
        std::string m = std::string("Couldn't access/create private data directory \"") +
                        options->DataDirectory + "\"";
        *msg = mox_strdup(m.c_str());
        return -1;
    }
    return 0;
}

/* interim: takes the data directory's lock when running; nothing else is configured yet. */
static int options_act(const or_options_t *old_options)
{
    (void)old_options;
    const or_options_t *options = get_options();
    // A lock already held is kept when options are installed again, so it is not requested twice.
    if (options->command == CMD_RUN_MOX && !have_lockfile()) {
        if (try_locking(options, 1) < 0)
            return -1;
    }
    return 0;
}

int set_options(or_options_t *new_val, char **msg)
{
    or_options_t *old_options = global_options;
    // Installed before it is acted on, because the steps below read it through get_options.
    global_options = new_val;
    if (options_act_reversible(old_options, msg) < 0) {
        mox_assert(*msg);
        // The old record is back in force and the caller still owns new_val.
        global_options = old_options;
        return -1;
    }
    // These steps are not undone on failure, so putting the old record back would not restore the
    // former state; the process ends instead.
    if (options_act(old_options) < 0) {
        log_err(LD_BUG, "Acting on config options left us in a broken state. Dying.");
        exit(1);
    }
    // Freed only now, since it had to serve as the way back. Pointers taken from get_options
    // before this call are no longer valid.
    or_options_free(old_options);
    return 0;
}

void config_free_all(void)
{
    // Each pointer is set to null after its free, so another call or a later set_options does not
    // free the same memory again.
    or_options_free(global_options);
    global_options = nullptr;
    or_options_free(global_default_options);
    global_default_options = nullptr;
    config_free_lines(global_cmdline_options);
    global_cmdline_options = nullptr;
    config_free_lines(global_cmdline_only_options);
    global_cmdline_only_options = nullptr;
    // Lets a later options_init_from_zovor parse a command line anew.
    have_parsed_cmdline = 0;
}
