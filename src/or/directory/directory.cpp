#include "or/directory/directory.h"

#include <cstring>

#include "common/log.h"
#include "common/smartlist.h"
#include "common/util_string.h"
#include "common/util_time.h"
#include "or/relay/rephist.h"
#include "or/relay/router.h"

int parse_http_response(const char *headers, int *code, time_t *date, int *compression,
                        char **reason)
{
    mox_assert(headers);
    mox_assert(code);
    if (reason)
        *reason = nullptr;
    const char *s = eat_whitespace(headers);
    unsigned minor = 0, status = 0;
    if (mox_sscanf(s, "HTTP/1.%u %u", &minor, &status) < 2 || minor > 1 || status < 100 ||
        status >= 600) {
        log_warn(LD_HTTP, "Failed to parse header %s", escaped(headers));
        return -1;
    }
    *code = (int)status;

    smartlist_t *lines = smartlist_new();
    smartlist_split_string(lines, s, "\n", SPLIT_SKIP_EMPTY | SPLIT_TRIM_SPACE, 0);
    if (reason && smartlist_len(lines) > 0) {
        smartlist_t *parts = smartlist_new();
        smartlist_split_string(parts, smartlist_get_as<char>(lines, 0), " ", 0, 3);
        if (smartlist_len(parts) >= 3)
            *reason = mox_strdup(smartlist_get_as<char>(parts, 2));
        SMARTLIST_FOREACH(parts, char *, p, mox_free_(p));
        smartlist_free(parts);
    }
    if (date) {
        *date = 0;
        SMARTLIST_FOREACH_BEGIN(lines, const char *, line)
        {
            if (!strcmpstart(line, "Date: ")) {
                char datestr[30];
                strlcpy(datestr, line + 6, sizeof(datestr));
                time_t t = 0;
                if (parse_rfc1123_time(datestr, &t) == 0)
                    *date = t;
                break;
            }
        }
        SMARTLIST_FOREACH_END(line);
    }
    if (compression) {
        int method = HTTP_COMPRESS_NONE;
        SMARTLIST_FOREACH_BEGIN(lines, const char *, line)
        {
            if (!strcmpstart(line, "Content-Encoding: ")) {
                const char *enc = line + strlen("Content-Encoding: ");
                if (!strcmp(enc, "identity")) {
                    method = HTTP_COMPRESS_NONE;
                } else if (!strcmp(enc, "deflate") || !strcmp(enc, "x-deflate")) {
                    method = HTTP_COMPRESS_ZLIB;
                } else if (!strcmp(enc, "gzip") || !strcmp(enc, "x-gzip")) {
                    method = HTTP_COMPRESS_GZIP;
                } else {
                    log_info(LD_HTTP, "Unrecognized content encoding: %s. Trying to deal.",
                             escaped(enc));
                    method = HTTP_COMPRESS_UNKNOWN;
                }
                break;
            }
        }
        SMARTLIST_FOREACH_END(line);
        *compression = method;
    }
    SMARTLIST_FOREACH(lines, char *, l, mox_free_(l));
    smartlist_free(lines);
    return 0;
}

/* interim: directory requests and the DirPort are not served yet; the connection is closed. */
int connection_dir_process_inbuf(dir_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: no response is handled yet; the connection is closed. */
int connection_dir_reached_eof(dir_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing waits for an empty output buffer. */
int connection_dir_finished_flushing(dir_connection_t *conn)
{
    (void)conn;
    return 0;
}

/* interim: directory requests are never launched, so a completed connect is closed. */
int connection_dir_finished_connecting(dir_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: no download state is kept yet. */
void connection_dir_about_to_close(dir_connection_t *conn)
{
    (void)conn;
}

/* Whether the relay's exit policy lets unknown destinations be refused. */
static int refuses_unknown_exits(const or_options_t *options)
{
    (void)options;
    /* interim: the consensus parameter for "auto" is not read; this build's policy rejects
     * everything, so the condition never holds. */
    return !router_my_exit_policy_is_reject_star();
}

int directory_fetches_from_authorities(const or_options_t *options)
{
    if (options->FetchDirInfoEarly)
        return 1;
    if (options->BridgeRelay == 1)
        return 0;
    uint32_t addr = 0;
    if (server_mode(options) && router_pick_published_address(options, &addr) < 0)
        return 1;
    int refuseunknown = refuses_unknown_exits(options);
    if (!dir_server_mode(options) && !refuseunknown)
        return 0;
    if (!server_mode(options) || !advertised_server_mode())
        return 0;
    const routerinfo_t *me = router_get_my_routerinfo();
    if (!me)
        return 0;
    /* interim: descriptors do not record tunnelled directory support yet; the DirPort stands
     * for it. */
    return refuseunknown || me->dir_port != 0;
}

int directory_fetches_dir_info_early(const or_options_t *options)
{
    return directory_fetches_from_authorities(options);
}

int directory_fetches_dir_info_later(const or_options_t *options)
{
    return options->UseBridges != 0;
}

int directory_caches_dir_info(const or_options_t *options)
{
    if (options->BridgeRelay != 0 || dir_server_mode(options))
        return 1;
    if (!server_mode(options) || !advertised_server_mode())
        return 0;
    return refuses_unknown_exits(options);
}

int directory_too_idle_to_fetch_descriptors(const or_options_t *options, time_t now)
{
    return !directory_caches_dir_info(options) && !options->FetchUselessDescriptors &&
           rep_hist_circbuilding_dormant(now);
}

int directory_caches_unknown_auth_certs(const or_options_t *options)
{
    return dir_server_mode(options) || options->BridgeRelay;
}

/* interim: the retry schedules come with the directory client; a reset allows an attempt at
 * once and each failure waits a minute more than the last, up to an hour. */
void download_status_reset(download_status_t *dls)
{
    if (dls->n_download_failures == IMPOSSIBLE_TO_DOWNLOAD ||
        dls->n_download_attempts == IMPOSSIBLE_TO_DOWNLOAD)
        return;
    dls->n_download_failures = 0;
    dls->n_download_attempts = 0;
    dls->next_attempt_at = time(nullptr);
}

time_t download_status_increment_failure(download_status_t *dls, int status_code, const char *item,
                                         int server, time_t now)
{
    (void)item;
    /* A busy directory server is no failure of the document. */
    if (status_code == 503 && !server)
        return dls->next_attempt_at;
    if (dls->n_download_failures < IMPOSSIBLE_TO_DOWNLOAD - 1)
        ++dls->n_download_failures;
    if (dls->increment_on == DL_SCHED_INCREMENT_ATTEMPT &&
        dls->n_download_attempts < IMPOSSIBLE_TO_DOWNLOAD - 1)
        ++dls->n_download_attempts;
    const time_t delay = dls->n_download_failures >= 60 ? 3600 : 60 * dls->n_download_failures;
    dls->next_attempt_at = now + delay;
    return dls->next_attempt_at;
}

int download_status_is_ready(const download_status_t *dls, time_t now, int max_failures)
{
    return dls->n_download_failures <= max_failures && dls->n_download_attempts <= max_failures &&
           dls->next_attempt_at <= now;
}
