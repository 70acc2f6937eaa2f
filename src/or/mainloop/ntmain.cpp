/* Running under the service manager: the service commands, the service's body and its control
 * handler, on the service-manager layer of compat_service. */
#include "or/mainloop/ntmain.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include <event2/event.h>

#include "common/compat.h"
#include "common/compat_libevent.h"
#include "common/compat_service.h"
#include "common/compat_threads.h"
#include "common/crypto/crypto.h"
#include "common/log.h"
#include "common/process.h"
#include "common/util.h"
#include "or/config/config.h"
#include "or/config/or_options_st.h"
#include "or/mainloop/main_loop.h"
#include "or/or.h"

static const char SERVICE_NAME[] = "mox";
static const char SERVICE_DISPLAY_NAME[] = "Mox Win32 Service";
static const char SERVICE_DESCRIPTION[] = "Provides an anonymous Internet communication system";

/* Set once this process acts as or on services; the loop asks the service state only then. */
static std::atomic<int> service_fns_loaded{0};
/* The state as the control handler (on the dispatcher thread) and the loop share it. */
static std::atomic<int> service_state{SERVICE_STOPPED};
static mox_service_status_t service_status;
static int hStatus = 0;
static int backup_argc = 0;
static char **backup_argv = nullptr;

/* Wakes the loop from the dispatcher thread; the base itself has no locks. */
static alert_sockets_t service_wakeup = {-1, -1, nullptr, nullptr};
static std::atomic<int> service_wakeup_fd{-1};
static struct event *service_wakeup_event = nullptr;

/* The manager layer is linked in, so binding to it cannot fail; the flag is what matters. */
static void nt_service_loadlibrary(void)
{
    service_fns_loaded = 1;
}

static void print_service_error(const char *format_prefix, int err)
{
    char *msg = mox_service_strerror(err);
    printf("%s : %s\n", format_prefix, msg);
    mox_free(msg);
}

static void nt_service_report_status(void)
{
    service_status.current_state = service_state.load();
    if (hStatus && mox_service_set_status(hStatus, &service_status) < 0)
        log_warn(LD_GENERAL, "Couldn't report the service status to the service manager.");
}

void nt_service_set_state(int state)
{
    service_state = state;
}

int nt_service_is_stopping(void)
{
    if (!service_fns_loaded)
        return 0;
    if (service_state == SERVICE_STOP_PENDING) {
        service_status.win32_exit_code = 0;
        service_state = SERVICE_STOPPED;
        nt_service_report_status();
        return 1;
    }
    return service_state == SERVICE_STOPPED;
}

/* ---- The running service ---- */

static void service_wakeup_cb(evutil_socket_t fd, short events, void *arg)
{
    (void)events;
    (void)arg;
    (void)service_wakeup.drain_fn(fd);
    /* The next turn of the loop sees the stop request. */
    tell_event_loop_to_finish();
}

static void service_wakeup_setup(void)
{
    if (alert_sockets_create(&service_wakeup, 0) < 0) {
        log_warn(LD_GENERAL, "Couldn't make the service's wake-up sockets; a stop request will "
                             "wait for the loop's next event.");
        return;
    }
    service_wakeup_event = event_new(mox_libevent_get_base(), service_wakeup.read_fd,
                                     EV_READ | EV_PERSIST, service_wakeup_cb, nullptr);
    if (!service_wakeup_event || event_add(service_wakeup_event, nullptr) < 0) {
        log_warn(LD_BUG, "Couldn't watch the service's wake-up socket.");
        return;
    }
    service_wakeup_fd = service_wakeup.write_fd;
}

static void service_wakeup_free(void)
{
    service_wakeup_fd = -1;
    mox_event_free(service_wakeup_event);
    service_wakeup_event = nullptr;
    if (service_wakeup.read_fd >= 0)
        (void)alert_sockets_close(&service_wakeup);
}

/* The control handler; runs on the dispatcher thread, so it only flips the shared state and
 * wakes the loop. */
static void nt_service_control(int request)
{
    if (request == MOX_SERVICE_CONTROL_STOP || request == MOX_SERVICE_CONTROL_SHUTDOWN) {
        log_notice(LD_GENERAL, "Got stop/shutdown request; shutting down cleanly.");
        service_state = SERVICE_STOP_PENDING;
        const int fd = service_wakeup_fd.load();
        if (fd >= 0 && service_wakeup.alert_fn)
            (void)service_wakeup.alert_fn(fd);
        return;
    }
    nt_service_report_status();
}

static void nt_service_body(int argc, char **argv)
{
    (void)argc;
    (void)argv;
    nt_service_loadlibrary();
    /* The daemon runs on this thread from now on. */
    set_main_thread();
    memset(&service_status, 0, sizeof(service_status));
    service_status.service_type = MOX_SERVICE_WIN32_OWN_PROCESS;
    service_state = SERVICE_START_PENDING;
    service_status.controls_accepted = MOX_SERVICE_ACCEPT_STOP | MOX_SERVICE_ACCEPT_SHUTDOWN;
    service_status.wait_hint = 1000;
    hStatus = mox_service_register_handler(SERVICE_NAME, nt_service_control);
    if (!hStatus)
        return;
    if (main_loop_process_init(backup_argc, backup_argv) < 0) {
        service_state = SERVICE_STOPPED;
        service_status.win32_exit_code = MOX_ERROR_EXCEPTION_IN_SERVICE;
        service_status.service_specific_exit_code = MOX_ERROR_EXCEPTION_IN_SERVICE;
        nt_service_report_status();
        return;
    }
    service_wakeup_setup();
    /* A stop that came during start-up is seen at the loop's first turn. */
    int expected = SERVICE_START_PENDING;
    service_state.compare_exchange_strong(expected, SERVICE_RUNNING);
    nt_service_report_status();
    if (do_main_loop() < 0)
        log_warn(LD_GENERAL, "The service's main loop failed; stopping.");
    service_wakeup_free();
    main_loop_process_cleanup();
}

/* "--nt-service": the service itself, or the daemon in the console when the manager did not
 * start this process. 0, or 1 when the console run failed. */
static int nt_service_main(void)
{
    if (mox_service_start_dispatcher(SERVICE_NAME, nt_service_body) == 0)
        return 0;
    const int err = mox_service_last_error();
    char *msg = mox_service_strerror(err);
    printf("Service error %d : %s\n", err, msg);
    /* The log writes to the same stream unbuffered: this line must come out before them. */
    fflush(stdout);
    mox_free(msg);
    if (err != MOX_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        return 1;
    if (main_loop_process_init(backup_argc, backup_argv) < 0)
        return 1;
    int result = 0;
    const int command = get_options()->command;
    switch (command) {
    case CMD_RUN_MOX:
        result = do_main_loop() < 0 ? 1 : 0;
        break;
    case CMD_LIST_FINGERPRINT:
    case CMD_HASH_PASSWORD:
    case CMD_VERIFY_CONFIG:
    case CMD_DUMP_CONFIG:
    case CMD_KEYGEN:
        log_err(LD_CONFIG, "Unsupported command (--list-fingerprint, --hash-password, --keygen, "
                           "--dump-config, or --verify-config) in NT service.");
        result = 1;
        break;
    default:
        log_err(LD_CONFIG, "Illegal command number %d: internal error.", command);
        result = 1;
        break;
    }
    main_loop_process_cleanup();
    return result;
}

/* ---- The service commands ---- */

static mox_service_manager_t *nt_service_open_scm(int create)
{
    mox_service_manager_t *mgr = mox_service_open_manager(create);
    if (!mgr)
        print_service_error("OpenSCManager() failed", mox_service_last_error());
    return mgr;
}

static mox_service_t *nt_service_open(mox_service_manager_t *mgr)
{
    mox_service_t *svc = mox_service_open(mgr, SERVICE_NAME);
    if (!svc)
        print_service_error("OpenService() failed", mox_service_last_error());
    return svc;
}

static void sleep_msec(int msec)
{
    struct timespec ts = {msec / 1000, (long)(msec % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0) {
    }
}

static int nt_service_start(mox_service_t *svc)
{
    mox_service_status_t status;
    if (mox_service_query_status(svc, &status) == 0 && status.current_state == SERVICE_RUNNING) {
        printf("Service is already running\n");
        return 0;
    }
    if (mox_service_start(svc) < 0) {
        print_service_error("StartService() failed", mox_service_last_error());
        return -1;
    }
    int query_ok;
    while ((query_ok = mox_service_query_status(svc, &status) == 0) &&
           status.current_state == SERVICE_START_PENDING)
        sleep_msec(500);
    if (query_ok && status.current_state == SERVICE_RUNNING) {
        printf("Service started successfully\n");
        return 0;
    }
    print_service_error("Service failed to start",
                        query_ok ? status.win32_exit_code : mox_service_last_error());
    return -1;
}

/* How long a stop may take before the command gives up. */
static constexpr int SERVICE_STOP_WAIT_SECS = 10;

static int nt_service_stop(mox_service_t *svc)
{
    mox_service_status_t status;
    if (mox_service_query_status(svc, &status) == 0 && status.current_state == SERVICE_STOPPED) {
        printf("Service is already stopped\n");
        return 0;
    }
    if (mox_service_control(svc, MOX_SERVICE_CONTROL_STOP, &status) < 0) {
        print_service_error("ControlService() failed", mox_service_last_error());
        return -1;
    }
    for (int wait = 0; wait < SERVICE_STOP_WAIT_SECS; ++wait) {
        sleep_msec(1000);
        if (mox_service_query_status(svc, &status) < 0) {
            print_service_error("QueryServiceStatus() failed", mox_service_last_error());
            return -1;
        }
        if (status.current_state == SERVICE_STOPPED) {
            printf("Service stopped successfully\n");
            return 0;
        }
    }
    printf("Service did not stop within %d seconds.\n", SERVICE_STOP_WAIT_SECS);
    return -1;
}

/* One argument in double quotes, so that it reads back as exactly this argument. */
static std::string quoted_argument(const char *arg)
{
    char *q = mox_quote_win_cmdline_argument(arg);
    std::string out = q;
    mox_free(q);
    return out;
}

/* The secret a "--password" argument names: "-" reads it from standard input, so that it need
 * not appear in the process list. Wiped by the caller. */
static std::string password_argument(const char *value)
{
    if (strcmp(value, "-") != 0)
        return value;
    char buf[256];
    const ssize_t n = mox_read_secret_from_stdin("Password: ", buf, sizeof(buf));
    std::string out = n > 0 ? std::string(buf, (size_t)n) : std::string();
    memwipe(buf, 0, sizeof(buf));
    return out;
}

static int nt_service_install(int argc, char **argv)
{
    mox_service_manager_t *mgr = nt_service_open_scm(1);
    if (!mgr)
        return -1;
    char path[PATH_MAX + 1];
    const ssize_t len = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (len <= 0) {
        printf("Unable to build service command line.\n");
        mox_service_close_manager(mgr);
        return -1;
    }
    path[len] = '\0';

    /* Everything after "--options" is handed to the service; "-f" there means the service will
     * not read the default configuration file. */
    std::string command = quoted_argument(path) + " --nt-service";
    int uses_default_zovor = 1;
    for (int i = 1; i < backup_argc; ++i) {
        if (strcmp(backup_argv[i], "--options") != 0 && strcmp(backup_argv[i], "-options") != 0)
            continue;
        for (int j = i + 1; j < backup_argc; ++j) {
            command += " " + quoted_argument(backup_argv[j]);
            if (!strcmp(backup_argv[j], "-f"))
                uses_default_zovor = 0;
        }
        break;
    }

    const char *user = nullptr;
    std::string password;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!strcmp(argv[i], "--user"))
            user = argv[i + 1];
        else if (!strcmp(argv[i], "--password"))
            password = password_argument(argv[i + 1]);
    }
    /* This manager starts a service as its account without a password: none is kept. */
    memwipe(password.data(), 0, password.size());
    if (user)
        printf("Will try to install service as user \"%s\".\n", user);
    /* Without "--user" this manager runs the service as the installing user, whose own
     * configuration file it then reads: the note is only true of another account. */
    const struct passwd *pw = getpwuid(geteuid());
    const std::string me = pw && pw->pw_name ? pw->pw_name : "";
    if (uses_default_zovor && user && me != user)
        printf("IMPORTANT NOTE:\n"
               "    The Mox service will run under the account \"%s\".  This means\n"
               "    that Mox will look for its configuration file under that\n"
               "    account's Application Data directory, which is probably not\n"
               "    the same as yours.\n",
               user);

    mox_service_t *svc =
        mox_service_create(mgr, SERVICE_NAME, SERVICE_DISPLAY_NAME, command.c_str(), user);
    if (!svc) {
        print_service_error("CreateService() failed", mox_service_last_error());
        mox_service_close_manager(mgr);
        return -1;
    }
    printf("Done with CreateService.\n");
    if (mox_service_set_description(svc, SERVICE_DESCRIPTION) < 0)
        print_service_error("ChangeServiceConfig2() failed", mox_service_last_error());
    printf("Service installed successfully\n");
    /* The Part's result: installed is success, whether or not the first start worked. */
    (void)nt_service_start(svc);
    mox_service_close(svc);
    mox_service_close_manager(mgr);
    return 0;
}

static int nt_service_remove(void)
{
    mox_service_manager_t *mgr = nt_service_open_scm(0);
    if (!mgr)
        return -1;
    mox_service_t *svc = nt_service_open(mgr);
    if (!svc) {
        mox_service_close_manager(mgr);
        return -1;
    }
    (void)nt_service_stop(svc);
    int result = 0;
    if (mox_service_delete(svc) < 0) {
        print_service_error("DeleteService() failed", mox_service_last_error());
        result = -1;
    } else {
        printf("Service removed successfully\n");
    }
    mox_service_close(svc);
    mox_service_close_manager(mgr);
    return result;
}

int nt_service_parse_options(int argc, char **argv, int *should_exit)
{
    backup_argc = argc;
    backup_argv = argv;
    *should_exit = 0;

    if (argc >= 3 && (!strcmp(argv[1], "-service") || !strcmp(argv[1], "--service"))) {
        nt_service_loadlibrary();
        *should_exit = 1;
        const char *cmd = argv[2];
        if (!strcmp(cmd, "install"))
            return nt_service_install(argc, argv);
        if (!strcmp(cmd, "remove"))
            return nt_service_remove();
        if (!strcmp(cmd, "start") || !strcmp(cmd, "stop")) {
            mox_service_manager_t *mgr = nt_service_open_scm(0);
            if (!mgr)
                return -1;
            mox_service_t *svc = nt_service_open(mgr);
            if (!svc) {
                mox_service_close_manager(mgr);
                return -1;
            }
            const int r = !strcmp(cmd, "start") ? nt_service_start(svc) : nt_service_stop(svc);
            mox_service_close(svc);
            mox_service_close_manager(mgr);
            return r;
        }
        printf("Unrecognized service command '%s'\n", cmd);
        return 1;
    }

    if (argc >= 2) {
        const char *a = argv[1];
        if (!strcmp(a, "-nt-service") || !strcmp(a, "--nt-service")) {
            *should_exit = 1;
            return nt_service_main();
        }
        if (!strcmp(a, "-install") || !strcmp(a, "--install")) {
            nt_service_loadlibrary();
            fprintf(stderr, "The %s option is deprecated; use \"--service install\" instead.", a);
            *should_exit = 1;
            return nt_service_install(argc, argv);
        }
        if (!strcmp(a, "-remove") || !strcmp(a, "--remove")) {
            nt_service_loadlibrary();
            fprintf(stderr, "The %s option is deprecated; use \"--service remove\" instead.", a);
            *should_exit = 1;
            return nt_service_remove();
        }
    }
    return 0;
}
