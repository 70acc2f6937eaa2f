#include "or/link/ext_orport.h"

#include <cstddef>

#include "common/log.h"
#include "or/config/config.h"

static int ext_or_auth_cookie_is_set = 0;

ext_or_cmd_t *ext_or_cmd_new(uint16_t len)
{
    size_t size = offsetof(ext_or_cmd_t, body) + len;
    auto *cmd = static_cast<ext_or_cmd_t *>(mox_malloc(size));
    cmd->cmd = 0;
    cmd->len = len;
    return cmd;
}

void ext_or_cmd_free_(ext_or_cmd_t *cmd)
{
    mox_free_(cmd);
}

char *get_ext_or_auth_cookie_file_name(void)
{
    const or_options_t *options = get_options();
    if (options->ExtORPortCookieAuthFile && options->ExtORPortCookieAuthFile[0])
        return mox_strdup(options->ExtORPortCookieAuthFile);
    return options_get_datadir_fname(options, "extended_orport_auth_cookie");
}

/* interim: the Extended ORPort is not served yet, so enabling it is refused rather than left
 * without a cookie. */
int init_ext_or_cookie_authentication(int is_enabled)
{
    if (!is_enabled) {
        ext_or_auth_cookie_is_set = 0;
        return 0;
    }
    log_warn(LD_CONFIG, "The Extended ORPort is not supported by this build yet.");
    return -1;
}

/* interim: Extended-OR connections are not served yet. */
int connection_ext_or_start_auth(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: Extended-OR connections are not served yet; one with input is closed. */
int connection_ext_or_process_inbuf(or_connection_t *conn)
{
    (void)conn;
    return -1;
}

/* interim: nothing waits for an empty output buffer. */
int connection_ext_or_finished_flushing(or_connection_t *conn)
{
    (void)conn;
    return 0;
}

void ext_orport_free_all(void)
{
    ext_or_auth_cookie_is_set = 0;
}
