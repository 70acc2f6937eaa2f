/* Process entry, start-up, the one-shot commands and the orderly shutdown. */
#define MOX_MAIN_PRIVATE
#include "or/app/mox_main.h"

#include "or/config/config_files.h"
#include "or/app/app_hooks.h"
#include "or/config/roles.h"
#include "common/binascii.h"
#include "common/compat.h"
#include "common/compat_threads.h"
#include "common/compat_libevent.h"
#include "common/compat_socket.h"
#include "common/compress.h"
#include "common/crypto/crypto.h"
#include "common/crypto/crypto_digest.h"
#include "common/crypto/crypto_s2k.h"
#include "common/log.h"
#include "common/crypto/tls.h"
#include "common/util.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "common/crypto/crypto_rsa.h"
#include "or/stream/addressmap.h"
#include "or/link/channel.h"
#include "or/link/channeltls.h"
#include "or/circuit/circuitlist.h"
#include "or/config/config.h"
#include "or/config/config_load.h"
#include "or/config/confparse.h"
#include "or/mainloop/connection.h"
#include "or/stream/connection_edge.h"
#include "or/control/control.h"
#include "or/control/control_events.h"
#include "or/directory/dirserv.h"
#include "or/directory/dirvote.h"
#include "or/directory/dirvote_sigs.h"
#include "or/stream/dns.h"
#include "or/circuit/entrynodes.h"
#include "or/link/ext_orport.h"
#include "or/history/geoip.h"
#include "or/mainloop/hibernate.h"
#include "or/directory/keypin.h"
#include "or/mainloop/main_loop.h"
#include "or/nodelist/microdesc.h"
#include "or/nodelist/networkstatus.h"
#include "or/nodelist/nodelist.h"
#include "or/mainloop/ntmain.h"
#include "or/circuit/onion.h"
#include "or/or.h"
#include "or/nodelist/policies.h"
#include "or/link/relay.h"
#include "or/identity/onion_keys.h"
#include "or/rend/rendcache.h"
#include "or/rend/rendclient.h"
#include "or/rend/rendservice.h"
#include "or/history/rephist.h"
#include "or/relay/router.h"
#include "or/identity/routerkeys.h"
#include "or/nodelist/routerlist.h"
#include "or/link/scheduler.h"
#include "or/config/statefile.h"
#include "or/config/transports.h"
#include "or/config/or_options_st.h"

#include <event2/util.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

// An exit status keeps only the low 8 bits on POSIX systems, so 256 would appear as 0, a success.
// Anything that does not fit becomes the plain failure 1: -1 and 256 both give 1, while 0 and 255
// pass unchanged.
int mox_exit_code(int result)
{
    return (result >= 0 && result <= 255) ? result : 1;
}

/* ---- Start-up ---- */

int quiet_level_from_cmdline(const config_line_t *cmdline_only)
{
    // The levels are 0 for notices, 1 for warnings and 2 for no start-up log at all. The explicit
    // switches assign, so the later one wins: "--quiet --hush" ends at 1.
    int quiet = 0;
    for (const config_line_t *l = cmdline_only; l; l = l->next) {
        if (!strcmp(l->key, "--hush"))
            quiet = 1;
        else if (!strcmp(l->key, "--quiet") || !strcmp(l->key, "--dump-config"))
            quiet = 2;
        else if (!strcmp(l->key, "--version") || !strcmp(l->key, "--digests") ||
                 !strcmp(l->key, "--list-moxrc-options") || !strcmp(l->key, "--library-versions") ||
                 !strcmp(l->key, "--hash-password") || !strcmp(l->key, "-h") ||
                 !strcmp(l->key, "--help")) {
            // The commands that only print something raise the level but do not lower it: "--quiet
            // --version" stays at 2, while "--version" alone gives 1.
            if (quiet < 1)
                quiet = 1;
        }
    }
    return quiet;
}

// Returns 0, or -1 at the first step that cannot be done without. The order is a chain: early
// crypto before the subsystem tables, a temporary log before the options are read, and the options
// before the crypto settings that come from them. On -1 mox_main returns at once and does not
// reach mox_cleanup.
int mox_init(int argc, char *argv[])
{
    time_of_process_start = time(nullptr);
    connection_lists_init();

    char progname[256];
    snprintf(progname, sizeof(progname), "Mox %s", get_version());
    log_set_application_name(progname);

    // Only the part of the crypto set-up that needs no options; the rest waits for
    // crypto_global_init below, which takes the acceleration settings.
    if (crypto_early_init() < 0) {
        log_err(LD_GENERAL, "Unable to initialize the crypto subsystem!");
        return -1;
    }
    rep_hist_init();
    rend_cache_init();
    addressmap_init();

    {
        config_line_t *cmdline = nullptr, *cmdline_only = nullptr;
        /* Only the switches matter here; errors are reported when the options are loaded. */
        (void)config_parse_commandline(argc, argv, 1, &cmdline, &cmdline_only);
        // The level is all that is kept of this first parse, so both lists are freed right away.
        // The same arguments are handed over again to options_init_from_zovor.
        int quiet = quiet_level_from_cmdline(cmdline_only);
        config_free_lines(cmdline);
        config_free_lines(cmdline_only);
        // The configured logs do not exist yet, so this temporary one carries the messages of
        // start-up, errors in the configuration included. At level 2 none is added.
        switch (quiet) {
        case 0:
            add_temp_log(LOG_NOTICE);
            break;
        case 1:
            add_temp_log(LOG_WARN);
            break;
        default:
            break;
        }
        // Kept in a global because it is read again after start-up: mox_main stays silent about a
        // valid configuration unless it is 0.
        quiet_level = quiet;
    }

    log_notice(LD_GENERAL, "Mox v%s %srunning on %s with Libevent %s, OpenSSL %s and Zlib %s.",
               get_version(), "", get_uname(), mox_libevent_get_version_str(),
               crypto_openssl_get_version_str(), mox_zlib_get_version_str());
    log_notice(LD_GENERAL, "Mox cannot keep you anonymous if it is used carelessly. Read the "
                           "documentation that came with this release before relying on it.");
    if (strstr(get_version(), "alpha") || strstr(get_version(), "beta"))
        log_notice(LD_GENERAL, "This version is not a stable Mox release. Expect more bugs than "
                               "usual.");

    if (network_init() < 0) {
        log_err(LD_BUG, "Error initializing network; exiting.");
        return -1;
    }

    if (options_init_from_zovor(argc, argv) < 0) {
        log_err(LD_CONFIG, "Reading config failed--see warnings above.");
        return -1;
    }

    // Fetched only now, because the options are loaded by the call just above.
    const or_options_t *options = get_options();
    if (crypto_global_init(options->HardwareAccel, options->AccelName, options->AccelDir)) {
        log_err(LD_BUG, "Unable to initialize OpenSSL. Exiting.");
        return -1;
    }

    stream_choice_seed_weak_rng();

    // Unlike the failures above, this one is only logged and start-up still succeeds.
    if (mox_init_libevent_rng() < 0)
        log_warn(LD_NET, "Problem initializing libevent RNG.");
    return 0;
}

/* The rules of a system-call sandbox. None exists in this build, so they are only named. */
static sandbox_cfg_t *sandbox_init_filter(void)
{
    // Goes through the data directory's files one by one, turning each bare name into a full path
    // that is freed after use. The configuration it returns is passed on to sandbox_init by
    // mox_main.
    const or_options_t *options = get_options();
    sandbox_cfg_t *cfg = sandbox_cfg_new();
    static const char *const datadir_files[] = {
        "lock", "state", "state.tmp", "cached-certs", "cached-consensus", "cached-descriptors"};
    for (const char *f : datadir_files) {
        char *name = options_get_datadir_fname(options, f);
        (void)sandbox_cfg_allow_open_filename(&cfg, name);
        mox_free(name);
    }
    return cfg;
}

/* ---- The one-shot commands ---- */

#define HASHED_PASSWORD_KEY_LEN DIGEST_LEN

static int do_list_fingerprint(void)
{
    const or_options_t *options = get_options();
    // A client is turned away before init_keys, so asking for a fingerprint does not touch any key
    // on its behalf.
    if (!server_mode(options)) {
        log_err(LD_GENERAL, "Clients don't have long-term identity keys. Exiting.");
        return -1;
    }
    const char *nickname = options->Nickname;
    mox_assert(nickname);
    if (init_keys() < 0) {
        log_err(LD_GENERAL, "Error initializing keys; exiting.");
        return -1;
    }
    // The getter is called only when a key is set, so a missing key becomes an ordinary error
    // message and -1.
    crypto_pk_t *k = server_identity_key_is_set() ? get_server_identity_key() : nullptr;
    if (!k) {
        log_err(LD_GENERAL, "Error: missing identity key.");
        return -1;
    }
    char buf[FINGERPRINT_LEN + 1];
    if (crypto_pk_get_fingerprint(k, buf, 1) < 0) {
        log_err(LD_BUG, "Error computing fingerprint");
        return -1;
    }
    // The result goes to standard output and the errors to the log, so a script can read this line
    // by itself.
    printf("%s %s\n", nickname, buf);
    return 0;
}

/* The longest password "--hash-password -" reads from standard input. */
#define MAX_STDIN_PASSWORD_LEN 1024

/* "--hash-password -" reads the password from standard input, so that it need not appear in the
 * process list. 0, or -1 when nothing could be read. */
static int do_hash_password(void)
{
    char output[256];
    // Holds the specifier, then the digest derived with it. If these are 9 and 20 bytes, the 29
    // bytes become 58 hex digits, well within output.
    char key[S2K_RFC2440_SPECIFIER_LEN + HASHED_PASSWORD_KEY_LEN];
    const char *arg = get_options()->command_arg ? get_options()->command_arg : "";
    char from_stdin[MAX_STDIN_PASSWORD_LEN + 1];
    const char *password = arg;
    // Only a lone "-" selects standard input, so a password that really is "-" has to be typed
    // there.
    if (!strcmp(arg, "-")) {
        const ssize_t n = mox_read_secret_from_stdin("Password: ", from_stdin, sizeof(from_stdin));
        if (n < 0) {
            log_err(LD_GENERAL, "Couldn't read a password from standard input.");
            // Wiped after a failure too, since part of a password may already have been read.
            memwipe(from_stdin, 0, sizeof(from_stdin));
            return -1;
        }
        password = from_stdin;
    }

    // All of the specifier but its last byte is random salt, so hashing the same password twice
    // gives two different lines.
    crypto_rand(key, S2K_RFC2440_SPECIFIER_LEN - 1);
    // The last byte of the specifier encodes how much data is hashed, which sets the cost of each
    // guess.
    key[S2K_RFC2440_SPECIFIER_LEN - 1] = (char)S2K_RFC2440_DEFAULT_COUNT;
    // Input and output share one buffer: the specifier at its start is read, and the digest is
    // written directly behind it.
    secret_to_key_rfc2440(key + S2K_RFC2440_SPECIFIER_LEN, HASHED_PASSWORD_KEY_LEN, password,
                          strlen(password), key);
    // The specifier is encoded along with the digest, because checking a password later needs the
    // same salt and count.
    base16_encode(output, sizeof(output), key, sizeof(key));
    printf("16:%s\n", output);
    // A plain memset on buffers that are about to go out of scope may be dropped by the compiler,
    // hence memwipe.
    memwipe(key, 0, sizeof(key));
    memwipe(output, 0, sizeof(output));
    memwipe(from_stdin, 0, sizeof(from_stdin));
    return 0;
}

static int do_dump_config(void)
{
    const or_options_t *options = get_options();
    const char *arg = options->command_arg;
    // Set in each branch that goes on; a missing or unknown argument returns before it is read, so
    // there is no default form.
    int how;
    if (arg && !strcmp(arg, "short")) {
        how = 1;
    } else if (arg && !strcmp(arg, "non-builtin")) {
        how = 2;
    } else if (arg && !strcmp(arg, "full")) {
        how = 3;
    } else {
        fprintf(stderr, "No valid argument to --dump-config found!\n");
        fprintf(stderr, "Please select 'short', 'non-builtin', or 'full'.\n");
        return -1;
    }
    char *opts = options_dump(options, how);
    printf("%s", opts ? opts : "");
    mox_free(opts);
    return 0;
}

/* ---- Shutdown ---- */

void mox_free_all(int postfork)
{
    // With postfork set, the configuration, state, keys, policies, TLS data, lock file and logs
    // are left in place, and only the working data of the subsystems is freed.
    geoip_free_all();
    dirvote_free_all();
    dirvote_sigs_free_all();
    routerlist_free_all();
    networkstatus_free_all();
    addressmap_free_all();
    dirserv_free_all();
    rend_service_free_all();
    rend_cache_free_all();
    rend_service_authorization_free_all();
    rep_hist_free_all();
    dns_free_all();
    clear_pending_onions();
    // Circuits go before the channels that carry them, and channels before the connections beneath
    // them.
    circuit_free_all();
    entry_guards_free_all();
    pt_free_all();
    channel_tls_free_all();
    channel_free_all();
    connection_free_all();
    connection_edge_free_all();
    scheduler_free_all();
    nodelist_free_all();
    microdesc_free_all();
    ext_orport_free_all();
    control_free_all();
    if (!postfork) {
        config_free_all();
        or_state_free_all();
        router_free_all();
        onion_keys_free_all();
        routerkeys_free_all();
        policies_free_all();
        mox_tls_free_all();
    }
    main_loop_free_all();
    if (!postfork) {
        release_lockfile();
        (void)escaped(nullptr);
        (void)esc_router_info(nullptr);
        clean_up_backtrace_handler();
        // Last of all, because any of the calls above may still write to the log.
        logs_free_all();
    }
}

void mox_cleanup(void)
{
    const or_options_t *options = get_options();
    // Only the daemon owns these files. A one-shot command such as --hash-password may run beside
    // a live daemon with the same configuration and must not remove its pid file or overwrite its
    // state.
    if (options->command == CMD_RUN_MOX) {
        time_t now = time(nullptr);
        if (options->PidFile) {
            if (unlink(options->PidFile) != 0)
                log_warn(LD_FS, "Couldn't unlink pid file %s: %s", options->PidFile,
                         strerror(errno));
        }
        if (options->ControlPortWriteToFile) {
            if (unlink(options->ControlPortWriteToFile) != 0)
                log_warn(LD_FS, "Couldn't unlink control port file %s: %s",
                         options->ControlPortWriteToFile, strerror(errno));
        }
        if (or_state_loaded()) {
            // The accounting figures go into the record before it is saved. A next_write still in
            // the future is set back to 0, so that the save is due now and not left to a later
            // second that will not come.
            or_state_t *state = get_or_state();
            if (accounting_is_enabled(options))
                (void)accounting_record_bandwidth_usage(now, state);
            if (state->next_write > 0)
                state->next_write = 0;
            (void)or_state_save(now);
        }
        if (authdir_mode_tests_reachability(options))
            (void)rep_hist_record_mtbf_data(now, 0);
        (void)keypin_close_journal();
    }
    // Frees the options as well, so everything that reads them has to come before this. The crypto
    // library is shut down afterwards, once the keys and TLS data that use it are gone.
    mox_free_all(0);
    crypto_global_cleanup();
}

/* ---- The whole run ---- */

int mox_main(int argc, char *argv[])
{
    int result = 0;

    /* Before anything runs, so that no subsystem meets an empty hook table. */
    app_install_hooks();

    /* Sends use MSG_NOSIGNAL; this also covers writes to pipes and to peers that reset, which
     * must never end the process. */
    signal(SIGPIPE, SIG_IGN);
    mox_threads_init();

    (void)configure_backtrace_handler(get_version());
    // Sets the cached clock before logging starts, so that the first users of the approximate time
    // do not find it unset.
    update_approx_time(time(nullptr));
    init_logging(0);

    {
        int done = 0;
        // When the service code has dealt with the command itself, its result is returned
        // directly: no options are loaded and there is nothing for mox_cleanup to do.
        result = nt_service_parse_options(argc, argv, &done);
        if (done)
            return result;
    }

    if (mox_init(argc, argv) < 0)
        return -1;

    // Needs the loaded options, so it comes after mox_init, and it must come before the main loop.
    // One-shot commands run without it.
    if (get_options()->Sandbox && get_options()->command == CMD_RUN_MOX) {
        sandbox_cfg_t *cfg = sandbox_init_filter();
        if (sandbox_init(cfg)) {
            log_err(LD_BUG, "Failed to create syscall sandbox filter");
            return -1;
        }
        // Libevent keeps the pointer instead of copying the name, so the array must outlive this
        // block; it is static for that reason.
        static char urandom[] = "/dev/urandom";
        evutil_secure_rng_set_urandom_device_file(urandom);
    }

    switch (get_options()->command) {
    case CMD_RUN_MOX:
        nt_service_set_state(SERVICE_RUNNING);
        // Runs for the whole life of the daemon; the code below is reached only when the loop
        // ends.
        result = do_main_loop();
        break;
    case CMD_LIST_FINGERPRINT:
        result = do_list_fingerprint();
        break;
    case CMD_HASH_PASSWORD:
        result = do_hash_password();
        break;
    case CMD_VERIFY_CONFIG:
        // The checking was already done by mox_init, which fails on a bad configuration, so
        // reaching this point is itself the answer.
        if (quiet_level == 0)
            printf("Configuration was valid\n");
        result = 0;
        break;
    case CMD_DUMP_CONFIG:
        result = do_dump_config();
        break;
    case CMD_KEYGEN:
        result = load_ed_keys(get_options(), time(nullptr));
        break;
    case CMD_RUN_UNITTESTS:
    default:
        // The unit-test command has no meaning in this program and is rejected together with
        // unknown numbers.
        log_warn(LD_BUG, "Illegal command number %d: internal error.", (int)get_options()->command);
        result = -1;
        break;
    }

    // Each case of the switch ends here, failed ones included, so the result must be kept in a
    // local: the options are gone after this call.
    mox_cleanup();
    return result;
}
