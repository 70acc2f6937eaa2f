#include "or/nodelist/networkstatus.h"

#include "common/log.h"

/* interim: consensus documents are not downloaded or parsed yet. */
networkstatus_t *networkstatus_get_latest_consensus(void)
{
    return nullptr;
}

/* interim: there is never a consensus, so every parameter has its default. */
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *param_name,
                                int32_t default_val, int32_t min_val, int32_t max_val)
{
    (void)ns;
    (void)param_name;
    if (default_val < min_val)
        return min_val;
    if (default_val > max_val)
        return max_val;
    return default_val;
}

/* interim: without downloads the process never leaves bootstrapping. */
int networkstatus_consensus_is_bootstrapping(time_t now)
{
    (void)now;
    return 1;
}

/* interim: the bridge authority's statuses are not built yet. */
void networkstatus_dump_bridge_status_to_file(time_t now)
{
    (void)now;
}

/* interim: no download is scheduled yet. */
void update_consensus_networkstatus_fetch_time(time_t now)
{
    (void)now;
}

/* interim: directory requests cannot be made yet. */
void update_networkstatus_downloads(time_t now)
{
    (void)now;
}

/* interim: no cached consensus is read yet; start-up goes on without one. */
int router_reload_consensus_networkstatus(void)
{
    return 0;
}

/* interim: bridge descriptors and transport proxies are not tracked yet, so a bridge user
 * always waits. */
int should_delay_dir_fetches(const or_options_t *options, const char **msg_out)
{
    if (msg_out)
        *msg_out = nullptr;
    if (options->DisableNetwork) {
        if (msg_out)
            *msg_out = "DisableNetwork is set.";
        log_info(LD_DIR, "Delaying dir fetches (DisableNetwork is set)");
        return 1;
    }
    if (options->UseBridges) {
        if (msg_out)
            *msg_out = "No running bridges";
        log_info(LD_DIR, "Delaying dir fetches (no running bridges known)");
        return 1;
    }
    return 0;
}

void networkstatus_free_all(void) {}
