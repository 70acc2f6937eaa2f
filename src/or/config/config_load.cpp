/* The command line and loading the configuration files. */
#define CONFIG_PRIVATE
#define CONFIG_LOAD_PRIVATE
#include "or/config/config_load.h"
#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compress.h"
#include "common/crypto/crypto.h"
#include "common/files.h"
#include "common/log.h"
#include "common/util.h"
#include "common/util_string.h"
#include "or/config/config.h"
#include "or/config/config_act.h"
#include "or/config/config_checks.h"
#include "or/config/config_validate.h"
#include "or/config/confparse.h"
#include "or/or.h"
#include "or/config/or_options_st.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

/* ---- State ---- */

int quiet_level = 0;

// Kept for the life of the configuration: build_options_from_texts assigns these lines again at
// every load, so the command line still overrides the files after a reload.
static config_line_t *global_cmdline_options = nullptr;
// The switches of CMDLINE_ONLY_OPTIONS, stored with their dashes. They never go through the option
// engine and are looked up by key instead.
static config_line_t *global_cmdline_only_options = nullptr;
// Set only after a successful parse, so a failed one leaves the lists to be built by the next
// call.
static int have_parsed_cmdline = 0;
/* Absolute names of the files in use, or null. */
static char *zovor_fname = nullptr;
static char *zovor_defaults_fname = nullptr;
/* What "-f -" read: standard input can be read only once, and a reload must not lose it. */
static char *zovor_stdin_text = nullptr;

/* The switches that only the command line knows; takes_argument: 0 no, 1 yes, 2 optional. */
static const struct {
    // Compared with the argument exactly as typed, dashes and case included: "-verify-config" does
    // not match "--verify-config" and is handled as an ordinary option.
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

/* ---- File names ---- */

const char *get_default_conf_file(int defaults_file)
{
    // Static, so that the pointer returned below outlives the call. Each name is built once; a
    // later change of the configuration root is not followed.
    static std::string main_name, defaults_name;
    std::string &name = defaults_file ? defaults_name : main_name;
    if (name.empty())
        name = std::string(get_conf_root()) + (defaults_file ? "/zovor-defaults" : "/zovor");
    return name.c_str();
}

const char *get_zovor_fname(int defaults_fname)
{
    // Falls back to the default name when no file is remembered, so the result is never null but
    // may name a file that does not exist.
    const char *fname = defaults_fname ? zovor_defaults_fname : zovor_fname;
    return fname ? fname : get_default_conf_file(defaults_fname);
}

/* ---- The command line ---- */

/* Options whose values are secrets: the debug line of the command line leaves them out. */
static int cmdline_value_is_secret(const char *key)
{
    // Only the names listed here are scrubbed. The caller passes the key after abbreviations were
    // expanded, so full names belong in the list.
    static const char *const secret_keys[] = {
        "--hash-password",        "BridgePassword",          "Socks5ProxyPassword",
        "HTTPProxyAuthenticator", "HTTPSProxyAuthenticator",
    };
    for (const char *k : secret_keys)
        if (!strcasecmp(key, k))
            return 1;
    return 0;
}

// Splits argv into two lists in the order given: ordinary options in *result, command-line-only
// switches in *cmdline_result. The caller frees both; on failure both stay null. For "mox -f a
// --SocksPort 9050" the index goes 1, 3, 5: the pair -f/a lands in the second list and
// SocksPort/9050 in the first.
int config_parse_commandline(int argc, char **argv, int ignore_errors, config_line_t **result,
                             config_line_t **cmdline_result)
{
    // new_ptr points at the link to fill next, which appends without walking the list and keeps
    // the order of the arguments.
    config_line_t *front = nullptr, **new_ptr = &front;
    config_line_t *front_cmdline = nullptr, **new_cmdline_ptr = &front_cmdline;
    *result = nullptr;
    *cmdline_result = nullptr;

    int i = 1;
    while (i < argc) {
        unsigned command = CONFIG_LINE_NORMAL;
        // An ordinary option takes exactly one value unless the "/" prefix below says otherwise; a
        // switch from the table replaces this with its own rule.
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
        /* Each keyword may be written with one or two leading dashes, or none. */
        if (*s == '-')
            s++;
        if (*s == '-')
            s++;
        // The prefix is looked for after the dashes, so "--+Log x" and "+Log x" both append.
        // "/Log" clears the option and takes no value, so the argument after it is read as a new
        // keyword.
        if (*s == '+') {
            s++;
            command = CONFIG_LINE_APPEND;
        } else if (*s == '/') {
            s++;
            command = CONFIG_LINE_CLEAR;
            want_arg = 0;
        }

        const int is_last = (i == argc - 1);
        const char *arg;
        // Only the end of argv counts as a missing value. Otherwise the next argument is taken
        // whatever it looks like, so in "-f --quiet" the file name is "--quiet".
        if (want_arg == 1 && is_last) {
            if (ignore_errors) {
                arg = "";
            } else {
                log_warn(LD_CONFIG, "Command-line option '%s' with no value. Failing.", argv[i]);
                // Neither list has been handed out yet, so both are released here.
                config_free_lines(front);
                config_free_lines(front_cmdline);
                return -1;
            }
        } else if (want_arg == 2 && is_last) {
            // An optional value can be left out only in the last position, where it becomes "".
            arg = "";
        } else {
            arg = want_arg ? argv[i + 1] : "";
        }

        auto *line = static_cast<config_line_t *>(mox_malloc_zero(sizeof(config_line_t)));
        // A switch keeps its spelling, since later lookups search for keys such as "--keygen"; an
        // option is stored under its expanded name without dashes or prefix.
        line->key =
            mox_strdup(is_cmdline ? argv[i] : config_expand_abbrev(&options_format, s, 1, 1));
        // Copied because arg may point into argv or at a literal, while config_free_lines frees
        // the value.
        line->value = mox_strdup(arg);
        line->command = command;
        line->next = nullptr;
        log_debug(LD_CONFIG, "command line: parsed keyword '%s', value '%s'", line->key,
                  cmdline_value_is_secret(line->key) ? "[scrubbed]" : line->value);

        if (is_cmdline) {
            *new_cmdline_ptr = line;
            new_cmdline_ptr = &line->next;
        } else {
            *new_ptr = line;
            new_ptr = &line->next;
        }
        // After a last keyword whose value was filled in as "", this steps one past argc (argc 4,
        // i 3 gives 5), which still ends the loop.
        i += want_arg ? 2 : 1;
    }
    *cmdline_result = front_cmdline;
    *result = front;
    return 0;
}

static const config_line_t *find_cmdline_key(const config_line_t *lines, const char *key)
{
    return config_line_find(lines, key);
}

/* The last line for key: a repeated file switch replaces the earlier one. */
static const config_line_t *find_last_cmdline_key(const config_line_t *lines, const char *key)
{
    // Walks the whole list without stopping at a match: "-f a -f b" gives b, the same choice that
    // find_zovor_filename makes.
    const config_line_t *found = nullptr;
    for (const config_line_t *l = lines; l; l = l->next)
        if (!strcmp(l->key, key))
            found = l;
    return found;
}

static void print_usage(void)
{
    printf("Mox: the daemon of an onion-routing anonymity network.\n"
           "\n"
           "mox -f <moxrc> [args]\n"
           "--list-moxrc-options lists every option; the README describes the common ones.\n"
           "\n"
           "--hash-password PW prints the hashed form of PW for HashedControlPassword; give \"-\"\n"
           "as PW to read it from standard input, so that it does not show in the process list.\n"
           "--service install|remove|start|stop manages the Mox service; with install,\n"
           "--options ARGS gives its arguments, --user NAME its account and --password PW\n"
           "that account's password (\"-\" reads it from standard input).\n");
}

static void list_moxrc_options(void)
{
    for (const config_var_t *var = options_format.vars; var->name; ++var) {
        // Obsolete names and the virtual names that stand for a group of line lists are left out
        // of the listing.
        if (var->type == CONFIG_TYPE_OBSOLETE || var->type == CONFIG_TYPE_LINELIST_V)
            continue;
        printf("%s\n", var->name);
    }
}

static void print_library_versions(void)
{
    // The compiled column comes from the headers used for the build, the runtime column from the
    // library in use; the two can differ with shared libraries.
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
    // This must be the record that is already installed, so the function runs after
    // options_init_from_string; a record installed later would not have these settings unless they
    // were copied, as options_trial_assign does.
    or_options_t *options = get_options_mutable();

    // --no-passphrase is handled first and may be combined with --newpass: the change flag is then
    // set as well, with the passphrase forced off.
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
        // A descriptor to read a passphrase from contradicts having none, so the pair ends the
        // process rather than letting one switch win.
        if (no_pass)
            keygen_switch_misused("--no-passphrase specified with --passphrase-fd!");
        if (!keygen)
            keygen_switch_misused("--passphrase-fd specified without --keygen!");
        int ok = 0;
        // The bounds 0 and INT_MAX reject negative descriptors and make the cast to int below
        // lossless.
        long fd = mox_parse_long(pass_fd->value, 10, 0, INT_MAX, &ok, nullptr);
        if (!ok) {
            log_err(LD_CONFIG, "Invalid --passphrase-fd value %s", escaped(pass_fd->value));
            exit(1);
        }
        options->keygen_passphrase_fd = (int)fd;
        options->use_keygen_passphrase_fd = 1;
        // Naming a descriptor means that a passphrase is wanted, so it is forced on without a
        // further switch.
        options->keygen_force_passphrase = FORCE_PASSPHRASE_ON;
        if (master) {
            mox_free(options->master_key_fname);
            options->master_key_fname = mox_strdup(master->value);
        }
    } else if (master) {
        // The branch above has already insisted on --keygen; without --passphrase-fd that check
        // has to be made here.
        if (!keygen)
            keygen_switch_misused("--master-key without --keygen!");
        mox_free(options->master_key_fname);
        options->master_key_fname = mox_strdup(master->value);
    }
}

/* ---- Reading the files ---- */

/* The file named by the command line (the last -f or --defaults-zovor), absolute, or the default
 * file. *using_default_fname and *ignore_missing say whether a missing file is acceptable. Caller
 * frees. */
static char *find_zovor_filename(const config_line_t *cmdline_only, int defaults_file,
                                 int *using_default_fname, int *ignore_missing)
{
    const char *fname_opt = defaults_file ? "--defaults-zovor" : "-f";
    // Only the main file has a switch to excuse its absence; a missing defaults file is acceptable
    // in any case.
    const char *ignore_opt = defaults_file ? nullptr : "--ignore-missing-zovor";
    char *fname = nullptr;
    *using_default_fname = 1;
    *ignore_missing = defaults_file ? 1 : 0;
    for (const config_line_t *l = cmdline_only; l; l = l->next) {
        if (!strcmp(l->key, fname_opt)) {
            // The last name wins, and each one it replaces is freed after a warning.
            if (fname) {
                log_warn(LD_CONFIG, "Duplicate %s options on command line.", l->key);
                mox_free(fname);
            }
            char *expanded = expand_filename(l->value);
            fname = make_path_absolute(expanded);
            mox_free(expanded);
            *using_default_fname = 0;
        } else if (ignore_opt && !strcmp(l->key, ignore_opt)) {
            *ignore_missing = 1;
        }
    }
    // Reached with fname still null, because a name found above also cleared this flag.
    if (*using_default_fname)
        fname = mox_strdup(get_default_conf_file(defaults_file));
    return fname;
}

// Returns the text of the main or the defaults file for the caller to free: "" when the file is
// absent and may be, null after a warning otherwise. The name is worked out from the command line
// on the first load and remembered, so a reload reads the same file without searching again.
char *load_zovor_from_disk(const config_line_t *cmdline_only, int defaults_file)
{
    char **fname_var = defaults_file ? &zovor_defaults_fname : &zovor_fname;
    /* A file remembered from an earlier load may have gone away: that is no error. */
    int missing_ok = 1;
    if (!*fname_var) {
        int using_default = 1, ignore_missing = 0;
        *fname_var =
            find_zovor_filename(cmdline_only, defaults_file, &using_default, &ignore_missing);
        // A main file named with -f must exist unless --ignore-missing-zovor is given; the default
        // file may be absent.
        missing_ok = using_default || ignore_missing;
    }
    const char *fname = *fname_var;
    log_debug(LD_CONFIG, "Opening config file \"%s\"", fname ? fname : "<NULL>");

    const file_status_t st = fname ? file_status(fname) : FN_NOENT;
    char *cf = nullptr;
    // An empty file is a valid configuration. For other kinds, such as a directory, cf stays null
    // and the code ends in the warning below, unless the file is simply absent.
    if (st == FN_FILE || st == FN_EMPTY)
        cf = read_file_to_str(fname, 0, nullptr);
    if (cf) {
        log_notice(LD_CONFIG, "Read configuration file \"%s\".", fname);
        return cf;
    }
    /* Only a file that is not there may stand for an empty one. A file that is there but cannot
     * be read must not quietly become the defaults. */
    if (st == FN_NOENT && missing_ok) {
        // Most setups have no defaults file, so its absence is not worth a notice.
        if (!defaults_file)
            log_notice(LD_CONFIG,
                       "Configuration file \"%s\" not present, using reasonable defaults.", fname);
        mox_free(*fname_var);
        return mox_strdup("");
    }
    log_warn(LD_CONFIG, "Unable to open configuration file \"%s\".", fname ? fname : "<NULL>");
    mox_free(*fname_var);
    return nullptr;
}

/* The largest text the file layer reads; one byte more tells a longer input. */
#define MAX_ZOVOR_STDIN_LEN 2147483628u

/* The configuration text from standard input, read to its end the first time. Caller frees;
 * null after a warning. */
static char *load_zovor_from_stdin(void)
{
    if (!zovor_stdin_text) {
        size_t sz = 0;
        char *text = read_file_to_str_until_eof(STDIN_FILENO, MAX_ZOVOR_STDIN_LEN + 1, &sz);
        if (!text) {
            log_warn(LD_CONFIG, "Unable to read the configuration from standard input: %s",
                     strerror(errno));
            // Nothing is remembered on failure, so a later call tries to read the stream again.
            return nullptr;
        }
        if (sz > MAX_ZOVOR_STDIN_LEN) {
            log_warn(LD_CONFIG, "The configuration on standard input is longer than %u bytes.",
                     MAX_ZOVOR_STDIN_LEN);
            mox_free(text);
            return nullptr;
        }
        zovor_stdin_text = text;
    }
    // The caller frees what it gets, so it receives a copy and the original stays for the next
    // reload.
    return mox_strdup(zovor_stdin_text);
}

/* ---- Loading ---- */

int options_init_from_zovor(int argc, char **argv)
{
    // On a reload the stored lists are used again, and argc and argv are not looked at.
    if (!have_parsed_cmdline) {
        if (config_parse_commandline(argc, argv, 0, &global_cmdline_options,
                                     &global_cmdline_only_options) < 0)
            return -1;
        have_parsed_cmdline = 1;
    }
    const config_line_t *cmdline_only = global_cmdline_only_options;

    // The switches that only print are answered before a file is opened, so a broken configuration
    // cannot stop them. The order of the tests decides between several: --help comes before
    // --version.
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

    // The last command switch on the line wins: "--keygen --verify-config" only verifies.
    // command_arg is borrowed from the list here and copied when the record is built.
    mox_cmd_t command = CMD_RUN_MOX;
    const char *command_arg = nullptr;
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

    char *cf_defaults = nullptr, *cf = nullptr;
    if (command == CMD_HASH_PASSWORD) {
        /* Hashing a password needs no configuration; a broken one must not stop it. */
        cf_defaults = mox_strdup("");
        cf = mox_strdup("");
    } else {
        cf_defaults = load_zovor_from_disk(cmdline_only, 1);
        if (!cf_defaults)
            return -1;
        // Only the last -f decides: "-f - -f file" reads the file and leaves standard input alone.
        const config_line_t *f_line = find_last_cmdline_key(cmdline_only, "-f");
        if (f_line && !strcmp(f_line->value, "-"))
            cf = load_zovor_from_stdin();
        else
            cf = load_zovor_from_disk(cmdline_only, 0);
        if (!cf) {
            // This covers every way of failing to get the main text, not just an absent file, and
            // so reaches further than --ignore-missing-zovor. The failure has been logged by then.
            if (!find_cmdline_key(cmdline_only, "--allow-missing-zovor")) {
                mox_free(cf_defaults);
                return -1;
            }
            cf = mox_strdup("");
        }
    }

    char *errmsg = nullptr;
    const setopt_err_t r = options_init_from_string(cf_defaults, cf, command, command_arg, &errmsg);
    mox_free(cf_defaults);
    mox_free(cf);
    if (r != SETOPT_OK) {
        // A failure can come without a text, for example when the file could not be split into
        // lines.
        if (errmsg)
            log_warn(LD_CONFIG, "%s", errmsg);
        mox_free(errmsg);
        return -1;
    }
    // Has to follow the load, which puts a new record in place; settings written earlier would
    // land in the old one.
    apply_keygen_switches(cmdline_only);
    return 0;
}

/* Steps of building a record: defaults, the defaults text, the main text, the command line.
 * *defaults_out gets the record as it stood after the defaults text (or a copy of the current
 * defaults record). SETOPT_OK, or SETOPT_ERR_PARSE with *msg set when the engine gave a reason;
 * on failure both out records are null. */
static setopt_err_t build_options_from_texts(const char *cf_defaults, const char *cf, int command,
                                             const char *command_arg, or_options_t **options_out,
                                             or_options_t **defaults_out, char **msg)
{
    *options_out = nullptr;
    *defaults_out = nullptr;
    or_options_t *newoptions = options_new();
    options_init(newoptions);
    newoptions->command = static_cast<mox_cmd_t>(command);
    newoptions->command_arg = command_arg ? mox_strdup(command_arg) : nullptr;
    or_options_t *newdefaults = nullptr;

    // The order sets the precedence: built-in defaults, then the defaults text, then the main
    // text, then the command line, each overriding the one before.
    const char *const bodies[2] = {cf_defaults, cf};
    for (int i = 0; i < 2; ++i) {
        // A null text differs from an empty one: "" as the defaults text still produces a defaults
        // record below, while null leaves that to the fallback after the loop.
        if (!bodies[i])
            continue;
        config_line_t *cl = nullptr;
        // No message is set on this path, so the caller gets SETOPT_ERR_PARSE with *msg still
        // null.
        if (config_get_lines(bodies[i], &cl, 1) < 0)
            goto err;
        {
            const int r = config_assign(&options_format, newoptions, cl, 0, 0, msg);
            config_free_lines(cl);
            if (r < 0)
                goto err;
        }
        // The copy is taken between the two texts, so it holds the built-in values plus the
        // defaults text and nothing from the main file or the command line.
        if (i == 0)
            newdefaults = static_cast<or_options_t *>(config_dup(&options_format, newoptions));
    }
    if (!newdefaults) {
        if (const or_options_t *defaults = options_get_defaults()) {
            newdefaults = static_cast<or_options_t *>(config_dup(&options_format, defaults));
        } else {
            /* Nothing was ever loaded: the built-in defaults are the defaults. */
            newdefaults = options_new();
            options_init(newdefaults);
        }
    }
    if (config_assign(&options_format, newoptions, global_cmdline_options, 0, 0, msg) < 0)
        goto err;

    *options_out = newoptions;
    *defaults_out = newdefaults;
    return SETOPT_OK;

err:
    // Which of the two exist depends on the step that failed; newdefaults may still be null.
    or_options_free(newoptions);
    or_options_free(newdefaults);
    return SETOPT_ERR_PARSE;
}

// Builds a record from the two texts and the stored command line, then validates it, checks the
// change against the current options and installs it. Each stage runs only if the one before
// succeeded, and its error code tells which one stopped the load. On success newoptions belongs to
// the installed configuration; on failure both records are freed here and *msg, if set, is the
// caller's to free.
setopt_err_t options_init_from_string(const char *cf_defaults, const char *cf, int command,
                                      const char *command_arg, char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    or_options_t *newoptions = nullptr, *newdefaults = nullptr;

    setopt_err_t err = build_options_from_texts(cf_defaults, cf, command, command_arg, &newoptions,
                                                &newdefaults, msg);
    // TestingMoxNetwork is known only once the texts are read, yet it changes the defaults they
    // were laid over. The rebuild happens at most once, as the second condition is meant to be
    // false on later loads.
    if (err == SETOPT_OK && newoptions->TestingMoxNetwork &&
        !options_using_testing_network_defaults()) {
        /* The defaults already assigned are the wrong ones: read everything again with those of
         * a test network. */
        apply_testing_network_defaults();
        or_options_free(newoptions);
        or_options_free(newdefaults);
        err = build_options_from_texts(cf_defaults, cf, command, command_arg, &newoptions,
                                       &newdefaults, msg);
    }
    if (err == SETOPT_OK &&
        options_validate(options_get_current_or_null(), newoptions, newdefaults, 0, msg) < 0)
        err = SETOPT_ERR_PARSE;
    // There is no current record at the first load, so null is passed and there is nothing to
    // compare with.
    if (err == SETOPT_OK &&
        options_transition_allowed(options_get_current_or_null(), newoptions, msg) < 0)
        err = SETOPT_ERR_TRANSITION;
    // Installing comes last, so a record that fails validation or the transition check is never
    // put in place.
    if (err == SETOPT_OK && set_options(newoptions, msg) < 0)
        err = SETOPT_ERR_SETTING;

    if (err != SETOPT_OK) {
        if (*msg) {
            // The prefixed text goes into a new string before the old one is freed, because it is
            // built from it.
            char *wrapped = nullptr;
            mox_asprintf(&wrapped, "Failed to parse/validate config: %s", *msg);
            mox_free(*msg);
            *msg = wrapped;
        }
        or_options_free(newoptions);
        or_options_free(newdefaults);
        return err;
    }
    // The defaults are replaced only once the new options are installed, so a failed load keeps
    // the old pair together.
    options_set_defaults(newdefaults);
    return SETOPT_OK;
}

// Changes the running options: list is assigned to a copy of the current record, which then passes
// the same validation, transition check and installation as a loaded file. The current record is
// not edited, so a bad list costs only the copy. The defaults record stays as it is. Returns
// SETOPT_OK, or a negative code from the stage that failed.
int options_trial_assign(config_line_t *list, int use_defaults, int clear_first, char **msg)
{
    mox_assert(msg);
    *msg = nullptr;
    const or_options_t *current = get_options();
    auto *trial = static_cast<or_options_t *>(config_dup(&options_format, current));
    /* What the process was asked to do is no option: it carries over. */
    trial->command = current->command;
    // The strings are duplicated because each record frees its own; sharing them would free them
    // twice.
    trial->command_arg = current->command_arg ? mox_strdup(current->command_arg) : nullptr;
    // These members are no rows of the option table, so they are copied one by one. A new member
    // of this kind needs a line here, or it is lost at the first change of an option.
    trial->keygen_force_passphrase = current->keygen_force_passphrase;
    trial->use_keygen_passphrase_fd = current->use_keygen_passphrase_fd;
    trial->keygen_passphrase_fd = current->keygen_passphrase_fd;
    trial->change_key_passphrase = current->change_key_passphrase;
    trial->master_key_fname =
        current->master_key_fname ? mox_strdup(current->master_key_fname) : nullptr;
    const int r = config_assign(&options_format, trial, list, use_defaults, clear_first, msg);
    if (r < 0) {
        or_options_free(trial);
        // The engine's own code is passed on unchanged, while the later stages map to one fixed
        // code each.
        return r;
    }
    if (options_validate(get_options(), trial, options_get_defaults(), 1, msg) < 0) {
        or_options_free(trial);
        return SETOPT_ERR_PARSE;
    }
    if (options_transition_allowed(get_options(), trial, msg) < 0) {
        or_options_free(trial);
        return SETOPT_ERR_TRANSITION;
    }
    // On success the trial record has become the current one and must not be freed; only a failure
    // leaves it with this function.
    if (set_options(trial, msg) < 0) {
        or_options_free(trial);
        return SETOPT_ERR_SETTING;
    }
    return SETOPT_OK;
}

void config_load_free_all(void)
{
    config_free_lines(global_cmdline_options);
    global_cmdline_options = nullptr;
    /* The value of --hash-password is a password. */
    for (config_line_t *l = global_cmdline_only_options; l; l = l->next)
        if (!strcmp(l->key, "--hash-password"))
            memwipe(l->value, 0, strlen(l->value));
    // Has to come after the loop above, which overwrites the password while its line still exists.
    config_free_lines(global_cmdline_only_options);
    global_cmdline_only_options = nullptr;
    // Goes with the emptied lists: left at 1, a later options_init_from_zovor would skip parsing
    // and run without a command line.
    have_parsed_cmdline = 0;
    mox_free(zovor_fname);
    mox_free(zovor_defaults_fname);
    mox_free(zovor_stdin_text);
}
